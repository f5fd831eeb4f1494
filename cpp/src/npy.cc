/*
 * Reads the start of a .npy stream into an element type, an order flag and a shape, then uses them
 * to turn the data into native values. read_header checks magic and version, sizes the header text
 * and passes it to parse_header_text, whose Literal cursor consumes it left to right and hands the
 * descr string to parse_descr. The resulting NpyHeader drives data_bytes and to_native_row_major.
 * The element readers do no swapping, so they need the bytes to_native_row_major returns.
 * Malformed headers raise NpyError, while data_bytes reports an excess as -1.
 */
#include "npy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

namespace tavrel::internal {

const char kNpyMagic[6] = {'\x93', 'N', 'U', 'M', 'P', 'Y'};

namespace {

// Needs at least one character at `from`, so "f" with no size gives false. The cast is needed
// because isdigit is undefined for negative char values.
bool all_digits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A cursor over the header's Python literal.
class Literal {
 public:
  // Keeps a reference, so the text must outlive the cursor.
  explicit Literal(const std::string& text) : text_(text) {}

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n')) ++at_;
  }
  // Skips whitespace even when it returns false, which is harmless as the other readers skip it
  // too. Callers can thus probe for a closing bracket and then fall back to expect().
  bool take(char c) {
    skip_space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail();
  }
  std::string string() {
    skip_space();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) fail();
    const char quote = text_[at_++];
    const std::size_t end = text_.find(quote, at_);
    if (end == std::string::npos) fail();
    std::string value = text_.substr(at_, end - at_);
    // The closing quote was found by a plain search, which an escaped quote would mislead, so a
    // string with a backslash is refused instead of decoded.
    if (value.find('\\') != std::string::npos) fail();
    at_ = end + 1;
    return value;
  }
  bool boolean() {
    skip_space();
    for (const char* word : {"True", "False"}) {
      const std::string w(word);
      // at_ never passes the end of the text, so compare() cannot throw, and a text too short for
      // the word just differs from it. Only the prefix is matched: "Truer" fails later, where a
      // comma or brace is expected.
      if (text_.compare(at_, w.size(), w) == 0) {
        at_ += w.size();
        return w == "True";
      }
    }
    fail();
  }
  std::vector<std::int64_t> tuple() {
    expect('(');
    std::vector<std::int64_t> values;
    // Testing for the bracket first accepts "()", the shape of a scalar, and a trailing comma as
    // in "(5,)".
    while (!take(')')) {
      skip_space();
      std::int64_t value = 0;
      std::size_t digits = 0;
      while (at_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
        // Dimensions beyond 2^62 are as impossible as negative ones.
        if (value > (std::int64_t{1} << 58)) fail();
        // The check above leaves value at most 2^58, so ten times it plus 9 is about 2.9e18, below
        // the int64 limit of about 9.2e18.
        value = value * 10 + (text_[at_++] - '0');
        ++digits;
      }
      // A minus sign or a missing number ends up here, so extents are never negative.
      if (digits == 0) fail();
      values.push_back(value);
      // "(5)" is not a tuple; "(5,)" and "(3, 4)" are.
      if (take(')')) {
        if (values.size() == 1) fail();
        break;
      }
      expect(',');
    }
    return values;
  }
  bool done() {
    skip_space();
    return at_ == text_.size();
  }
  [[noreturn]] void fail() const {
    throw NpyError("the .npy header is not a dictionary of descr, fortran_order and shape");
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

// Splits an optional order mark from the body: "<f4" becomes '<' and "f4". The body is looked up
// whole, then tried as an object or a sized string or void type; what is left throws.
Dtype parse_descr(const std::string& descr) {
  Dtype dtype;
  std::string body = descr;
  char order = '|';
  if (!body.empty() && (body[0] == '<' || body[0] == '>' || body[0] == '|' || body[0] == '=')) {
    order = body[0];
    body.erase(0, 1);
  }
  if (body.empty()) throw NpyError("descr is not a valid dtype descriptor: '" + descr + "'");
  dtype.kind = body[0];
  const bool sized = all_digits(body, 1);
  // At most four digits reach stoi, so it cannot overflow. A longer count gives 0, which the
  // string branch below refuses.
  const int size = sized && body.size() < 6 ? std::stoi(body.substr(1)) : 0;
  static const std::map<std::string, std::string> kNames = {
      {"f2", "float16"}, {"f4", "float32"}, {"f8", "float64"}, {"f16", "float128"},
      {"i1", "int8"},    {"i2", "int16"},   {"i4", "int32"},   {"i8", "int64"},
      {"u1", "uint8"},   {"u2", "uint16"},  {"u4", "uint32"},  {"u8", "uint64"},
      {"b1", "bool"},    {"c8", "complex64"}, {"c16", "complex128"}, {"c32", "complex256"}};
  const auto known = kNames.find(body);
  if (known != kNames.end()) {
    dtype.itemsize = size;
    // Single bytes have no order; others name it when it is not this machine's.
    dtype.swapped = order == '>' && size > 1;
    // ">f4" keeps its own spelling, while "<f4", "=f4" and "f4" all become "float32", and ">u1"
    // becomes "uint8".
    dtype.name = dtype.swapped ? descr : known->second;
    // Left as 'f', the type would pass numeric() and element_number would read 8 of its 16 bytes
    // as a double.
    if (dtype.kind == 'f' && size == 16) dtype.kind = 'g';  // read as unsupported
    return dtype;
  }
  if (body == "O") {
    dtype.name = "object";
    dtype.itemsize = 8;
    return dtype;
  }
  if ((dtype.kind == 'U' || dtype.kind == 'S' || dtype.kind == 'V') && sized && size > 0) {
    // NumPy stores each 'U' character in four bytes, so "<U3" takes 12 bytes and "S3" takes 3.
    dtype.itemsize = dtype.kind == 'U' ? 4 * size : size;
    dtype.name = (dtype.kind == 'U' ? std::string(1, order == '|' ? '<' : order) : "|") + body;
    return dtype;
  }
  throw NpyError("descr is not a valid dtype descriptor: '" + descr + "'");
}

NpyHeader read_header(const std::function<std::size_t(void*, std::size_t)>& read,
                      std::int64_t& header_bytes) {
  char magic[sizeof kNpyMagic];
  if (read(magic, sizeof magic) != sizeof magic ||
      std::memcmp(magic, kNpyMagic, sizeof magic) != 0) {
    throw NotNpyError();
  }
  unsigned char version[2];
  const std::size_t got = read(version, 2);
  if (!(got == 2 && (version[0] == 1 || version[0] == 2) && version[1] == 0)) {
    // Spells the version as a Python tuple from the bytes that did arrive: "(3, 0)", or "(1,)"
    // when the stream ends after one.
    std::string parts = "(";
    for (std::size_t i = 0; i < got; ++i) {
      parts += (i ? ", " : "") + std::to_string(version[i]);
    }
    throw NpyError("unsupported .npy format version " + parts + (got == 1 ? ",)" : ")"));
  }
  const std::size_t length_bytes = version[0] == 1 ? 2 : 4;
  unsigned char field[4] = {0, 0, 0, 0};
  if (read(field, length_bytes) != length_bytes) {
    throw NpyError("EOF at the header length of the .npy array");
  }
  std::uint32_t length = 0;
  // The length is little-endian, so the last byte is shifted in first: 0x76, 0x00 gives 118.
  for (std::size_t i = length_bytes; i-- > 0;) length = length << 8 | field[i];
  // NumPy writes headers of a few hundred bytes at most.
  if (length > (1u << 16)) throw NpyError("the .npy header is too long");
  std::string text(length, '\0');
  if (read(text.data(), length) != length) throw NpyError("EOF in the header of the .npy array");
  // Assigned only after a full read. With version 1 and a length of 118 it is 6 + 2 + 2 + 118 =
  // 128, the offset of the data.
  header_bytes = static_cast<std::int64_t>(sizeof kNpyMagic + 2 + length_bytes + length);
  return parse_header_text(text);
}

NpyHeader parse_header_text(const std::string& text) {
  Literal literal(text);
  NpyHeader header;
  std::map<std::string, bool> seen;
  literal.expect('{');
  while (!literal.take('}')) {
    const std::string key = literal.string();
    literal.expect(':');
    // The lookup inserts false for a new key, so true here means a repeated one.
    if (seen[key]) literal.fail();
    seen[key] = true;
    if (key == "descr") {
      header.dtype = parse_descr(literal.string());
    } else if (key == "fortran_order") {
      header.fortran_order = literal.boolean();
    } else if (key == "shape") {
      header.shape = literal.tuple();
    } else {
      literal.fail();
    }
    if (literal.take('}')) break;
    literal.expect(',');
  }
  // Unknown and repeated keys have already failed, so a size of 3 proves that all three are
  // present. done() lets trailing spaces and the newline pass.
  if (seen.size() != 3 || !literal.done()) literal.fail();
  return header;
}

// Divides before multiplying so that the product cannot overflow. With itemsize 4, shape (3, 5)
// and limit 50: 4 is within 50 / 3 = 16, giving 12, but 12 exceeds 50 / 5 = 10, giving -1. For a
// scalar the loop does not run and the last test alone applies.
std::int64_t data_bytes(const NpyHeader& header, std::int64_t limit) {
  std::int64_t bytes = header.dtype.itemsize;
  for (std::int64_t extent : header.shape) {
    if (extent == 0) return 0;
    if (bytes > limit / extent) return -1;
    bytes *= extent;
  }
  return bytes > limit ? -1 : bytes;
}

namespace {

// Splits 1 sign, 5 exponent and 10 fraction bits. Exponent 0 has no implicit leading bit;
// otherwise 1024 is added for it. 0x3E00 has exponent 15 and fraction 512, so 1536 * 2^-10 = 1.5.
float half_to_float(std::uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 31, fraction = h & 1023;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(fraction), -24);
  } else if (exponent == 31) {
    value = fraction ? NAN : INFINITY;
  } else {
    value = std::ldexp(static_cast<float>(fraction + 1024), exponent - 25);
  }
  // Negating last also keeps the sign of a zero.
  return sign ? -value : value;
}

}  // namespace

