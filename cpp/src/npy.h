// The header of a NumPy .npy array, parsed strictly: the dictionary of
// 'descr', 'fortran_order' and 'shape' that NumPy writes, nothing else.
#ifndef TAVREL_SRC_NPY_H_
#define TAVREL_SRC_NPY_H_

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::internal {

// A header that cannot be read.
class NpyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file or member that does not start with the .npy magic.
class NotNpyError : public NpyError {
 public:
  NotNpyError() : NpyError("not a .npy array") {}
};

struct Dtype {
  // NumPy's kind: 'f', 'i', 'u', 'b' (the types read here), or another
  // ('c', 'O', 'U', 'S', 'V', 'M', 'm') for those only described.
  char kind = 0;
  int itemsize = 0;
  bool swapped = false;  // big-endian data on this little-endian machine
  std::string name;      // as str(dtype) writes it: "float32", ">f4", "<U3"
  bool numeric() const { return kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b'; }
};

struct NpyHeader {
  Dtype dtype;
  bool fortran_order = false;
  std::vector<std::int64_t> shape;
};

// "\x93NUMPY".
extern const char kNpyMagic[6];

// Reads the magic, version, length and header of an array through `read`
// (bytes asked for, bytes got: fewer only at the end), leaving it at the
// data; `header_bytes` is set to what it read.
NpyHeader read_header(const std::function<std::size_t(void*, std::size_t)>& read,
                      std::int64_t& header_bytes);
// The dtype of a descr string ("<f4"); NpyError for one NumPy cannot have.
Dtype parse_descr(const std::string& descr);
// The header dictionary (the text after the length field, its padding and
// newline included); NpyError for anything but the three keys.
NpyHeader parse_header_text(const std::string& text);
// prod(shape) * itemsize, or -1 when it exceeds `limit`.
std::int64_t data_bytes(const NpyHeader& header, std::int64_t limit);

// The data of an array (as the file holds it: its byte order, C or Fortran
// order) in this machine's byte order and row-major order.
std::vector<unsigned char> to_native_row_major(const NpyHeader& header,
                                               std::vector<unsigned char> raw);
// One element of a numeric dtype, in this machine's byte order.
double element_number(const Dtype& dtype, const unsigned char* element);
// An integer or bool element; unsigned values past int64 read as its largest.
std::int64_t element_integer(const Dtype& dtype, const unsigned char* element);

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_NPY_H_
