/*
 * Reads a model archive (.npz, a zip of .npy arrays) into a ModelData and refuses with
 * ModelFileError what breaks the rules the checks set. read_model_file opens an Archive, which
 * bounds the size its members declare, and turns each key it needs into a Member; making one reads
 * just the array's header. The Members lie in a map shared with a Checker, through which the check
 * functions test types, shapes and ranges, and a member's data is decompressed when its first
 * element is asked for. format_version has to come first, since it decides which further keys are
 * needed. The Members refer to the Archive, so it must stay alive until check has copied the
 * values out.
 */
#include "model_file.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "npy.h"
#include "pitch.h"
#include "python_text.h"
#include "regular_file.h"
#include "tavrel/errors.h"

namespace tavrel::internal {
namespace {

// The version that carries a front end and a conditioning network. Version 1 is accepted too, and
// its metadata then has neither.
constexpr int kFormatVersion = 2;
constexpr std::int64_t kMaxHiddenSize = 8192;
// The largest samples_per_frame, which is narrowed to int once checked.
constexpr std::int64_t kIntMax = 2147483647;
constexpr int kClasses = 256;
constexpr std::int64_t kMinSampleRate = 4000;
constexpr std::int64_t kMaxSampleRate = 192000;
constexpr std::int64_t kMaxNfft = 1 << 16;
constexpr std::int64_t kMaxMels = 1024;
constexpr std::int64_t kMaxConditioningLayers = 64;
// The last conditioning layer must give 3 x hidden size values, so this cap is that width at the
// largest hidden size: 3 * 8192 = 24576.
constexpr std::int64_t kMaxConditioningWidth = 3 * kMaxHiddenSize;
constexpr std::int64_t kMaxKernel = 63;
constexpr std::int64_t kMaxPitchWindow = 1 << 20;
// How many inputs per frame a pitch feature adds after the mel values, and the length of its mean
// and std.
constexpr std::int64_t kPitchValues = 2;
// What the members of a file may declare together: 256 times its size
// (deflate packs at most about 1000:1, real weights far less), and never
// less than 64 MiB.
constexpr std::int64_t kMinDeclaredBound = std::int64_t{64} << 20;
// A file of 1 MiB may declare 256 MiB; below 256 KiB the floor of 64 MiB is the larger bound and
// applies instead.
constexpr std::int64_t kDeclaredPerFileByte = 256;

// format_version stays at the front: read_model_file opens the keys in this order and picks the
// later ones by the version.
const char* const kMetadataKeys[] = {"format_version", "hidden_size", "samples_per_frame",
                                     "sample_rate"};
// Name stems of the weight layers, in the same order as the `rows` and `layers` arrays in check,
// which are indexed together with this one.
const char* const kLayers[] = {"recurrent", "out1", "out2"};
// A group that stands or falls together: one of these keys in the archive makes all of them
// required.
const char* const kPitchKeys[] = {"frontend_pitch_win_length", "frontend_pitch_f_min",
                                  "frontend_pitch_f_max", "frontend_pitch_octave_tolerance",
                                  "frontend_pitch_mean", "frontend_pitch_std"};
// Also all or none. phase_embed belongs to the group although it is a table for the engine, so a
// file with that key alone is refused for lacking the others.
const char* const kPhaseKeys[] = {"frontend_phase_bins", "frontend_phase_win_length",
                                  "frontend_phase_voiced_threshold", "frontend_phase_f_min",
                                  "frontend_phase_f_max", "frontend_phase_octave_tolerance",
                                  "phase_embed"};
// The synthesis settings a file may recommend, in either version: all or none.
const char* const kSettingsKeys[] = {"synthesis_temperature", "synthesis_voiced_temperature",
                                     "synthesis_voiced_threshold", "synthesis_pitch_postfilter"};
// Beside them, optionally (written only when set).
const char* const kGuardKey = "synthesis_guard_temperature";

// Being [[noreturn]], it may end a function that has to return a value, as the last catch of
// Member::guard does.
[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw ModelFileError(where + ": " + what);
}

std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Declared ahead because the two classes need each other: a Member keeps a reference to its
// Archive, and Archive::open makes Members.
class Archive;

// Decimal text of a 128-bit number, for which std::to_string has no overload.
std::string to_text(unsigned __int128 value) {
  std::string digits;
  // The digits come out lowest first and go to the front: 120 grows as "0", "20", "120". Testing
  // at the end of the loop makes 0 give "0" rather than an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// One .npy member: its header read when it is made, its data decompressed
// when first asked for. Failures name the member.
class Member {
 public:
  Member(Archive& archive, zip_uint64_t index, std::string name);

  const std::vector<std::int64_t>& shape() const { return header_.shape; }
  const Dtype& dtype() const { return header_.dtype; }
  std::string shape_text() const { return python_tuple(header_.shape); }
  // The number of elements: 1 for a scalar, whose shape is empty, and 0 when an extent is 0.
  std::int64_t size() const {
    std::int64_t n = 1;
    for (std::int64_t extent : header_.shape) n *= extent;
    return n;
  }

  // Element i in row-major order, as a double or as an integer.
  double number(std::int64_t i);
  std::int64_t integer(std::int64_t i);

 private:
  // Points at the bytes of element i, loading the data on the first call. The index is not
  // checked, so i must lie in 0..size() - 1.
  const unsigned char* element(std::int64_t i);
  // Runs `read` and turns its failures into a ModelFileError that names the archive and this
  // member.
  template <typename Read>
  auto guard(Read read) -> decltype(read());
  void read_data();

  // Not owned; the archive must outlive the member, whose data may be read long after it was made.
  Archive& archive_;
  zip_uint64_t index_;
  std::string name_;
  NpyHeader header_;
  // Length of the .npy header, which precedes the data. read_data opens the member afresh and
  // skips this many bytes.
  std::int64_t header_bytes_ = 0;
  // Uncompressed size of header and data together, as the zip directory gives it.
  std::int64_t declared_ = 0;
  // A flag of its own, because data_ is also empty after loading an array without elements.
  bool loaded_ = false;
  std::vector<unsigned char> data_;  // row-major, this machine's byte order
};

class Archive {
 public:
  // Opens the archive and indexes its names without decompressing a member. `where` is what the
  // messages call the file. A file that cannot be opened gives std::system_error, one that is no
  // usable archive ModelFileError.
  Archive(const std::string& path, std::string where) : where_(std::move(where)) {
    require_regular_file(path);
    // Cleared so that the error thrown below does not carry a code left by an earlier call.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw std::system_error(errno, std::generic_category(), path);
    // A lone .npy file is an easy mistake for an .npz. Its first bytes tell them apart, and the
    // message can then say more than that the zip could not be read.
    char magic[sizeof kNpyMagic];
    const std::size_t got = std::fread(magic, 1, sizeof magic, file);
    std::fseek(file, 0, SEEK_END);
    // ftell gives -1 on failure; taken as 0, it leaves the fixed minimum as the bound on the
    // declared size.
    file_size_ = std::max<long>(0, std::ftell(file));
    std::fclose(file);
    if (got == sizeof magic && std::memcmp(magic, kNpyMagic, sizeof magic) == 0) {
      refuse(where_, "holds a single array, not a model archive");
    }
    int error = 0;
    // ZIP_CHECKCONS has libzip compare the archive's directory with its entries on opening, at the
    // cost of some time, so that inconsistencies show up here and not in the middle of a read.
    zip_.reset(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!zip_) {
      // zip_open reports a bare code, so an error object is built to get words for it. The text is
      // copied into a std::string before zip_error_fini, which may free the original.
      zip_error_t details;
      zip_error_init_with_code(&details, error);
      const std::string text = zip_error_strerror(&details);
      zip_error_fini(&details);
      refuse(where_, "not a readable .npz archive (truncated or damaged?): " + text);
    }
    const zip_int64_t count = zip_get_num_entries(zip(), 0);
    // Bounded before anything is decompressed: all the members together.
    std::int64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      // An entry of unknown size adds nothing to the sum; making a Member of such an entry is
      // refused.
      if (zip_stat_index(zip(), static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
          (stat.valid & ZIP_STAT_SIZE)) {
        // Each size and the running sum are both capped at a quarter of the int64 range, so one
        // addition reaches at most half of it and cannot overflow, whatever the directory claims.
        declared += static_cast<std::int64_t>(std::min<zip_uint64_t>(stat.size, INT64_MAX / 4));
        declared = std::min(declared, INT64_MAX / 4);
      }
    }
    const std::int64_t limit = std::max(kMinDeclaredBound, kDeclaredPerFileByte * file_size_);
    if (declared > limit) {
      refuse(where_, "its members declare " + std::to_string(declared) + " bytes in all, more "
                     "than the " + std::to_string(limit) + " a file of " +
                     std::to_string(file_size_) + " bytes may hold");
    }
    for (zip_int64_t i = 0; i < count; ++i) {
      // Raw, so the bytes of the name come as they are stored, without a guess at their encoding.
      const char* name = zip_get_name(zip(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (!name) continue;
      std::string key = name;
      // The key drops the suffix, as numpy does on loading: "embed.npy" is asked for as "embed".
      // The full name is kept beside it for messages.
      if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".npy") == 0) key.resize(key.size() - 4);
      // As in a dict built from the names: a later entry of a name wins.
      names_[key] = {static_cast<zip_uint64_t>(i), name};
    }
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  bool has(const std::string& key) const { return names_.count(key) != 0; }
  // Makes a new Member on each call, reading its header. An absent key gives std::out_of_range, so
  // ask has() first.
  std::unique_ptr<Member> open(const std::string& key) {
    const auto& [index, name] = names_.at(key);
    return std::make_unique<Member>(*this, index, name);
  }
  const std::string& where() const { return where_; }
  zip_t* zip() { return zip_.get(); }

 private:
  std::string where_;
  // Closes the archive without writing to it, which is all a read-only one needs; zip_close would
  // be the call that saves changes.
  struct Discard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
  };
  std::unique_ptr<zip_t, Discard> zip_;
  std::int64_t file_size_ = 0;
  std::map<std::string, std::pair<zip_uint64_t, std::string>> names_;
};

// An open member's stream.
class Stream {
 public:
  // Opens the member at its first byte, so two Streams on one index each read it from the start.
  Stream(zip_t* zip, zip_uint64_t index) : file_(zip_fopen_index(zip, index, 0)) {
    if (!file_) throw NpyError(zip_error_strerror(zip_get_error(zip)));
  }
  ~Stream() {
    if (file_) zip_fclose(file_);
  }
  // Up to `size` bytes; fewer only at the end of the member.
  std::size_t read(void* buffer, std::size_t size) {
    std::size_t done = 0;
    // zip_fread may give fewer bytes than asked before the end is reached, so it is called until
    // the buffer is full or it returns 0.
    while (done < size) {
      const zip_int64_t got = zip_fread(file_, static_cast<char*>(buffer) + done, size - done);
      if (got < 0) throw NpyError(zip_error_strerror(zip_file_get_error(file_)));
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }

 private:
  zip_file_t* file_;
};

// A ModelFileError passes unchanged, since it already names the file and would otherwise be
// wrapped in a second message. std::bad_alloc passes too: running out of memory does not show that
// the file is damaged. The other standard exceptions, NpyError among them, become refusals.
template <typename Read>
auto Member::guard(Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const ModelFileError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    refuse(archive_.where(), "cannot read " + name_ + " (truncated or damaged?): " + e.what());
  }
}

// Reads the size from the directory and then the header through a short-lived Stream. The data
// stays compressed, so a model with a wrong shape can be refused before its weights are unpacked.
Member::Member(Archive& archive, zip_uint64_t index, std::string name)
    : archive_(archive), index_(index), name_(std::move(name)) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  guard([&] {
    if (zip_stat_index(archive_.zip(), index_, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
      throw NpyError(zip_error_strerror(zip_get_error(archive_.zip())));
    }
    return 0;
  });
  // The directory's size is unsigned 64-bit; the cap lets it fit the signed arithmetic of
  // read_data.
  declared_ = static_cast<std::int64_t>(std::min<zip_uint64_t>(stat.size, INT64_MAX / 2));
  guard([&] {
    Stream stream(archive_.zip(), index_);
    // Caught inside the guard to give a message of its own: the member was readable but is
    // something other than an array, which is not the same as damage.
    try {
      header_ = read_header([&](void* buffer, std::size_t size) { return stream.read(buffer, size); },
                            header_bytes_);
    } catch (const NotNpyError&) {
      refuse(archive_.where(), name_ + " is not a .npy array");
    }
    return 0;
  });
  // The archive's directory says how far the member inflates, the header how
  // much it must hold: both agree before any data is read. (Objects are
  // pickled, of any size; their dtype is refused unread.)
  if (header_.dtype.kind != 'O') {
    // Float32 values of shape (256, 96) take 4 * 256 * 96 = 98304 bytes; with a header of 128
    // bytes the directory must say 98432.
    unsigned __int128 size = static_cast<unsigned __int128>(header_.dtype.itemsize);
    bool huge = false;
    for (std::int64_t extent : header_.shape) {
      size *= static_cast<unsigned __int128>(extent);
      if (size > (static_cast<unsigned __int128>(1) << 100)) huge = true;
      if (huge && extent != 0) size = static_cast<unsigned __int128>(1) << 100;
    }
    if (size == 0) huge = false;
    size += static_cast<unsigned __int128>(header_bytes_);
    if (huge || size != static_cast<unsigned __int128>(declared_)) {
      refuse(archive_.where(), name_ + " inflates to " + std::to_string(declared_) +
                                   " bytes, its .npy header declares " +
                                   (huge ? std::string("more than 2**100") : to_text(size)) +
                                   " (shape " + shape_text() + " of " + header_.dtype.name + ")");
    }
  }
}

// Decompresses the whole member and stores it row-major in this machine's byte order. The checks
// run from cheap to costly: dtype and sizes from the header first, then the allocation, then the
// read.
void Member::read_data() {
  guard([&] {
    const std::int64_t bytes = data_bytes(header_, INT64_MAX / 4);
    // Numbers can be taken only from numeric elements that have a size, so other dtypes stop here
    // before a buffer is made for them.
    if (!header_.dtype.numeric() || header_.dtype.itemsize == 0) {
      throw NpyError("its dtype " + header_.dtype.name + " cannot be read");
    }
    if (bytes < 0) throw NpyError("its shape " + shape_text() + " is too large");
    // Bounded before anything is allocated: the member must declare exactly
    // its header and its data.
    const std::int64_t held = declared_ - header_bytes_;
    // `held` is negative if the directory declares less than the header took; the message then
    // says 0 bytes.
    if (held < bytes) {
      throw NpyError("its data ends after " + std::to_string(std::max<std::int64_t>(held, 0)) +
                     " of " + std::to_string(bytes) + " bytes");
    }
    if (held > bytes) {
      throw NpyError("it holds more data than its shape " + shape_text() + " takes");
    }
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    Stream stream(archive_.zip(), index_);
    // This is a second Stream on the member and begins at the header again, which has to be
    // consumed before the data.
    std::vector<char> skip(static_cast<std::size_t>(header_bytes_));
    stream.read(skip.data(), skip.size());
    // The sizes agreed on paper, but the stream may still end early, so the count actually read is
    // compared as well.
    const std::size_t got = stream.read(raw.data(), raw.size());
    if (static_cast<std::int64_t>(got) != bytes) {
      throw NpyError("its data ends after " + std::to_string(got) + " of " +
                     std::to_string(bytes) + " bytes");
    }
    // Reading on to the end also checks the member's CRC.
    char extra;
    if (stream.read(&extra, 1) != 0) {
      throw NpyError("it holds more data than its shape " + shape_text() + " takes");
    }
    data_ = to_native_row_major(header_, std::move(raw));
    return 0;
  });
  // Reached only when the guard returned normally. After a failure the flag stays false, and a
  // later element() would try the read again.
  loaded_ = true;
}

const unsigned char* Member::element(std::int64_t i) {
  if (!loaded_) read_data();
  // With 4-byte elements, element 10 starts at byte 40.
  return &data_[static_cast<std::size_t>(i * header_.dtype.itemsize)];
}

double Member::number(std::int64_t i) { return element_number(header_.dtype, element(i)); }

// For integer and boolean members, whose kind the callers test first.
std::int64_t Member::integer(std::int64_t i) {
  return element_integer(header_.dtype, element(i));
}

using Members = std::map<std::string, std::unique_ptr<Member>>;

// What the checks below read; a missing key is reported by read_members.
class Checker {
 public:
  // Keeps a reference to the map, not a copy: read_model_file goes on adding members after making
  // the Checker, and check_version and frontend_keys already use it halfway through.
  Checker(Members& members, std::string where) : members_(members), where_(std::move(where)) {}

  bool has(const std::string& key) const { return members_.count(key) != 0; }
  // Throws std::out_of_range for a key that was not loaded. Required keys are in the map by the
  // time check runs; for optional ones ask has() first.
  Member& at(const std::string& key) { return *members_.at(key); }
  const std::string& where() const { return where_; }

  // An integer of shape (). An array of shape (1,) is refused, and so are booleans and floats,
  // even whole ones.
  std::int64_t scalar(const std::string& key) {
    Member& value = at(key);
    if (!value.shape().empty() || (value.dtype().kind != 'i' && value.dtype().kind != 'u')) {
      refuse(where_, key + " must be an integer scalar, got " + value.dtype().name +
                         " of shape " + value.shape_text());
    }
    return value.integer(0);
  }

  // Integers are accepted as well, but NaN and infinity are not. check_settings therefore reads
  // its values by itself, since both mean something there.
  double float_scalar(const std::string& key) {
    Member& value = at(key);
    const char kind = value.dtype().kind;
    if (!value.shape().empty() || (kind != 'f' && kind != 'i' && kind != 'u')) {
      refuse(where_, key + " must be a number, got " + value.dtype().name + " of shape " +
                         value.shape_text());
    }
    const double number = value.number(0);
    if (!std::isfinite(number)) refuse(where_, key + " must be finite, got " + python_repr(number));
    return number;
  }

  // A float member as finite float32, shape checked by the caller.
  std::vector<float> finite_float32(const std::string& key) {
    // Values are tested after the conversion, which catches those that leave the float32 range:
    // 1e39 is finite as a double, turns into infinity, and is refused as too large.
    Member& value = at(key);
    const std::int64_t n = value.size();
    std::vector<float> out(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
      const double original = value.number(i);
      const float converted = static_cast<float>(original);
      if (!std::isfinite(converted)) {
        // Turns the flat index into one index per axis, the last axis running fastest. For i = 10
        // in shape (3, 4): 10 % 4 = 2 and 10 / 4 = 2, then 2 % 3 = 2, so the position is (2, 2).
        std::vector<std::int64_t> index(value.shape().size());
        std::int64_t rest = i;
        for (std::size_t d = index.size(); d-- > 0;) {
          index[d] = rest % value.shape()[d];
          rest /= value.shape()[d];
        }
        const std::string position =
            index.size() == 1 ? std::to_string(index[0]) : python_tuple(index);
        const std::string why = std::isfinite(original) ? " (too large for float32)" : "";
        refuse(where_, key + " must be finite, got " + python_repr(original) + " at " + position +
                           why);
      }
      out[static_cast<std::size_t>(i)] = converted;
    }
    return out;
  }

  // Compares shape and dtype, both known from the header, before finite_float32 decompresses
  // anything.
  std::vector<float> float_array(const std::string& key, const std::vector<std::int64_t>& shape) {
    Member& value = at(key);
    if (value.shape() != shape) {
      refuse(where_, key + " must have shape " + python_tuple(shape) + ", got " +
                         value.shape_text());
    }
    if (value.dtype().kind != 'f') {
      refuse(where_, key + " must hold floats, got " + value.dtype().name);
    }
    return finite_float32(key);
  }

 private:
  Members& members_;
  std::string where_;
};

// Nine names, from "recurrent_weights" to "out2_bias", required in either version.
std::vector<std::string> weight_keys() {
  std::vector<std::string> keys;
  for (const char* layer : kLayers) {
    for (const char* part : {"_weights", "_mask", "_bias"}) keys.push_back(std::string(layer) + part);
  }
  return keys;
}

void check_version(Checker& c) {
  // read_model_file calls this as soon as format_version is loaded, so an unsupported version is
  // reported as such and not as a list of missing keys.
  const std::int64_t version = c.scalar("format_version");
  if (version != 1 && version != 2) {
    refuse(c.where(), "format version " + std::to_string(version) +
                          " is not supported (this tavrel reads versions 1, 2)");
  }
}

// The keys version 2 adds, in reading order.
std::vector<std::string> frontend_keys(Checker& c, const Archive& archive) {
  // In a version 1 file front-end keys are not looked at, even if some are there.
  if (c.scalar("format_version") != 2) return {};
  std::vector<std::string> keys;
  // Written by every save since it was added; older files lack it.
  if (archive.has("frontend_hop_length")) keys.push_back("frontend_hop_length");
  // Added without asking the archive, so that read_model_file reports the absent ones as missing.
  for (const char* key : {"frontend_n_fft", "frontend_f_min", "frontend_f_max",
                          "frontend_log_floor", "frontend_pre_emphasis", "frontend_window",
                          "frontend_mel_filters", "frontend_mel_mean", "frontend_mel_std"}) {
    keys.push_back(key);
  }
  // One key found asks for the whole group. An incomplete pitch group is thus refused instead of
  // being silently ignored; the phase group below works the same way.
  bool pitch = false;
  for (const char* key : kPitchKeys) pitch = pitch || archive.has(key);
  if (pitch) keys.insert(keys.end(), std::begin(kPitchKeys), std::end(kPitchKeys));
  bool phase = false;
  for (const char* key : kPhaseKeys) phase = phase || archive.has(key);
  if (phase) keys.insert(keys.end(), std::begin(kPhaseKeys), std::end(kPhaseKeys));
  keys.push_back("conditioning_layers");
  // conditioning_layers has not been loaded yet at this point, so each index it could allow is
  // tried and the keys found are taken. check_frontend later compares them with the count; layers
  // beyond it stay unused.
  for (int i = 0; i < kMaxConditioningLayers; ++i) {
    for (const char* part : {"_weights", "_bias"}) {
      const std::string key = "conditioning_" + std::to_string(i) + part;
      if (archive.has(key)) keys.push_back(key);
    }
  }
  return keys;
}

std::optional<PitchFeature> check_pitch(Checker& c) {
  // Finding any one key is enough here, since loading has already refused an incomplete group.
  bool present = false;
  for (const char* key : kPitchKeys) present = present || c.has(key);
  if (!present) return std::nullopt;
  const std::int64_t win = c.scalar("frontend_pitch_win_length");
  // Bounded before it is narrowed to int. How the window relates to the sample rate and the pitch
  // range is left to check_pitch_values.
  if (!(0 < win && win <= kMaxPitchWindow)) {
    refuse(c.where(), "frontend_pitch_win_length must lie in 1.." +
                          std::to_string(kMaxPitchWindow) + ", got " + std::to_string(win));
  }
  PitchFeature pitch;
  pitch.win_length = static_cast<int>(win);
  pitch.f_min = c.float_scalar("frontend_pitch_f_min");
  pitch.f_max = c.float_scalar("frontend_pitch_f_max");
  pitch.octave_tolerance = c.float_scalar("frontend_pitch_octave_tolerance");
  pitch.mean = c.float_array("frontend_pitch_mean", {kPitchValues});
  pitch.std = c.float_array("frontend_pitch_std", {kPitchValues});
  return pitch;
}

std::optional<PitchPhase> check_phase(Checker& c) {
  std::vector<std::string> missing;
  bool present = false;
  for (const char* key : kPhaseKeys) {
    // phase_embed is only tested for presence here; check reads it once the number of phase
    // classes, and so its number of rows, is known.
    present = present || c.has(key);
    if (!c.has(key)) missing.push_back(key);
  }
  if (!present) return std::nullopt;
  if (!missing.empty()) refuse(c.where(), "missing " + join(missing));
  PitchPhase phase;
  const std::int64_t bins = c.scalar("frontend_phase_bins");
  const std::int64_t win = c.scalar("frontend_phase_win_length");
  if (!(0 < win && win <= kMaxPitchWindow)) {
    refuse(c.where(), "frontend_phase_win_length must lie in 1.." +
                          std::to_string(kMaxPitchWindow) + ", got " + std::to_string(win));
  }
  phase.voiced_threshold = c.float_scalar("frontend_phase_voiced_threshold");
  phase.f_min = c.float_scalar("frontend_phase_f_min");
  phase.f_max = c.float_scalar("frontend_phase_f_max");
  phase.octave_tolerance = c.float_scalar("frontend_phase_octave_tolerance");
  phase.bins = bins;  // checked with the front end
  phase.win_length = static_cast<int>(win);
  return phase;
}

// PitchPhase.check of the Python package.
void check_phase_values(const PitchPhase& p, int rate, const std::string& where) {
  const std::string prefix = "pitch phase: ";
  // The engine takes one byte per sample for the phase class (Phases in engine.h), so the bins are
  // held to what a byte can count.
  if (!(2 <= p.bins && p.bins <= 255)) {
    refuse(where, prefix + "bins must lie in 2..255, got " + std::to_string(p.bins));
  }
  if (!(0 <= p.voiced_threshold && p.voiced_threshold < 1)) {
    refuse(where, prefix + "voiced_threshold must lie in [0, 1), got " +
                      python_repr(p.voiced_threshold));
  }
  if (!(0 < p.f_min && p.f_min < p.f_max && p.f_max <= rate / 2.0)) {
    refuse(where, prefix + "needs 0 < f_min < f_max <= sample_rate / 2, got f_min " +
                      python_repr(p.f_min) + ", f_max " + python_repr(p.f_max) + " at " +
                      std::to_string(rate) + " Hz");
  }
  // Computed after the range check, when f_min is known to be above 0. Lower pitches have longer
  // periods, 320 samples for 50 Hz at 16000 Hz, so f_min sets how long the window must be.
  const std::int64_t longest = longest_lag(rate, p.f_min, p.f_max);
  if (!(longest < p.win_length)) {
    refuse(where, prefix + "the window (" + std::to_string(p.win_length) +
                      " samples) must be longer than the longest lag (" + std::to_string(longest) +
                      ")");
  }
  if (!(0 <= p.octave_tolerance && p.octave_tolerance < 1)) {
    refuse(where, prefix + "octave_tolerance must lie in [0, 1), got " +
                      python_repr(p.octave_tolerance));
  }
}

// PitchFeature.check of the Python package.
void check_pitch_values(const PitchFeature& p, int rate, const std::string& where) {
  const std::string prefix = "front end: ";
  if (!(0 < p.f_min && p.f_min < p.f_max && p.f_max <= rate / 2.0)) {
    refuse(where, prefix + "pitch needs 0 < f_min < f_max <= sample_rate / 2, got f_min " +
                      python_repr(p.f_min) + ", f_max " + python_repr(p.f_max) + " at " +
                      std::to_string(rate) + " Hz");
  }
  // As for the phase, the lag is worked out only once f_min and f_max are known to be in order.
  const std::int64_t longest = longest_lag(rate, p.f_min, p.f_max);
  if (!(longest < p.win_length)) {
    refuse(where, prefix + "the pitch window (" + std::to_string(p.win_length) +
                      " samples) must be longer than the longest lag (" + std::to_string(longest) +
                      ", for " + python_g(p.f_min) + " Hz)");
  }
  if (!(0 <= p.octave_tolerance && p.octave_tolerance < 1)) {
    refuse(where, prefix + "pitch octave_tolerance must lie in [0, 1), got " +
                      python_repr(p.octave_tolerance));
  }
  // NaN and infinity were refused on reading, but a tiny float64 such as 1e-50 rounds to 0 as
  // float32 and is caught here.
  for (float s : p.std) {
    if (!(s > 0)) refuse(where, prefix + "pitch std must be positive");
  }
}

// Fills in metadata.front_end and metadata.conditioning. hidden_size, sample_rate and
// samples_per_frame must already be set and bounded. Both results are stored at the very end, so a
// refusal leaves the metadata without a partial front end.
void check_frontend(Checker& c, Metadata& metadata) {
  const std::string& where = c.where();
  const int h = metadata.hidden_size, rate = metadata.sample_rate;
  // Files without the key skip the comparison; their hop is taken to be samples_per_frame, as it
  // is for the others once the two agree.
  if (c.has("frontend_hop_length") &&
      c.scalar("frontend_hop_length") != metadata.samples_per_frame) {
    refuse(where, "samples_per_frame is " + std::to_string(metadata.samples_per_frame) +
                      ", but the front end was made with a hop of " +
                      std::to_string(c.scalar("frontend_hop_length")) + " samples");
  }
  const std::int64_t n_fft = c.scalar("frontend_n_fft");
  if (!(0 < n_fft && n_fft <= kMaxNfft)) {
    refuse(where, "frontend_n_fft must lie in 1.." + std::to_string(kMaxNfft) + ", got " +
                      std::to_string(n_fft));
  }
  Member& window = c.at("frontend_window");
  Member& mean = c.at("frontend_mel_mean");
  // The number of axes is tested first because shape()[0] does not exist for a scalar.
  if (window.shape().size() != 1 || !(0 < window.shape()[0] && window.shape()[0] <= n_fft)) {
    refuse(where, "frontend_window must hold 1..n_fft (" + std::to_string(n_fft) +
                      ") values, got shape " + window.shape_text());
  }
  if (mean.shape().size() != 1 || !(0 < mean.shape()[0] && mean.shape()[0] <= kMaxMels)) {
    refuse(where, "frontend_mel_mean must hold 1.." + std::to_string(kMaxMels) +
                      " values, got shape " + mean.shape_text());
  }
  // The length of the mel mean defines the number of mel bands; the std, the filters and the first
  // conditioning layer are held to it.
  const std::int64_t n_mels = mean.shape()[0];
  // Read ahead of the conditioning layers because a pitch feature widens the input of the first
  // one.
  std::optional<PitchFeature> pitch = check_pitch(c);
  const std::int64_t count = c.scalar("conditioning_layers");
  if (!(0 < count && count <= kMaxConditioningLayers)) {
    refuse(where, "conditioning_layers must lie in 1.." + std::to_string(kMaxConditioningLayers) +
                      ", got " + std::to_string(count));
  }
  // frontend_keys took only the layers it found, so gaps below the declared count come to light
  // here and are listed together.
  std::vector<std::string> missing;
  for (std::int64_t i = 0; i < count; ++i) {
    for (const char* part : {"_weights", "_bias"}) {
      const std::string key = "conditioning_" + std::to_string(i) + part;
      if (!c.has(key)) missing.push_back(key);
    }
  }
  if (!missing.empty()) refuse(where, "missing " + join(missing));
  std::vector<std::vector<std::int64_t>> shapes;
  // Follows the values per frame through the network: with 80 mel bands and pitch the first layer
  // must take 82, and each later layer what the one before gives.
  std::int64_t width = n_mels + (pitch ? kPitchValues : 0);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string key = "conditioning_" + std::to_string(i) + "_weights";
    const std::vector<std::int64_t>& shape = c.at(key).shape();
    // The first test guards the indexing of the others. A kernel of 0 counts as even and is
    // refused with the even ones.
    if (shape.size() != 3 || shape[1] != width || shape[2] % 2 == 0 ||
        !(0 < shape[0] && shape[0] <= kMaxConditioningWidth) || shape[2] > kMaxKernel) {
      refuse(where, key + " must have shape (out, " + std::to_string(width) +
                        ", odd kernel) with out at most " + std::to_string(kMaxConditioningWidth) +
                        " and kernel at most " + std::to_string(kMaxKernel) + ", got " +
                        python_tuple(shape));
    }
    shapes.push_back(shape);
    width = shape[0];
  }
  // The network must end at the width the model takes: 1536 values for a hidden size of 512.
  // Conditioning weights are decompressed only after the whole chain of shapes fits.
  if (width != 3 * h) {
    refuse(where, "the conditioning network gives " + std::to_string(width) +
                      " values per frame, the model takes " + std::to_string(3 * h) +
                      " (3 x hidden size " + std::to_string(h) + ")");
  }

  FrontEnd front;
  front.sample_rate = rate;
  front.n_fft = static_cast<int>(n_fft);
  front.hop_length = metadata.samples_per_frame;
  front.win_length = static_cast<int>(window.shape()[0]);
  front.window = c.float_array("frontend_window", window.shape());
  front.f_min = c.float_scalar("frontend_f_min");
  front.f_max = c.float_scalar("frontend_f_max");
  front.mel_filters.rows = n_mels;
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins, so an n_fft of 1024 needs
  // filters with 513 columns.
  front.mel_filters.cols = n_fft / 2 + 1;
  front.mel_filters.values = c.float_array("frontend_mel_filters", {n_mels, n_fft / 2 + 1});
  front.log_floor = c.float_scalar("frontend_log_floor");
  front.mel_mean = c.float_array("frontend_mel_mean", {n_mels});
  front.mel_std = c.float_array("frontend_mel_std", {n_mels});
  front.pre_emphasis = c.float_scalar("frontend_pre_emphasis");
  front.pitch = pitch;
  // May be empty; check then loads no phase table.
  front.phase = check_phase(c);
  Conditioning conditioning;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const std::string stem = "conditioning_" + std::to_string(i);
    Conditioning::Layer layer;
    layer.out = static_cast<int>(shapes[i][0]);
    layer.in = static_cast<int>(shapes[i][1]);
    layer.kernel = static_cast<int>(shapes[i][2]);
    layer.weights = c.float_array(stem + "_weights", shapes[i]);
    layer.bias = c.float_array(stem + "_bias", {shapes[i][0]});
    conditioning.layers.push_back(std::move(layer));
  }

