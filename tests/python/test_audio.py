"""Mu-law companding of sample classes and 16-bit WAV files."""

import io
import wave

import numpy as np
import pytest

from tavrel import audio


def test_every_class_survives_decode_then_encode():
    classes = np.arange(256)
    samples = audio.mulaw_decode(classes)
    assert samples.dtype == np.float32
    back = audio.mulaw_encode(samples)
    wrong = np.flatnonzero(back != classes)
    assert wrong.size == 0, f"classes {wrong} come back as {back[wrong]}"


def test_decoded_classes_are_symmetric_increasing_and_span_minus_one_to_one():
    x = audio.mulaw_decode(np.arange(256))
    assert (x[0], x[255]) == (-1.0, 1.0)
    assert np.all(np.diff(x) > 0)
    np.testing.assert_array_equal(x[::-1], -x)
    # Class 128 is y = 1/255: (256 ** (1/255) - 1) / 255.
    assert x[128] == pytest.approx((256 ** (1 / 255) - 1) / 255, rel=1e-6)


@pytest.mark.parametrize(
    "samples, classes",
    [([-1.0, 1.0], [0, 255]), ([-7.5, 3.0], [0, 255]), ([0.0], [128])],
    ids=["ends", "clipped", "zero_rounds_up"],
)
def test_encode_of_edge_values(samples, classes):
    assert audio.mulaw_encode(samples).tolist() == classes


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: audio.mulaw_decode([0, 256]), r"must lie in 0\.\.255, got 0\.\.256"),
        (lambda: audio.mulaw_decode([-1]), r"must lie in 0\.\.255"),
        (lambda: audio.mulaw_decode([0.5]), "must be integers"),
        (lambda: audio.mulaw_encode([np.nan]), "finite"),
        (lambda: audio.to_pcm16([np.inf]), "finite"),
    ],
    ids=["class_256", "negative_class", "float_class", "encode_nan", "pcm_inf"],
)
def test_out_of_range_inputs_raise_value_error(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def read_wav(source):
    with wave.open(source, "rb") as wav:
        params = (wav.getnchannels(), wav.getsampwidth(), wav.getframerate(), wav.getcomptype())
        return params, np.frombuffer(wav.readframes(wav.getnframes()), "<i2").tolist()


@pytest.mark.parametrize(
    "samples, rate, pcm",
    [
        ([-1.0, -0.5, 0.0, 0.25, 1.0], 16000, [-32767, -16384, 0, 8192, 32767]),
        ([1.5, -2.0, 1e-6], 24000, [32767, -32767, 0]),
        ([], 8000, []),
    ],
    ids=["scaled_and_rounded_half_even", "clipped", "empty"],
)
def test_wav_files_read_back_as_mono_16_bit(tmp_path, samples, rate, pcm):
    path = tmp_path / "out.wav"
    audio.write_wav(path, samples, rate)
    assert read_wav(str(path)) == ((1, 2, rate, "NONE"), pcm)


def test_wav_goes_to_an_open_file_which_stays_open():
    buffer = io.BytesIO()
    audio.write_wav(buffer, audio.mulaw_decode([0, 128, 255]), 16000)
    assert not buffer.closed
    buffer.seek(0)
    assert read_wav(buffer) == ((1, 2, 16000, "NONE"), [-32767, 3, 32767])


class Unseekable(io.RawIOBase):
    """A write-only stream that cannot seek, as a pipe."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.data += data
        return len(data)

    def getvalue(self):
        return bytes(self.data)


@pytest.mark.parametrize("sink, frames_known", [(Unseekable, True), (io.BytesIO, True),
                                                (io.BytesIO, False)],
                         ids=["unseekable_told_the_length", "seekable_told_the_length",
                              "seekable_header_corrected_on_close"])
def test_a_wav_written_in_pieces_is_the_wav_written_whole(sink, frames_known):
    samples = audio.mulaw_decode(np.arange(0, 256, 7))
    whole = io.BytesIO()
    audio.write_wav(whole, samples, 16000)
    out = sink()
    with audio.WavWriter(out, 16000, len(samples) if frames_known else 0) as wav:
        for piece in np.array_split(samples, 4):
            wav.write(piece)
    assert out.getvalue() == whole.getvalue()


@pytest.mark.parametrize(
    "samples, rate, message",
    [
        (np.zeros((2, 3)), 16000, r"one-dimensional, got shape \(2, 3\)"),
        ([0.0], 0, "positive integer, got 0"),
        ([0.0], 16000.5, "positive integer"),
    ],
    ids=["two_channels", "zero_rate", "fractional_rate"],
)
def test_wav_arguments_that_make_no_file_raise_value_error(tmp_path, samples, rate, message):
    path = tmp_path / "out.wav"
    with pytest.raises(ValueError, match=message):
        audio.write_wav(path, samples, rate)
    assert not path.exists()
