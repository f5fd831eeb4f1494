// The library's exceptions. Every failure a caller or a file can cause is
// one of these or a standard exception: std::system_error for a file that
// cannot be opened ("path: No such file or directory"), NotARegularFile for
// one that is not a regular file, std::invalid_argument
// for an argument out of range, std::bad_alloc. A failed call changes nothing.
#ifndef TAVREL_ERRORS_H_
#define TAVREL_ERRORS_H_

#include <stdexcept>

#include "tavrel/export.h"

namespace tavrel {

// A model file that cannot make a model; the message starts with its path.
class TAVREL_API ModelFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Audio that cannot be read or turned into features.
class TAVREL_API AudioError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A feature file (.npy) that cannot be vocoded with the model; the message
// starts with its path.
class TAVREL_API FeatureFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An input that is a directory, a device, a FIFO or a socket: only regular
// files are read ("path: is a FIFO, not a regular file").
class TAVREL_API NotARegularFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// This processor lacks AVX2 or FMA, which the engine is built for.
class TAVREL_API UnsupportedProcessor : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavrel

#endif  // TAVREL_ERRORS_H_