std::vector<unsigned char> to_native_row_major(const NpyHeader& header,
                                               std::vector<unsigned char> raw) {
  const std::size_t item = static_cast<std::size_t>(header.dtype.itemsize);
  if (header.dtype.swapped) {
    for (std::size_t at = 0; at + item <= raw.size(); at += item) {
      std::reverse(raw.begin() + static_cast<std::ptrdiff_t>(at),
                   raw.begin() + static_cast<std::ptrdiff_t>(at + item));
    }
  }
  const std::vector<std::int64_t>& shape = header.shape;
  // With fewer than two dimensions both orders coincide, so the bytes go back as they are.
  if (!header.fortran_order || shape.size() < 2) return raw;
  // Element (i0, i1, ...) lies at i0 + n0 (i1 + n1 (...)) in Fortran order.
  std::vector<unsigned char> data(raw.size());
  std::vector<std::int64_t> index(shape.size(), 0);
  // index walks the shape in row-major order beside flat. raw must hold every element of the
  // shape, or an offset could fall past its end.
  for (std::size_t flat = 0; flat * item < raw.size(); ++flat) {
    std::int64_t offset = 0;
    // For shape (2, 3) and index (0, 1) this gives 1 * 2 + 0 = 2, so output element 1 comes from
    // input element 2.
    for (std::size_t d = shape.size(); d-- > 0;) offset = offset * shape[d] + index[d];
    std::memcpy(&data[flat * item], &raw[static_cast<std::size_t>(offset) * item], item);
    // Steps like an odometer: the last index moves fastest and carries to the left when it wraps.
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return data;
}

// Copies through memcpy since p need not be aligned. uint64 has its own branch because
// element_integer would cap it at INT64_MAX; the other integers and bool go through that function.
double element_number(const Dtype& dtype, const unsigned char* p) {
  if (dtype.kind == 'f') {
    if (dtype.itemsize == 2) {
      std::uint16_t h;
      std::memcpy(&h, p, 2);
      return half_to_float(h);
    }
    if (dtype.itemsize == 4) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    double f;
    std::memcpy(&f, p, 8);
    return f;
  }
  if (dtype.kind == 'u' && dtype.itemsize == 8) {
    std::uint64_t u;
    std::memcpy(&u, p, 8);
    return static_cast<double>(u);
  }
  return static_cast<double>(element_integer(dtype, p));
}

std::int64_t element_integer(const Dtype& dtype, const unsigned char* p) {
  const bool is_signed = dtype.kind == 'i';
  switch (dtype.itemsize) {
    case 1:
      return is_signed ? static_cast<std::int8_t>(p[0]) : p[0];
    case 2: {
      std::uint16_t u;
      std::memcpy(&u, p, 2);
      return is_signed ? static_cast<std::int16_t>(u) : u;
    }
    case 4: {
      std::uint32_t u;
      std::memcpy(&u, p, 4);
      // The int64 cast matters: int32 and uint32 arms would share the type uint32, and -1 would
      // come back as 4294967295.
      return is_signed ? static_cast<std::int32_t>(u) : static_cast<std::int64_t>(u);
    }
    default: {
      std::uint64_t u;
      std::memcpy(&u, p, 8);
      if (!is_signed && u > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
      return static_cast<std::int64_t>(u);
    }
  }
}

}  // namespace tavrel::internal