  // FrontEnd.check of the Python package (what the shapes above leave).
  const std::string prefix = "front end: ";
  // Only the hop needs a test: the window's shape was held to n_fft above, though the message
  // names both lengths.
  if (front.hop_length > front.n_fft) {
    refuse(where, prefix + "win_length (" + std::to_string(front.win_length) + ") and hop_length (" +
                      std::to_string(front.hop_length) + ") must not exceed n_fft (" +
                      std::to_string(front.n_fft) + ")");
  }
  // f_min may be 0 here, unlike in the pitch ranges, where it must have a finite period.
  if (!(0 <= front.f_min && front.f_min < front.f_max && front.f_max <= rate / 2.0)) {
    refuse(where, prefix + "need 0 <= f_min < f_max <= sample_rate / 2, got f_min " +
                      python_g(front.f_min) + ", f_max " + python_g(front.f_max) + " at " +
                      std::to_string(rate) + " Hz");
  }
  for (float s : front.mel_std) {
    if (!(s > 0)) refuse(where, prefix + "mel_std must be positive");
  }
  if (!(front.log_floor > 0)) {
    refuse(where, prefix + "log_floor must be positive, got " + python_repr(front.log_floor));
  }
  if (!(0.0 <= front.pre_emphasis && front.pre_emphasis < 1.0)) {
    refuse(where, prefix + "pre_emphasis must lie in [0, 1), got " +
                      python_repr(front.pre_emphasis));
  }
  if (front.pitch) check_pitch_values(*front.pitch, rate, where);
  if (front.phase) check_phase_values(*front.phase, rate, where);
  metadata.front_end = std::move(front);
  metadata.conditioning = std::move(conditioning);
}

// The settings a file recommends (Settings of the Python package, checked
// as it checks them), or none when it has none of their keys.
std::optional<Settings> check_settings(Checker& c) {
  // Absent keys are collected rather than refused at once, because having none of them is allowed
  // and having some is not.
  std::vector<std::string> missing;
  bool present = false;
  for (const char* key : kSettingsKeys) {
    present = present || c.has(key);
    if (!c.has(key)) missing.push_back(key);
  }
  // The guard key only adds to the other four; by itself it is refused.
  const bool guarded = c.has(kGuardKey);
  if (!present) {
    if (guarded) refuse(c.where(), std::string(kGuardKey) + " without the other recommended settings");
    return std::nullopt;
  }
  if (!missing.empty()) refuse(c.where(), "missing " + join(missing));
  // Filled in the order of kSettingsKeys with the guard last, and taken apart by index below.
  // Reordering that list means changing these indices too.
  double values[5];
  const int count = guarded ? 5 : 4;
  for (int i = 0; i < count; ++i) {
    const char* key = i < 4 ? kSettingsKeys[i] : kGuardKey;
    Member& value = c.at(key);
    // Not read through float_scalar, which would refuse the NaN that stands for no voiced
    // temperature and the infinite temperature that means uniform sampling. Integers, which
    // float_scalar takes, are refused here.
    if (!value.shape().empty() || value.dtype().kind != 'f') {
      refuse(c.where(), std::string(key) + " must be a float scalar, got " + value.dtype().name +
                            " of shape " + value.shape_text());
    }
    values[i] = value.number(0);
  }
  Settings settings;
  settings.temperature = values[0];
  if (!std::isnan(values[1])) settings.voiced_temperature = values[1];  // NaN: none
  settings.voiced_threshold = values[2];
  settings.pitch_postfilter = values[3];
  if (guarded) settings.guard_temperature = values[4];
  const std::string prefix = "recommended settings: ";
  if (!(settings.temperature >= 0)) {  // NaN fails too
    refuse(c.where(), prefix + "temperature must be 0 or more, got " +
                          python_repr(settings.temperature));
  }
  if (settings.voiced_temperature && !(*settings.voiced_temperature >= 0)) {
    refuse(c.where(), prefix + "voiced temperature must be 0 or more, got " +
                          python_repr(*settings.voiced_temperature));
  }
  if (!(0 <= settings.voiced_threshold && settings.voiced_threshold < 1)) {
    refuse(c.where(), prefix + "the voiced threshold must lie in [0, 1), got " +
                          python_repr(settings.voiced_threshold));
  }
  if (!(0 <= settings.pitch_postfilter && settings.pitch_postfilter <= 1)) {
    refuse(c.where(), prefix + "pitch post-filter strength must lie in [0, 1], got " +
                          python_repr(settings.pitch_postfilter));
  }
  // NaN does not mean none here, as it does for the voiced temperature, and is refused: a file
  // without a guard temperature leaves the key out.
  if (settings.guard_temperature && !(*settings.guard_temperature >= 0)) {
    refuse(c.where(), prefix + "guard temperature must be 0 or more, got " +
                          python_repr(*settings.guard_temperature));
  }
  return settings;
}

// Checks the opened members and copies their values into a ModelData. The three sizes come first,
// because the expected shapes are computed from them and they are narrowed to int.
ModelData check(Checker& c) {
  const std::string& where = c.where();
  const std::int64_t h = c.scalar("hidden_size");
  const std::int64_t r = c.scalar("samples_per_frame");
  const std::int64_t rate = c.scalar("sample_rate");
  if (h <= 0 || h % 4) {
    refuse(where, "hidden_size must be a positive multiple of 4, got " + std::to_string(h));
  }
  if (h > kMaxHiddenSize) {
    refuse(where, "hidden_size must be at most " + std::to_string(kMaxHiddenSize) + ", got " +
                      std::to_string(h));
  }
  if (r <= 0) refuse(where, "samples_per_frame must be positive, got " + std::to_string(r));
  if (r > kIntMax) {
    refuse(where, "samples_per_frame must be at most " + std::to_string(kIntMax) + ", got " +
                      std::to_string(r));
  }
  if (!(kMinSampleRate <= rate && rate <= kMaxSampleRate)) {
    refuse(where, "sample_rate must lie in " + std::to_string(kMinSampleRate) + ".." +
                      std::to_string(kMaxSampleRate) + " Hz, got " + std::to_string(rate));
  }
  ModelData data;
  // For a hidden size of 512 the layers have 1536, 512 and 256 rows, each with 512 columns. The
  // cap on h keeps 3 * h far inside the int range.
  const std::int64_t rows[] = {3 * h, h, kClasses};
  LayerData* layers[] = {&data.recurrent, &data.out1, &data.out2};
  for (int l = 0; l < 3; ++l) {
    LayerData& layer = *layers[l];
    layer.rows = static_cast<int>(rows[l]);
    layer.cols = static_cast<int>(h);
    const std::string stem = kLayers[l];
    for (const char* part : {"_weights", "_mask", "_bias"}) {
      const std::string key = stem + part;
      const bool bias = std::string(part) == "_bias";
      // The bias has one value per row; weights and mask have one per row and column.
      const std::vector<std::int64_t> shape =
          bias ? std::vector<std::int64_t>{rows[l]} : std::vector<std::int64_t>{rows[l], h};
      Member& value = c.at(key);
      if (value.shape() != shape) {
        refuse(where, key + " must have shape " + python_tuple(shape) + " for hidden size " +
                          std::to_string(h) + ", got " + value.shape_text());
      }
      // A mask may be stored as integers or booleans. Its values are tested one by one, so the
      // layer's mask holds nothing but 0 and 1.
      if (std::string(part) == "_mask") {
        const char kind = value.dtype().kind;
        if (kind != 'i' && kind != 'u' && kind != 'b') {
          refuse(where, key + " must hold integers, got " + value.dtype().name);
        }
        layer.mask.resize(static_cast<std::size_t>(value.size()));
        for (std::int64_t i = 0; i < value.size(); ++i) {
          const std::int64_t v = value.integer(i);
          if (v != 0 && v != 1) refuse(where, key + " must hold only 0 and 1");
          layer.mask[static_cast<std::size_t>(i)] = static_cast<int>(v);
        }
      } else {
        if (value.dtype().kind != 'f') {
          refuse(where, key + " must hold floats, got " + value.dtype().name);
        }
        (bias ? layer.bias : layer.weights) = c.finite_float32(key);
      }
    }
  }
  Member& embed = c.at("embed");
  // One row for each of the 256 sample classes, as wide as the recurrent layer has rows.
  const std::vector<std::int64_t> embed_shape = {kClasses, 3 * h};
  if (embed.shape() != embed_shape) {
    refuse(where, "embed must have shape " + python_tuple(embed_shape) + " for hidden size " +
                      std::to_string(h) + ", got " + embed.shape_text());
  }
  if (embed.dtype().kind != 'f') refuse(where, "embed must hold floats, got " + embed.dtype().name);
  data.embed.rows = kClasses;
  data.embed.cols = 3 * h;
  data.embed.values = c.finite_float32("embed");
  Metadata& metadata = data.metadata;
  metadata.hidden_size = static_cast<int>(h);
  metadata.samples_per_frame = static_cast<int>(r);
  metadata.sample_rate = static_cast<int>(rate);
  // The value for files without a front end; the branch below raises it to 2.
  metadata.format_version = 1;
  // Read outside the version branch, since files of either version may recommend settings.
  metadata.settings = check_settings(c);
  if (c.has("format_version") && c.scalar("format_version") == kFormatVersion) {
    metadata.format_version = 2;
    // Relies on the sizes set in the metadata above.
    check_frontend(c, metadata);
    if (metadata.front_end->phase) {
      // check_frontend has bounded the bins by now, so the number of classes the table is measured
      // against is sound.
      const std::int64_t rows = metadata.front_end->phase->classes();
      data.phase_embed.rows = rows;
      data.phase_embed.cols = 3 * h;
      data.phase_embed.values = c.float_array("phase_embed", {rows, 3 * h});
    }
  }
  return data;
}

}  // namespace

