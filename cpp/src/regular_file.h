// Inputs are read only when they are regular files: a device would be read
// without end and a FIFO would block until a writer comes, so either is
// refused before a byte is read (as the Python package's open_regular).
#ifndef TAVREL_SRC_REGULAR_FILE_H_
#define TAVREL_SRC_REGULAR_FILE_H_

#include <string>

namespace tavrel::internal {

// Throws std::system_error for a missing or unreadable file and
// NotARegularFile ("path: is a directory, not a regular file") for anything
// but a regular file (links are followed).
void require_regular_file(const std::string& path);

}  // namespace tavrel::internal

#endif  // TAVREL_SRC_REGULAR_FILE_H_
