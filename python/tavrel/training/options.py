"""The command-line form of `TrainConfig`: an option for every field, with
the field's description and default, and a recipe file (--config) under them.

A run's settings are, from the weakest: the defaults, the voice being
fine-tuned (--init, for its network and front end), the recipe file, and
the options given."""

from __future__ import annotations

import argparse
import dataclasses
import os
import typing
from typing import Any, Callable, Dict

from tavrel.training.config import AUTO, TrainConfig, field_types, read_recipe, voice_settings

__all__ = ["add_options", "config_from"]

# The fields given as the command's arguments rather than as options.
_ARGUMENTS = ("corpus", "output")


def add_options(parser: argparse.ArgumentParser) -> None:
    """CORPUS_DIR, -o OUT.npz, --config and an option for every other field."""
    parser.add_argument("corpus", nargs="?", metavar="CORPUS_DIR",
                        help="folder of audio files (default: corpus in the recipe file)")
    parser.add_argument("-o", "--output", metavar="OUT.npz",
                        help="model file to write (default: output in the recipe file)")
    parser.add_argument("--config", metavar="RECIPE.toml",
                        help="read the settings from this TOML file, whose keys are the "
                             "options' names with underscores (hidden_size, n_mels, ...); "
                             "the options given here override it")
    types = field_types()
    for f in dataclasses.fields(TrainConfig):
        if f.name in _ARGUMENTS:
            continue
        kind, optional = types[f.name]
        flag = f.metadata["flag"] or "--" + f.name.replace("_", "-")
        names = [flag] if flag == "--" + f.name.replace("_", "-") else [
            flag, "--" + f.name.replace("_", "-")]
        shown = _shown(f.default)
        text = f.metadata["help"] + ("" if shown is None or "(default" in f.metadata["help"]
                                     else f" (default: {shown})")
        common: Dict[str, Any] = dict(dest=f.name, default=argparse.SUPPRESS,
                                      help=text.replace("%", "%%"))
        if kind is bool:
            parser.add_argument(*names, action=argparse.BooleanOptionalAction, **common)
        else:
            parser.add_argument(*names, type=_parser(kind, optional),
                                metavar=f.metadata["metavar"], **common)


def config_from(args: argparse.Namespace) -> TrainConfig:
    """The settings of a parsed command line (see the module's description)."""
    given = {f.name: getattr(args, f.name) for f in dataclasses.fields(TrainConfig)
             if f.name not in _ARGUMENTS and hasattr(args, f.name)}
    given.update({name: getattr(args, name) for name in _ARGUMENTS if getattr(args, name)})
    recipe = read_recipe(args.config) if args.config else {}
    init = given.get("init", recipe.get("init"))
    settings = {**(voice_settings(init) if init else {}), **recipe, **given}
    if "launcher" not in settings and "TORCHELASTIC_RUN_ID" in os.environ:
        settings["launcher"] = "torchrun"  # a rank of a torchrun launch
    for name, what in (("corpus", "the corpus directory (CORPUS_DIR)"),
                       ("output", "the model file to write (-o)")):
        if not settings.get(name):
            raise ValueError(f"give {what}" + (f", or {name} in {args.config}" if args.config
                                               else ""))
    return TrainConfig(**settings)


def _shown(default: Any) -> Any:
    if default is None or default is dataclasses.MISSING:
        return None
    if isinstance(default, bool):
        return "on" if default else "off"
    if isinstance(default, tuple):
        return ",".join(map(str, default)) or "none"
    return f"{default:g}" if isinstance(default, float) else default


def _parser(kind: Any, optional: bool = False) -> Callable[[str], Any]:
    """Reads an option's text as a value of the field's type: a tuple as
    comma-separated values (an empty text: none), "auto" as None where the
    field may be None."""
    if optional:
        value = _parser(kind)

        def or_auto(text: str) -> Any:
            return None if text == AUTO else value(text)
        or_auto.__name__ = getattr(value, "__name__", "value")
        return or_auto
    if typing.get_origin(kind) is tuple:
        element = _parser(typing.get_args(kind)[0])

        def values(text: str) -> tuple:
            return tuple(element(item.strip()) for item in text.split(",")) if text.strip() else ()
        values.__name__ = "list"  # what argparse calls the type in its messages
        return values
    return kind
