// Audio in (libsndfile, libsoxr), mu-law, the post-filter, WAV out.
#include "tavrel/audio.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "output_file.h"
#include "pitch_postfilter.h"
#include "python_text.h"
#include "regular_file.h"
#include "tavrel/errors.h"

namespace tavrel {

namespace {

// Both bounds are inclusive: read_audio takes a file at exactly 4000 or 192000 Hz.
constexpr int kMinSampleRate = 4000;
constexpr int kMaxSampleRate = 192000;
// The longest mono 16-bit WAV file: its data size must fit the RIFF header.
constexpr std::int64_t kMaxWavSamples = (4294967295LL - 36) / 2;
// The largest magnitude of a sample the front end takes: far beyond [-1, 1]
// the power spectrum would overflow float32.
constexpr double kMaxAmplitude = 1e6;

}  // namespace

// Checks run from cheap to costly: the header's claims are judged before any sample is decoded,
// and the samples are judged last, once all are in memory.
Audio read_audio(const std::string& path) {
  internal::require_regular_file(path);
  SF_INFO format;
  // libsndfile wants the format field zero when a file is opened for reading, so the struct is
  // cleared first.
  std::memset(&format, 0, sizeof format);
  // The handle closes itself on every throw below; a null one from a failed open is not passed to
  // sf_close.
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &format),
                                                   sf_close);
  if (!file) {
    // With no handle to ask, sf_strerror(nullptr) gives the reason for the failed open.
    throw AudioError(path + ": not a readable audio file: " + sf_strerror(nullptr));
  }
  // Dividing the limit, rather than multiplying frames by channels, cannot overflow, and channels
  // is already known to be positive by then. Two channels allow up to 2^39 frames.
  if (format.channels <= 0 || format.frames < 0 ||
      format.frames > (std::int64_t{1} << 40) / format.channels) {
    throw AudioError(path + ": not a readable audio file: it declares " +
                     std::to_string(format.frames) + " frames of " +
                     std::to_string(format.channels) + " channels");
  }
  if (!(kMinSampleRate <= format.samplerate && format.samplerate <= kMaxSampleRate)) {
    throw AudioError(path + ": sample rate must lie in " + std::to_string(kMinSampleRate) + ".." +
                     std::to_string(kMaxSampleRate) + " Hz, got " +
                     std::to_string(format.samplerate));
  }
  // Frames are compared, not frames times channels, since the limit is that of a mono file:
  // 2147483629 samples.
  if (format.frames > kMaxWavSamples) {
    throw AudioError(path + ": holds " + std::to_string(format.frames) +
                     " samples, more than the " + std::to_string(kMaxWavSamples) +
                     " of the longest WAV file");
  }
  Audio audio;
  audio.channels = format.channels;
  audio.sample_rate = format.samplerate;
  // Read in pieces: a header may declare more frames than the file holds.
  constexpr sf_count_t kPiece = 1 << 16;
  std::vector<float> piece(static_cast<std::size_t>(kPiece * format.channels));
  for (;;) {
    // sf_readf_float counts frames, not floats, hence a buffer of kPiece * channels values and the
    // same factor in the insert.
    const sf_count_t got = sf_readf_float(file.get(), piece.data(), kPiece);
    if (got <= 0) break;
    audio.samples.insert(audio.samples.end(), piece.begin(), piece.begin() + got * format.channels);
  }
  // A read that returns 0 may be the end of the data or a decoding failure; only the error state
  // tells them apart.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
    throw AudioError(path + ": not a readable audio file: " + sf_strerror(file.get()));
  }
  for (std::size_t i = 0; i < audio.samples.size(); ++i) {
    const float x = audio.samples[i];
    if (!(std::fabs(x) <= kMaxAmplitude)) {  // NaN fails too
      // The index reported is that of the frame: in stereo, value 5 of the interleaved data
      // belongs to sample 2.
      throw AudioError(path + ": sample " + std::to_string(i / format.channels) + " is " +
                       internal::python_g(x) +
                       "; audio samples must be finite and at most 1e+06 in magnitude");
    }
  }
  return audio;
}

