"""The .npz model file: round trip, block shapes and every way a file can be refused."""

import io
import pathlib
import tracemalloc
import zipfile

import numpy as np
import pytest

from tavrel import modelfile
from tavrel.modelfile import ModelFileError

H, R, RATE = 8, 3, 8000


def save(path, make_arrays, **overrides):
    weights, embed = make_arrays(H)
    modelfile.save(path, weights, embed, samples_per_frame=R, sample_rate=RATE, **overrides)
    return weights, embed


def test_saved_arrays_load_back_into_an_equivalent_model(tmp_path, make_arrays, make_model, make_features):
    # Given as float64, bool and lists, stored as float32 and int32.
    weights, embed = make_arrays(H)
    given = [w.astype(np.float64) if w.dtype == np.float32 else w.astype(bool) for w in weights]
    given[2] = given[2].tolist()
    path = tmp_path / "model.bin"  # kept as named: no ".npz" is appended
    modelfile.save(path, given, embed, samples_per_frame=R, sample_rate=RATE)

    data = modelfile.read(str(path))
    assert data.metadata == modelfile.Metadata(H, R, RATE, 1)  # no front end: version 1
    assert data.metadata.feature_width == 3 * H
    for key, saved, original in zip(modelfile.WEIGHT_KEYS, data.weights, weights):
        assert saved.dtype == original.dtype, key
        np.testing.assert_array_equal(saved, original, err_msg=key)
    np.testing.assert_array_equal(data.embed, embed)

    model, metadata = modelfile.load(path)
    assert metadata == data.metadata
    f = make_features(4, H)
    assert model.inference(f, 1.0) == make_model(H, R).inference(f, 1.0)


tile = np.ones((4, 4), np.int32)


@pytest.mark.parametrize(
    "mask, shape",
    [
        (np.kron([[1, 0], [0, 1]], tile), (4, 4)),
        (np.zeros((8, 8), np.int32), (4, 4)),
        (np.kron([[1, 0], [0, 1]], tile) ^ np.eye(8, dtype=np.int32)[::-1], (1, 1)),
        (np.ones((8, 6), np.int32), (1, 1)),
        (np.kron([[0, 1], [1, 1]], tile)[:6], (4, 4)),
        (np.vstack([np.kron([[0, 1], [1, 1]], tile)[:5], [[0] * 8]]), (1, 1)),
        (np.zeros((0, 8), np.int32), (4, 4)),
    ],
    ids=["uniform_tiles", "all_zero", "one_entry_per_tile_off", "cols_not_multiple_of_4",
         "partial_last_block_row", "partial_block_row_mixed", "no_rows"],
)
def test_block_shape_follows_the_mask(mask, shape):
    assert modelfile.block_shape(mask) == shape


def test_sparsity_is_the_fraction_of_absent_weights():
    assert modelfile.sparsity(np.kron([[1, 0, 0, 0]], tile)) == 0.75


