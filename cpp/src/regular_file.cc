/*
 * Opens the path, asks the descriptor for its file type and closes it again, so a caller gets a
 * plain return or an exception and no open descriptor.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tavrel/errors.h"

namespace tavrel::internal {

void require_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO with no writer returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct stat info;
  const int got = ::fstat(fd, &info);
  // Saved now because close may overwrite errno before the fstat result is tested.
  const int error = errno;
  ::close(fd);
  if (got != 0) throw std::system_error(error, std::generic_category(), path);
  // open followed any symbolic link, so info describes the link's target.
  if (S_ISREG(info.st_mode)) return;
  const char* kind = S_ISDIR(info.st_mode)                             ? "a directory"
                     : S_ISFIFO(info.st_mode)                          ? "a FIFO"
                     : S_ISSOCK(info.st_mode)                          ? "a socket"
                     : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                                       : nullptr;
  // A type outside the list leaves kind null, and the message then names no type.
  throw NotARegularFile(path + ": " +
                        (kind ? std::string("is ") + kind + ", not a regular file"
                              : std::string("not a regular file")));
}

}  // namespace tavrel::internal