std::vector<float> to_mono(const Audio& audio) {
  if (audio.channels == 1) return audio.samples;
  const std::size_t channels = static_cast<std::size_t>(audio.channels);
  std::vector<float> mono(audio.samples.size() / channels);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += audio.samples[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

std::vector<float> resample(const std::vector<float>& samples, int rate, int target) {
  // Equal rates return the samples bit for bit, without a pass through the soxr filter.
  if (rate == target) return samples;
  if (rate <= 0 || target <= 0) {
    throw std::invalid_argument("sample rates must be positive, got " + std::to_string(rate) +
                                " and " + std::to_string(target));
  }
  const double ratio = static_cast<double>(target) / rate;
  // Room for the length rounded to nearest: 1000 samples from 44100 to 16000 Hz give 362.8, so
  // 363.
  std::vector<float> out(static_cast<std::size_t>(samples.size() * ratio + 0.5));
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  // The whole signal goes through in one call, as one channel. soxr puts the number of samples it
  // made in done.
  const soxr_error_t error = soxr_oneshot(rate, target, 1, samples.data(), samples.size(),
                                          nullptr, out.data(), out.size(), &done, &io, &quality,
                                          nullptr);
  if (error) throw AudioError(std::string("resampling failed: ") + error);
  // Cuts the buffer to what soxr wrote, so that no unwritten zeros trail the audio.
  out.resize(done);
  return out;
}

// Mixing down comes first because resample handles a single channel.
std::vector<float> audio_for(int sample_rate, const std::string& path) {
  const Audio audio = read_audio(path);
  return resample(to_mono(audio), audio.sample_rate, sample_rate);
}

// A lookup in a table built once, on the first call; a byte cannot index past its 256 entries.
// Classes 0 and 255 give -1 and 1, while 127 and 128 give about -0.000086 and 0.000086, so no
// class decodes to exact silence.
std::vector<float> mulaw_decode(const std::uint8_t* classes, std::size_t count) {
  // Class c stands for y = c / 127.5 - 1, expanded with mu = 255.
  static const std::vector<float> table = [] {
    std::vector<float> values(256);
    const double log_1p_mu = std::log1p(255.0);
    for (int c = 0; c < 256; ++c) {
      const double y = c / 127.5 - 1.0;
      const double sign = y > 0 ? 1.0 : y < 0 ? -1.0 : 0.0;
      values[c] = static_cast<float>(sign * std::expm1(std::fabs(y) * log_1p_mu) / 255.0);
    }
    return values;
  }();
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = table[classes[i]];
  return out;
}

PostFilter::PostFilter(double pre_emphasis, double pitch_strength, int sample_rate)
    : coefficient_(pre_emphasis) {
  // Written as a negated range so that NaN is refused too.
  if (!(0.0 <= pre_emphasis && pre_emphasis < 1.0)) {
    throw std::invalid_argument("de-emphasis coefficient must lie in [0, 1), got " +
                                internal::python_repr(pre_emphasis));
  }
  if (!(0.0 <= pitch_strength && pitch_strength <= 1.0)) {
    throw std::invalid_argument("pitch post-filter strength must lie in [0, 1], got " +
                                internal::python_repr(pitch_strength));
  }
  // At strength 0 no pitch stage exists, and sample_rate is not looked at.
  if (pitch_strength > 0.0) {
    pitch_ = std::make_unique<Pitch>(sample_rate, pitch_strength);
  }
}

// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Pitch type to delete it.
PostFilter::PostFilter(PostFilter&&) noexcept = default;
PostFilter& PostFilter::operator=(PostFilter&&) noexcept = default;
PostFilter::~PostFilter() = default;

// De-emphasis gives each sample out at once, so only the pitch stage can hold any back.
std::int64_t PostFilter::latency() const { return pitch_ ? pitch_->latency() : 0; }

std::vector<float> PostFilter::operator()(const std::vector<float>& samples) {
  std::vector<float> out = samples;
  if (coefficient_ != 0.0) {
    // In blocks of 256 as tavrel.audio.Deemphasis: y[i] = sum over j <= i of
    // a^(i-j) x[j], plus a^(i+1) times the block before's last output.
    constexpr std::size_t kBlock = 256;
    // One entry more than a block: its last sample, i = 255, needs a^256 for the carried term.
    std::vector<double> powers(kBlock + 1);
    for (std::size_t k = 0; k <= kBlock; ++k) {
      powers[k] = std::pow(coefficient_, static_cast<double>(k));
    }
    for (std::size_t start = 0; start < samples.size(); start += kBlock) {
      const std::size_t n = std::min(kBlock, samples.size() - start);
      double y = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        // The sum is quadratic in the block length, at most 32896 products for 256 samples. With a
        // = 0.5, an input of 1, 0, 0 gives 1, 0.5, 0.25.
        for (std::size_t j = 0; j <= i; ++j) sum += powers[i - j] * samples[start + j];
        y = sum + powers[i + 1] * last_;
        out[start + i] = static_cast<float>(y);
      }
      // Carried as a double, before rounding to float, into the next block or the next call. An
      // empty chunk leaves it unchanged.
      last_ = y;
    }
  }
  return pitch_ ? (*pitch_)(out) : out;
}

std::vector<float> PostFilter::flush() {
  // Clearing the carried output keeps the end of one signal from leaking into the next.
  last_ = 0.0;
  return pitch_ ? pitch_->flush() : std::vector<float>();
}

namespace {

// Lowest byte first: 16000 (0x3e80) in 4 bytes is 80 3e 00 00. size must not exceed 4, the width
// of value.
void put_le(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// The header is 44 bytes whatever the arguments, which lets commit() write a corrected one over
// the first.
std::string wav_header(int sample_rate, std::int64_t frames) {
  // Capped so that 36 + data still fits the 32-bit RIFF size.
  const std::uint32_t data = static_cast<std::uint32_t>(std::min<std::int64_t>(frames * 2, 0xffffffffLL - 36));
  std::string h = "RIFF";
  // The bytes that follow this field: 36 of header and the data. For 1000 frames, data is 2000 and
  // this is 2036.
  put_le(h, 36 + data, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, 1, 2);  // mono
  put_le(h, static_cast<std::uint32_t>(sample_rate), 4);
  // Bytes per second, then bytes per frame and bits per sample, all for one 16-bit channel.
  put_le(h, static_cast<std::uint32_t>(sample_rate) * 2, 4);
  put_le(h, 2, 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data, 4);
  return h;
}

}  // namespace

WavWriter::WavWriter(const std::string& path, int sample_rate, std::int64_t frames)
    : frames_(frames), sample_rate_(sample_rate) {
  // Checked before the output is opened, so a bad rate creates no file.
  if (sample_rate <= 0) {
    throw std::invalid_argument("sample rate must be a positive integer, got " +
                                std::to_string(sample_rate));
  }
  file_ = std::make_unique<internal::OutputFile>(path);
  const std::string header = wav_header(sample_rate, frames);
  // The header goes out first, with the promised count, as an output that cannot seek gets no
  // second chance.
  file_->write(header.data(), header.size());
}

WavWriter::~WavWriter() = default;

void WavWriter::write(const std::vector<float>& samples) {
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double x = std::clamp(static_cast<double>(samples[i]), -1.0, 1.0);
    // Scaling by 32767 maps -1 and 1 to -32767 and 32767, so the clamped value always fits and
    // -32768 is not produced.
    pcm[i] = static_cast<std::int16_t>(std::nearbyint(x * 32767.0));
  }
  file_->write(pcm.data(), pcm.size() * sizeof(std::int16_t));
  written_ += static_cast<std::int64_t>(samples.size());
}

// Call it once, after the last write(): correcting the header moves the file position back to the
// start. Where the output cannot seek, the count given to the constructor stands.
void WavWriter::commit() {
  if (written_ != frames_ && file_->seekable()) {
    // The header said another count: corrected, as the file can seek.
    const std::string header = wav_header(sample_rate_, written_);
    file_->rewind();
    file_->write(header.data(), header.size());
  }
  file_->commit();
}

}  // namespace tavrel