class TouchOnUnpickle:
    """An object whose unpickling would create a file."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return pathlib.Path.touch, (self.path,)


def valid_contents(make_arrays):
    weights, embed = make_arrays(H)
    contents = dict(zip(modelfile.WEIGHT_KEYS, weights), embed=embed)
    contents.update(format_version=np.int64(1), hidden_size=np.int64(H),
                    samples_per_frame=np.int64(R), sample_rate=np.int64(RATE))
    return contents


def changed(**changes):
    """Writes the valid contents with some keys replaced (None: removed)."""
    def write(path, make_arrays, tmp_path):
        contents = valid_contents(make_arrays)
        for key, value in changes.items():
            contents.pop(key, None)
            if value is not None:
                contents[key] = value(tmp_path) if callable(value) else value
        with open(path, "wb") as file:
            np.savez(file, **contents)
    return write


# Recommended synthesis settings a file may hold: 1, 0.7, 0.6, 0.5.
SETTINGS = dict(zip(modelfile.SETTINGS_KEYS, map(np.float64, (1.0, 0.7, 0.6, 0.5))))


def recommending(**changes):
    """Writes the valid contents with recommended settings, some of them
    replaced (None: removed)."""
    return changed(**{**SETTINGS, **changes})


def member(key, replace):
    """Writes the valid contents with the raw bytes of member `key`.npy replaced
    by `replace(original bytes)`, stored uncompressed."""
    def write(path, make_arrays, tmp_path):
        changed()(path, make_arrays, tmp_path)
        with zipfile.ZipFile(path) as archive:
            members = {name: archive.read(name) for name in archive.namelist()}
        name = f"{key}.npy"
        members[name] = replace(members[name])
        with zipfile.ZipFile(path, "w") as archive:
            for name, data in members.items():
                archive.writestr(name, data)
    return write


def bad_crc(path, make_arrays, tmp_path):
    member("embed", lambda data: data)(path, make_arrays, tmp_path)
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("embed.npy")
    # Past the local header (30 bytes, the name, no extra field) and the
    # member's .npy header: a byte of the array's data.
    contents = bytearray(path.read_bytes())
    contents[info.header_offset + 30 + len(info.filename) + 1000] ^= 1
    path.write_bytes(bytes(contents))


def npy_header(shape, descr="<f4"):
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": descr, "fortran_order": False,
                                                  "shape": shape})
    return header.getvalue()


def truncated(fraction):
    def write(path, make_arrays, tmp_path):
        save(path, make_arrays)
        path.write_bytes(path.read_bytes()[:int(path.stat().st_size * fraction)])
    return write


def single_array(path, make_arrays, tmp_path):
    with open(path, "wb") as file:
        np.save(file, np.zeros(3))


@pytest.mark.parametrize(
    "write, message",
    [
        (truncated(0.5), "not a readable .npz archive \\(truncated or damaged\\?\\)"),
        (truncated(0.0), "not a readable .npz archive"),
        (single_array, "holds a single array, not a model archive"),
        (changed(out1_mask=None, embed=None), "missing out1_mask, embed$"),
        (changed(format_version=np.int64(3)),
         "format version 3 is not supported \\(this tavrel reads versions 1, 2\\)"),
        (changed(format_version=np.float64(1)), "format_version must be an integer scalar, got float64"),
        (changed(hidden_size=np.int64(12)),
         r"recurrent_weights must have shape \(36, 12\) for hidden size 12, got \(24, 8\)"),
        (changed(hidden_size=np.int64(6)), "hidden_size must be a positive multiple of 4, got 6"),
        (changed(samples_per_frame=np.int64(0)), "samples_per_frame must be positive, got 0"),
        (changed(hidden_size=np.int64(8196)), "hidden_size must be at most 8192, got 8196"),
        (changed(samples_per_frame=np.int64(2**31)),
         "samples_per_frame must be at most 2147483647, got 2147483648"),
        (changed(sample_rate=np.int64(0)), "sample_rate must lie in 4000..192000 Hz, got 0"),
        (changed(sample_rate=np.int64(2**31)), "sample_rate must lie in 4000..192000 Hz, got 2147483648"),
        (changed(out2_weights=np.zeros((255, H), np.float32)),
         r"out2_weights must have shape \(256, 8\) for hidden size 8, got \(255, 8\)"),
        (changed(embed=np.zeros((256, 3 * H + 1), np.float32)), r"embed must have shape \(256, 24\)"),
        (changed(out1_bias=np.zeros((H, 1), np.float32)), r"out1_bias must have shape \(8,\)"),
        (changed(out1_mask=np.full((H, H), 2, np.int32)), "out1_mask must hold only 0 and 1"),
        (changed(out1_mask=np.ones((H, H), np.float32)), "out1_mask must hold integers, got float32"),
        (changed(embed=lambda tmp: np.full((256, 3 * H), TouchOnUnpickle(tmp / "unpickled"))),
         "embed must hold floats, got object"),
        (changed(sample_rate=lambda tmp: np.array(TouchOnUnpickle(tmp / "unpickled"))),
         r"sample_rate must be an integer scalar, got object of shape \(\)"),
        (member("embed", lambda data: b"junk"), r"embed\.npy is not a \.npy array$"),
        (member("format_version", lambda data: b""), r"format_version\.npy is not a \.npy array$"),
        (member("embed", lambda data: data[:10]),
         r"cannot read embed\.npy \(truncated or damaged\?\): "),
        (member("embed", lambda data: data[:8] + b"\xff" * 120),
         r"cannot read embed\.npy \(truncated or damaged\?\): "),
        (member("embed", lambda data: data[:6] + b"\x09\x00" + data[8:]),
         r"cannot read embed\.npy \(truncated or damaged\?\): unsupported \.npy format version "
         r"\(9, 0\)"),
        (member("embed", lambda data: data[:-1]),
         r"embed\.npy inflates to 24703 bytes, its \.npy header declares 24704 "
         r"\(shape \(256, 24\) of float32\)$"),
        (member("embed", lambda data: data + b"\0"),
         r"embed\.npy inflates to 24705 bytes, its \.npy header declares 24704 "
         r"\(shape \(256, 24\) of float32\)$"),
        (bad_crc, r"cannot read embed\.npy \(truncated or damaged\?\): Bad CRC-32"),
        (changed(recurrent_weights=np.full((3 * H, H), np.nan, np.float32)),
         r"recurrent_weights must be finite, got nan at \(0, 0\)$"),
        (changed(embed=np.where(np.arange(256 * 3 * H).reshape(256, -1) == 30, np.inf, 0)),
         r"embed must be finite, got inf at \(1, 6\)$"),
        (changed(out2_bias=np.r_[np.zeros(255, np.float16), -np.inf]),
         r"out2_bias must be finite, got -inf at 255$"),
        (changed(out1_bias=np.r_[np.zeros(H - 1), 1e300]),
         r"out1_bias must be finite, got 1e\+300 at 7 \(too large for float32\)$"),
        (recommending(synthesis_voiced_temperature=None, synthesis_voiced_threshold=None),
         "missing synthesis_voiced_temperature, synthesis_voiced_threshold$"),
        (recommending(synthesis_temperature=np.int64(1)),
         r"synthesis_temperature must be a float scalar, got int64 of shape \(\)$"),
        (recommending(synthesis_pitch_postfilter=np.full(1, 0.5)),
         r"synthesis_pitch_postfilter must be a float scalar, got float64 of shape \(1,\)$"),
        (recommending(synthesis_temperature=np.float64(np.nan)),
         "recommended settings: temperature must be 0 or more, got nan$"),
        (recommending(synthesis_voiced_temperature=np.float32(-0.5)),
         "recommended settings: voiced temperature must be 0 or more, got -0.5$"),
        (recommending(synthesis_voiced_threshold=np.float64(1.0)),
         r"recommended settings: the voiced threshold must lie in \[0, 1\), got 1.0$"),
        (recommending(synthesis_pitch_postfilter=np.float16(-0.0999755859375)),
         r"recommended settings: pitch post-filter strength must lie in \[0, 1\], "
         r"got -0.0999755859375$"),
        (recommending(synthesis_guard_temperature=np.float64(-1.0)),
         "recommended settings: guard temperature must be 0 or more, got -1.0$"),
        (changed(synthesis_guard_temperature=np.float64(1.3)),
         "synthesis_guard_temperature without the other recommended settings$"),
    ],
    ids=["truncated", "empty", "single_array", "missing_keys", "format_version", "float_version",
         "metadata_disagrees", "hidden_not_multiple_of_4", "no_samples_per_frame",
         "hidden_above_8192", "samples_per_frame_above_int", "no_sample_rate", "sample_rate_above_192k",
         "weights_shape",
         "embed_shape", "bias_shape", "mask_values", "mask_dtype", "pickled_object",
         "pickled_scalar", "member_not_npy", "member_empty", "member_header_cut",
         "member_header_damaged", "member_npy_version", "member_data_cut", "member_data_past_shape",
         "member_bad_crc", "nan_weights", "inf_embed", "minus_inf_bias", "bias_past_float32",
         "settings_missing", "settings_integer", "settings_array", "settings_nan_temperature",
         "settings_negative_voiced", "settings_threshold_1", "settings_negative_strength",
         "settings_negative_guard", "guard_without_settings"],
)
def test_bad_files_are_refused_with_a_clear_error(tmp_path, make_arrays, write, message):
    path = tmp_path / "model.npz"
    write(path, make_arrays, tmp_path)
    for reader in (modelfile.read, modelfile.load):
        with pytest.raises(ModelFileError, match=f"^{path}: {message}"):
            reader(path)
    assert not (tmp_path / "unpickled").exists(), "an object was unpickled"


def test_members_in_fortran_order_read_as_numpy_reads_them(tmp_path, make_arrays):
    contents = valid_contents(make_arrays)
    path = tmp_path / "model.npz"
    with open(path, "wb") as file:
        np.savez_compressed(file, **{key: np.asfortranarray(value) if value.ndim == 2 else value
                                    for key, value in contents.items()})
    data = modelfile.read(path)
    for key, value in zip(modelfile.WEIGHT_KEYS, data.weights):
        np.testing.assert_array_equal(value, contents[key], err_msg=key)
    np.testing.assert_array_equal(data.embed, contents["embed"])


BOMB_BYTES = 32 << 20


def bomb(header):
    """recurrent_weights.npy as `header` followed by BOMB_BYTES of zeros,
    deflated to a few kilobytes."""
    def write(path, make_arrays, tmp_path):
        contents = valid_contents(make_arrays)
        del contents["recurrent_weights"]
        with open(path, "wb") as file:
            np.savez_compressed(file, **contents)
        with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
            with archive.open("recurrent_weights.npy", "w") as out:
                out.write(header)
                zeros = bytes(1 << 20)
                for _ in range(BOMB_BYTES // len(zeros)):
                    out.write(zeros)
    return write


@pytest.mark.parametrize(
    "write, message",
    [
        (bomb(npy_header((BOMB_BYTES // 4 // H, H))),
         rf"recurrent_weights must have shape \(24, 8\) for hidden size 8, "
         rf"got \({BOMB_BYTES // 4 // H}, 8\)$"),
        (bomb(npy_header((3 * H, H))),
         rf"recurrent_weights\.npy inflates to {BOMB_BYTES + 128} bytes, its \.npy header "
         r"declares 896 \(shape \(24, 8\) of float32\)$"),
    ],
    ids=["declares_a_large_shape", "data_past_its_shape"],
)
def test_a_decompression_bomb_is_refused_within_what_the_sizes_need(tmp_path, make_arrays,
                                                                     write, message):
    # The members of a model of hidden size 8 need kilobytes; the bomb's
    # recurrent weights inflate to 32 MB.
    path = tmp_path / "model.npz"
    write(path, make_arrays, tmp_path)
    assert path.stat().st_size < BOMB_BYTES // 256
    tracemalloc.start()
    try:
        with pytest.raises(ModelFileError, match=f"^{path}: {message}"):
            modelfile.read(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < BOMB_BYTES // 4, f"reading the bomb took {peak} bytes"


def test_a_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        modelfile.load(tmp_path / "absent.npz")


@pytest.mark.parametrize(
    "change, sizes, message",
    [
        (lambda w, e: (w[:8], e), {}, "expected 9 weight arrays, got 8"),
        (lambda w, e: (w[:4] + [np.full((H, H), 2)] + w[5:], e), {},
         "out1_mask must hold only 0 and 1"),
        (lambda w, e: (w, e[:, :-1]), {}, r"embed must have shape \(256, 24\)"),
        (lambda w, e: ([w[0].ravel()] + w[1:], e), {}, "recurrent_weights must be two-dimensional"),
        (lambda w, e: ([np.zeros((1, 8196), np.float32)] + w[1:], e), {},
         "hidden_size must be at most 8192, got 8196"),
        (lambda w, e: (w, e), {"samples_per_frame": 2**31},
         "samples_per_frame must be at most 2147483647, got 2147483648"),
        (lambda w, e: (w, e), {"sample_rate": 2.5}, "sample_rate must be an integer scalar, got float64"),
        (lambda w, e: (w[:2] + [np.r_[w[2][:-1], np.nan]] + w[3:], e), {},
         r"recurrent_bias must be finite, got nan at 23$"),
        (lambda w, e: (w, np.where(e > 0.9, -np.inf, e)), {},
         r"embed must be finite, got -inf at \(\d+, \d+\)$"),
        (lambda w, e: (w[:6] + [w[6].astype(np.float64) * 1e300] + w[7:], e), {},
         r"out2_weights must be finite, got -?\d\.\d+e\+29\d at \(0, 0\) "
         r"\(too large for float32\)$"),
    ],
    ids=["eight_arrays", "mask_values", "embed_shape", "flat_recurrent", "hidden_above_8192",
         "samples_per_frame_above_int", "float_sample_rate", "nan_bias", "inf_embed",
         "weights_past_float32"],
)
def test_save_refuses_what_load_would_refuse(tmp_path, make_arrays, change, sizes, message):
    path = tmp_path / "model.npz"
    weights, embed = change(*make_arrays(H))
    with pytest.raises(ModelFileError, match=f"^cannot save {path}: {message}"):
        modelfile.save(path, weights, embed, **{"samples_per_frame": R, "sample_rate": RATE, **sizes})
    assert not path.exists()


def test_the_largest_sizes_the_extension_takes_are_saved_and_loaded(tmp_path, make_arrays):
    path = tmp_path / "model.npz"
    modelfile.save(path, *make_arrays(H), samples_per_frame=2**31 - 1, sample_rate=192000)
    assert modelfile.load(path).metadata == modelfile.Metadata(H, 2**31 - 1, 192000)


# --------------------------------------------------------------------------
# Format version 2: the front end and the conditioning network


def version2_parts(n_mels=6, channels=5, pitch=False):
    from tavrel.frontend import Conditioning, FrontEnd

    rng = np.random.default_rng(7)
    inputs = n_mels + (2 if pitch else 0)
    front = FrontEnd.create(RATE, R, n_mels=n_mels, pre_emphasis=0.5, pitch=pitch).with_normalisation(
        rng.standard_normal(inputs), rng.uniform(0.5, 2, inputs))
    conditioning = Conditioning((
        (rng.standard_normal((channels, inputs, 3)).astype(np.float32), rng.standard_normal(channels).astype(np.float32)),
        (rng.standard_normal((3 * H, channels, 1)).astype(np.float32), rng.standard_normal(3 * H).astype(np.float32))))
    return front, conditioning


@pytest.mark.parametrize("pitch", [False, True], ids=["log_mel_only", "with_pitch"])
def test_version_2_files_keep_the_front_end_and_conditioning_network(tmp_path, make_arrays, pitch):
    front, conditioning = version2_parts(pitch=pitch)
    path = tmp_path / "v2.npz"
    save(path, make_arrays, frontend=front, conditioning=conditioning)
    meta = modelfile.read(path).metadata
    assert meta.format_version == 2
    assert meta.frontend == front and meta.conditioning == conditioning
    assert meta.frontend.pre_emphasis == 0.5 and meta.frontend.n_fft == front.n_fft
    with np.load(path) as archive:  # a front end without pitch writes none of its keys
        assert any(key.startswith("frontend_pitch_") for key in archive.files) == pitch
    if pitch:
        assert meta.frontend.pitch.win_length == round(0.04 * RATE)
        assert meta.frontend.pitch.mean.shape == (2,) and meta.frontend.inputs == 8
    else:
        assert meta.frontend.pitch is None and meta.frontend.inputs == 6
    model, _ = modelfile.load(path)  # builds like any other


def v2_changed(pitch=False, **changes):
    """Writes a valid version 2 file (with pitch inputs when `pitch`) with some
    keys replaced (None: removed)."""
    def write(path, make_arrays, tmp_path):
        save(path, make_arrays, frontend=version2_parts(pitch=pitch)[0],
             conditioning=version2_parts(pitch=pitch)[1])
        replace_members(path, changes)
    return write


def replace_members(path, changes):
    """Rewrites the archive at `path` with some keys replaced (None: removed)."""
    with np.load(path) as archive:
        contents = dict(archive)
    for key, value in changes.items():
        contents.pop(key, None)
        if value is not None:
            contents[key] = value
    with open(path, "wb") as file:
        np.savez(file, **contents)


@pytest.mark.parametrize("write, message", [
    (v2_changed(frontend_mel_filters=None, frontend_window=None),
     "missing frontend_window, frontend_mel_filters$"),
    (v2_changed(conditioning_1_bias=None), "missing conditioning_1_bias$"),
    (v2_changed(conditioning_layers=np.int64(3)), "missing conditioning_2_weights, conditioning_2_bias$"),
    (v2_changed(conditioning_layers=np.int64(0)), "conditioning_layers must lie in 1..64, got 0"),
    (v2_changed(frontend_mel_mean=np.full(6, np.nan, np.float32)),
     r"frontend_mel_mean must be finite, got nan at 0"),
    (v2_changed(frontend_mel_std=np.zeros(6, np.float32)), "front end: mel_std must be positive"),
    (v2_changed(frontend_n_fft=np.int64(2)),
     r"frontend_window must hold 1..n_fft \(2\) values, got shape \(7,\)"),
    (v2_changed(frontend_mel_filters=np.zeros((6, 3), np.float32)),
     r"frontend_mel_filters must have shape \(6, 5\), got \(6, 3\)"),
    (v2_changed(conditioning_0_weights=np.zeros((5, 6, 2), np.float32)),
     r"conditioning_0_weights must have shape \(out, 6, odd kernel\) .*got \(5, 6, 2\)"),
    (v2_changed(conditioning_1_weights=np.zeros((3 * H + 4, 5, 1), np.float32),
                conditioning_1_bias=np.zeros(3 * H + 4, np.float32)),
     r"the conditioning network gives 28 values per frame, the model takes 24"),
    (v2_changed(frontend_pre_emphasis=np.float64(1.0)), r"front end: pre_emphasis must lie in \[0, 1\), got 1.0"),
    (v2_changed(pitch=True, frontend_pitch_std=None, frontend_pitch_f_max=None),
     "missing frontend_pitch_f_max, frontend_pitch_std$"),
    (v2_changed(pitch=True, frontend_pitch_mean=np.zeros(3, np.float32)),
     r"frontend_pitch_mean must have shape \(2,\), got \(3,\)"),
    (v2_changed(pitch=True, frontend_pitch_win_length=np.int64(1 << 30)),
     r"frontend_pitch_win_length must lie in 1..1048576, got 1073741824"),
    (v2_changed(pitch=True, frontend_pitch_win_length=np.int64(100)),
     r"front end: the pitch window \(100 samples\) must be longer than the longest lag"),
    (v2_changed(pitch=True, conditioning_0_weights=np.zeros((5, 6, 3), np.float32)),
     r"conditioning_0_weights must have shape \(out, 8, odd kernel\) .*got \(5, 6, 3\)"),
    (v2_changed(frontend_pitch_f_min=np.float64(60.0)), "missing frontend_pitch_win_length, "
     "frontend_pitch_f_max, frontend_pitch_octave_tolerance, frontend_pitch_mean, frontend_pitch_std$"),
], ids=["missing_keys", "missing_bias", "missing_layer", "no_layers", "nan_mean", "zero_std", "window_longer_than_n_fft",
        "filter_bank_shape", "even_kernel", "output_width", "pre_emphasis_one", "pitch_missing_keys",
        "pitch_mean_shape", "pitch_window_huge", "pitch_window_short", "pitch_conditioning_width",
        "one_pitch_key_alone"])
def test_bad_version_2_files_are_refused_with_a_clear_error(tmp_path, make_arrays, write, message):
    path = tmp_path / "model.npz"
    write(path, make_arrays, tmp_path)
    with pytest.raises(ModelFileError, match=f"^{path}: {message}"):
        modelfile.read(path)


def test_save_refuses_a_front_end_without_its_conditioning_network(tmp_path, make_arrays):
    with pytest.raises(ModelFileError, match="a front end and a conditioning network go together"):
        save(tmp_path / "m.npz", make_arrays, frontend=version2_parts()[0])
    assert not list(tmp_path.iterdir())
