// A file written through a temporary beside it that replaces it on commit(),
// keeping the mode an existing file had (or the umask's for a new one);
// destroyed without commit(), it leaves the path as it was. A device or FIFO
// is written directly. Failures are std::system_error naming the path given.
#ifndef TAVREL_SRC_OUTPUT_FILE_H_
#define TAVREL_SRC_OUTPUT_FILE_H_

#include <cstdio>
#include <string>

namespace tavrel::internal {

class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const void* data, std::size_t size);
  // Whether it can go back to the start (a regular file can).
  bool seekable() const { return !temporary_.empty(); }
  void rewind();
  void commit();

 private:
  [[noreturn]] void fail() const;
  std::string path_, target_, temporary_;
  std::FILE* file_ = nullptr;
};

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_OUTPUT_FILE_H_
