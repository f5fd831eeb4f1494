/*
 * Writes either straight to an existing path that is not a regular file or to a temporary that
 * commit() renames over the target. An empty temporary_ marks the direct case for seekable(),
 * commit() and the destructor. The order is construction, writes and rewinds, then one commit(),
 * after which the stream is gone.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tavrel::internal {

OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path.empty()) {
    errno = ENOENT;
    fail();
  }
  struct stat info;
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode)) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) fail();
    return;
  }
  if (path.back() == '/') {
    errno = EISDIR;
    fail();
  }
  // A symlink keeps pointing at the new file.
  char* real = ::realpath(path.c_str(), nullptr);
  target_ = real ? real : path;
  std::free(real);
  const std::size_t slash = target_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target_.substr(0, slash);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string name = dir + "/." + base + ".XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail();
  temporary_ = name;
  mode_t mode;
  if (exists) {
    mode = info.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_ || ::fchmod(fd, mode) != 0) {
    // Saved because the cleanup calls may change errno. The cleanup is done here because a
    // throwing constructor never reaches the destructor.
    const int error = errno;
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    } else {
      ::close(fd);
    }
    ::unlink(temporary_.c_str());
    temporary_.clear();
    errno = error;
    fail();
  }
}

OutputFile::~OutputFile() {
  if (file_) std::fclose(file_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void OutputFile::fail() const { throw std::system_error(errno, std::generic_category(), path_); }

void OutputFile::write(const void* data, std::size_t size) {
  if (size == 0) return;  // data may be null then, which fwrite does not take
  if (std::fwrite(data, 1, size, file_) != size) fail();
}

void OutputFile::rewind() {
  if (std::fseek(file_, 0, SEEK_SET) != 0) fail();
}

void OutputFile::commit() {
  // fclose flushes the buffer, so a late write error shows before the rename can replace the
  // target. file_ is cleared first so the destructor does not close it again, and a failed rename
  // leaves temporary_ set for it to remove.
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0) fail();
  if (!temporary_.empty()) {
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) fail();
    temporary_.clear();
  }
}

}  // namespace tavrel::internal
