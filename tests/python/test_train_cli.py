"""The settings of a training run: the command line's options and recipe files
(the runs they start are in test_training.py)."""

import argparse
import dataclasses
import importlib.util
import os
import sys

import pytest

from tavrel.cli import main
from tavrel.training import TrainConfig
from tavrel.training import config as train_config
from tavrel.training import options

HERE = os.path.dirname(os.path.abspath(__file__))
VOICE_DIR = os.path.join(HERE, "..", "..", "examples", "voice")
RECIPE = os.path.join(VOICE_DIR, "recipe.toml")
BUNDLED_VOICE = os.path.join(VOICE_DIR, "voice.npz")


def parsed(*argv):
    parser = argparse.ArgumentParser()
    options.add_options(parser)
    return options.config_from(parser.parse_args([str(a) for a in argv]))


# A value other than the default for every field, and how it is written on
# the command line.
OTHER_VALUES = {
    "corpus": "c", "output": "o.npz", "init": None, "hidden_size": 64, "sparsity": 0.5,
    "pruned_layers": ("out2",), "minutes": 2.5, "steps": 7, "stop_after": 3, "threads": 3,
    "workers": 2, "batch_size": 5, "segment_frames": 9, "learning_rate": 0.01,
    "final_learning_rate": 0.001, "gradient_clip": 2.0, "prune_start": 0.2, "prune_end": 0.7,
    "prune_every": 5, "input_noise": 1.5, "held_out": 0.2, "held_out_segments": 16,
    "eval_every": 10, "checkpoint": "x.ckpt", "checkpoint_minutes": 0.5, "resume": True,
    "seed": 9, "sample_rate": 8000, "hop_length": 40, "n_mels": 20, "n_fft": None,
    "win_length": 100, "f_min": 50.0, "f_max": 3000.0, "pre_emphasis": 0.5, "pitch": True,
    "phase_bins": 8, "conditioning_channels": (), "conditioning_kernels": (),
    "progress": False, "device": "cpu", "launcher": "torchrun", "collective_timeout": 30.0,
    "cache": "c.cache", "cache_workers": 2, "cache_scheduler": "local"}


def as_options(values):
    argv = [values["corpus"], "-o", values["output"]]
    for f in dataclasses.fields(TrainConfig):
        value = values[f.name]
        flag = "--" + f.name.replace("_", "-")
        if f.name in ("corpus", "output", "init"):
            continue
        if isinstance(value, bool):
            argv.append(flag if value else "--no-" + flag[2:])
        elif isinstance(value, tuple):
            argv += [flag, ",".join(map(str, value))]
        else:
            argv += [flag, "auto" if value is None else str(value)]
    return argv


def test_every_setting_has_an_option_a_description_and_differs_here_from_its_default():
    fields = dataclasses.fields(TrainConfig)
    assert sorted(OTHER_VALUES) == sorted(f.name for f in fields)
    for f in fields:
        assert f.metadata["help"], f.name
        if f.name != "init":
            assert OTHER_VALUES[f.name] != f.default, f.name
    assert parsed(*as_options(OTHER_VALUES)) == TrainConfig(**OTHER_VALUES)


def test_recipe_files_round_trip_into_the_same_settings(tmp_path):
    config = TrainConfig(**{**OTHER_VALUES, "minutes": float("inf"), "corpus": 'a "b"\\c',
                            "conditioning_channels": (8, 12), "conditioning_kernels": (3, 5)})
    path = tmp_path / "recipe.toml"
    path.write_text(train_config.recipe_text(config))
    assert TrainConfig(**train_config.read_recipe(str(path))) == config
    default = TrainConfig("c", "o")
    path.write_text(train_config.recipe_text(default))
    assert TrainConfig(**train_config.read_recipe(str(path))) == default


@pytest.mark.parametrize("text, message", [
    ("hiden_size = 64\n", "hiden_size is not a training setting (did you mean hidden_size?)"),
    ("hidden_size = 64.0\n", "hidden_size must be an integer, got 64.0"),
    ("pitch = 1\n", "pitch must be true or false, got 1"),
    ("conditioning_channels = 128\n", "conditioning_channels must be an array, got 128"),
    ("sparsity = \"auto\"\n", "sparsity must be a number, got 'auto'"),
    ("hidden_size = \n", "not a TOML file"),
], ids=["unknown_key", "float_for_an_integer", "integer_for_a_flag", "scalar_for_an_array",
        "auto_where_none_is_no_value", "not_toml"])
def test_a_recipe_with_a_wrong_key_or_value_is_refused_naming_it(tmp_path, capsys, text, message):
    path = tmp_path / "recipe.toml"
    path.write_text(text)
    assert main(["train", str(tmp_path), "-o", str(tmp_path / "m.npz"), "--config", str(path)]) == 1
    assert capsys.readouterr().err.startswith(f"tavrel: error: {path}: {message}")


def voice_script():
    path = os.path.join(VOICE_DIR, "train.py")
    spec = importlib.util.spec_from_file_location("voice_train", path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # where its dataclasses are looked up
    spec.loader.exec_module(module)
    return module


def test_the_bundled_recipe_is_the_defaults_model_and_front_end_and_the_scripts_run():
    recipe = train_config.read_recipe(RECIPE)
    defaults = TrainConfig("c", "o")
    voice = train_config.voice_settings(BUNDLED_VOICE)  # the model and front end it has
    assert TrainConfig("c", "o", **voice).frontend() == defaults.frontend() == TrainConfig(
        "c", "o", **recipe).frontend()
    for name in train_config.NETWORK_SETTINGS:
        assert getattr(defaults, name) == voice[name] == recipe[name], name
    assert defaults.sparsity == recipe["sparsity"] == 0.0
    assert defaults.input_noise == recipe["input_noise"]
    script = voice_script()
    bundled = script.VOICES[script.BUNDLED]
    expected = script.config(bundled, "c", "o.npz", bundled.stages[0], 30.0, False)
    assert parsed("--config", RECIPE, "c", "-o", "o.npz", "--steps", bundled.stages[0],
                  "--minutes", 30) == expected


def test_settings_come_from_defaults_then_the_voice_then_the_recipe_then_the_options(tmp_path):
    path = tmp_path / "recipe.toml"
    path.write_text('corpus = "from_recipe"\noutput = "r.npz"\nn_mels = 40\nseed = 4\nsteps = 9\n')
    assert parsed("--config", path) == TrainConfig("from_recipe", "r.npz", n_mels=40, seed=4,
                                                   steps=9)
    assert parsed("--config", path, "mine", "--seed", 5, "--steps", "auto") == TrainConfig(
        "mine", "r.npz", n_mels=40, seed=5, steps=None)
    voice = train_config.voice_settings(BUNDLED_VOICE)
    got = parsed("mine", "-o", "m.npz", "--init", BUNDLED_VOICE, "--config", path)
    assert got == TrainConfig("mine", "m.npz", init=BUNDLED_VOICE, seed=4, steps=9,
                              **{**voice, "n_mels": 40})


def test_train_without_a_corpus_or_output_says_which(tmp_path, capsys):
    assert main(["train", "-o", str(tmp_path / "m.npz")]) == 1
    assert capsys.readouterr().err == "tavrel: error: give the corpus directory (CORPUS_DIR)\n"
    assert main(["train", str(tmp_path)]) == 1
    assert capsys.readouterr().err == "tavrel: error: give the model file to write (-o)\n"
