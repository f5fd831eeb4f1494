// Feature files: one .npy array, with the checks and messages of the Python
// command's tavrel.fileio.read_frames.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "npy.h"
#include "output_file.h"
#include "regular_file.h"
#include "python_text.h"
#include "tavrel/errors.h"
#include "tavrel/model.h"

namespace tavrel {
namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& what) {
  throw FeatureFileError(path + ": " + what);
}

// With 80 bands and 82 inputs this reads "80 log-mel bands and 2 pitch values"; without pitch the
// second part is left out.
std::string frames_description(const FrontEnd& front) {
  return std::to_string(front.n_mels()) + " log-mel bands" +
         (front.pitch ? " and " + std::to_string(front.inputs() - front.n_mels()) + " pitch values"
                      : "");
}

// str() of a float32 value as NumPy writes it.
std::string float32_text(float value) { return internal::python_repr(value); }

}  // namespace

// Accepts two row widths: ready feature rows, returned as they are, or front-end frames when the
// model has a front end, which are normalised and conditioned first. Problems with the content
// throw FeatureFileError, failures to open or stat the file std::system_error.
Matrix read_features(const std::string& path, const Metadata& metadata, Matrix* frames_out) {
  internal::require_regular_file(path);
  // Cleared so that the error thrown below cannot carry a code left by an earlier call.
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) throw std::system_error(errno, std::generic_category(), path);
  // Asks the open descriptor, not the path, so the size belongs to the file being read even if the
  // path is replaced meanwhile.
  struct stat info;
  if (::fstat(fileno(file.get()), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), path);
  }
  // Six bytes are the length of the .npy magic. The archive test needs just two, so a file cut
  // short after "PK" still gets the archive message.
  char start[6] = {0};
  const std::size_t got = std::fread(start, 1, sizeof start, file.get());
  if (got >= 2 && start[0] == 'P' && start[1] == 'K') {
    refuse(path, "holds an .npz archive, expected one .npy array of features");
  }
  if (got != sizeof start || std::memcmp(start, internal::kNpyMagic, sizeof start) != 0) {
    refuse(path, "not a .npy array");
  }
  // Back to the first byte, because read_header parses from the magic on.
  std::rewind(file.get());
  const auto read = [&](void* buffer, std::size_t size) {
    return std::fread(buffer, 1, size, file.get());
  };
  internal::NpyHeader header;
  std::int64_t header_bytes = 0;
  std::vector<unsigned char> raw;
  try {
    header = internal::read_header(read, header_bytes);
    // Bounded by the file before anything is allocated.
    const std::int64_t bytes = internal::data_bytes(header, info.st_size);
    if (header.dtype.kind == 'O') throw internal::NpyError("Object arrays cannot be loaded");
    // With a 128-byte header in a 1128-byte file, a shape that takes 2000 bytes exceeds the 1000
    // left and is refused before raw is resized. The short-read test below still matters if the
    // file shrinks after fstat.
    if (bytes < 0 || (S_ISREG(info.st_mode) && bytes > info.st_size - header_bytes)) {
      throw internal::NpyError("the file holds less data than its shape " +
                               internal::python_tuple(header.shape) + " takes");
    }
    raw.resize(static_cast<std::size_t>(bytes));
    if (read(raw.data(), raw.size()) != raw.size()) {
      throw internal::NpyError("the file holds less data than its shape " +
                               internal::python_tuple(header.shape) + " takes");
    }
  } catch (const internal::NpyError& e) {
    refuse(path, std::string("not a readable .npy array: ") + e.what());
  }
  const std::optional<FrontEnd>& front = metadata.front_end;
  const int width_rows = metadata.feature_width();
  const std::string accepted = "frames x " + std::to_string(width_rows) +
                               (front ? " or frames x " + frames_description(*front) : "");
  const char kind = header.dtype.kind;
  // The shape must have two entries before shape[0] and shape[1] are read below. Boolean and
  // complex arrays are refused along with the other kinds.
  if (header.shape.size() != 2 || !(kind == 'f' || kind == 'i' || kind == 'u')) {
    refuse(path, "features must be a two-dimensional numeric array (" + accepted + "), got " +
                     header.dtype.name + " of shape " + internal::python_tuple(header.shape));
  }
  const std::int64_t rows = header.shape[0], width = header.shape[1];
  // If both accepted widths were equal, the array would count as feature rows and skip the
  // conditioning.
  const bool feature_rows = width == width_rows;
  if (!feature_rows && !(front && width == front->inputs())) {
    refuse(path, "features have " + std::to_string(width) + " values per frame, the model expects " +
                     std::to_string(width_rows) + " (3 x hidden size " +
                     std::to_string(metadata.hidden_size) + ")" +
                     (front ? " or " + frames_description(*front) : ""));
  }
  if (rows == 0) refuse(path, "holds no frames");
  // The loop below needs this order: element i is taken as row i / width, column i % width,
  // whatever layout the file used.
  raw = internal::to_native_row_major(header, std::move(raw));
  Matrix values(rows, width);
  for (std::int64_t i = 0; i < rows * width; ++i) {
    // What float32 cannot hold becomes infinite.
    values.values[static_cast<std::size_t>(i)] = static_cast<float>(internal::element_number(
        header.dtype, &raw[static_cast<std::size_t>(i * header.dtype.itemsize)]));
  }
  // Runs after the conversion so that it also catches overflow: a float64 of 1e39 has become
  // infinite by now. Going frame by frame, it reports the earliest bad value.
  for (std::int64_t f = 0; f < rows; ++f) {
    for (std::int64_t c = 0; c < width; ++c) {
      const float v = values.row(f)[c];
      if (!std::isfinite(v)) {
        refuse(path, "features must be finite, but frame " + std::to_string(f) + " holds " +
                         float32_text(v) + " in column " + std::to_string(c));
      }
    }
  }
  if (feature_rows) {
    // An emptied matrix tells the caller that the file held feature rows, not frames.
    if (frames_out) *frames_out = Matrix();
    return values;
  }
  // Needs the conditioning to be set along with the front end. The frames are handed over
  // afterwards, because normalise still reads them here.
  Matrix rows_made = (*metadata.conditioning)(front->normalise(values));
  if (frames_out) *frames_out = std::move(values);
  return rows_made;
}

void write_features(const std::string& path, const Matrix& values) {
  // NumPy's version 1.0 header, padded with spaces to a multiple of 64 bytes.
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " +
                       internal::python_tuple({values.rows, values.cols}) + ", }";
  // The magic, two version bytes and a two-byte header length.
  const std::size_t preamble = sizeof internal::kNpyMagic + 4;
  // For shape (100, 240) the text is 63 characters and the preamble 10, so 73 % 64 = 9 gives 54
  // spaces. With the newline the header is 118 bytes and the data starts at byte 128.
  header += std::string(63 - (preamble + header.size()) % 64, ' ') + "\n";
  std::string bytes(internal::kNpyMagic, sizeof internal::kNpyMagic);
  bytes += '\x01';
  bytes += '\x00';
  // The length goes low byte first and counts the padding and newline: 118 is written as 0x76,
  // 0x00.
  bytes += static_cast<char>(header.size() & 0xff);
  bytes += static_cast<char>(header.size() >> 8);
  bytes += header;
  internal::OutputFile file(path);
  file.write(bytes.data(), bytes.size());
  // The floats go out in the host's byte order, which must be little-endian to match '<f4'.
  file.write(values.values.data(), values.values.size() * sizeof(float));
  // Comes last, so a write that throws never reaches the commit.
  file.commit();
}

}  // namespace tavrel