// Loads and checks a whole model file. Refused contents give ModelFileError, a file that cannot be
// opened std::system_error.
ModelData read_model_file(const std::string& path) {
  Archive archive(path, path);
  std::vector<std::string> keys(std::begin(kMetadataKeys), std::end(kMetadataKeys));
  for (const std::string& key : weight_keys()) keys.push_back(key);
  keys.push_back("embed");
  // Its Members refer to `archive` above, which lives until this function returns.
  Members members;
  Checker checker(members, path);
  // The version is read first: another version may hold other keys.
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // A copy, and the loop counts by index, because keys grows inside the body: push_back may move
    // the strings and would leave a reference or an iterator dangling.
    const std::string key = keys[k];
    if (!archive.has(key)) {
      // Lists all the keys missing from those known so far, not just this one. Once the version
      // has been read, that includes the keys of the front end.
      std::vector<std::string> missing;
      for (const std::string& other : keys) {
        if (!archive.has(other)) missing.push_back(other);
      }
      refuse(path, "missing " + join(missing));
    }
    // Reads and checks the header; a damaged or oversized member is refused here, before check
    // looks at any weights.
    members[key] = archive.open(key);
    if (key == "format_version") {
      check_version(checker);
      for (const std::string& more : frontend_keys(checker, archive)) keys.push_back(more);
      // And the settings the file recommends.
      for (const char* more : kSettingsKeys) {
        // Only the keys that are there are added, since the settings are optional; check_settings
        // refuses an incomplete set.
        if (archive.has(more)) keys.push_back(more);
      }
      if (archive.has(kGuardKey)) keys.push_back(kGuardKey);
    }
  }
  // The result owns copies of the values, so the archive and the members can go when this returns.
  return check(checker);
}

}  // namespace tavrel::internal
