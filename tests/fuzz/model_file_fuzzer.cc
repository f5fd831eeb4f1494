// libFuzzer target: the C++ model-file reader on fuzzed files. Every input
// must be read or refused with ModelFileError (or the std::system_error of a
// file that cannot be opened): no crash, no read outside an array, no
// allocation beyond what the reader bounds, nothing but those exceptions.
//
// Built with clang: -fsanitize=fuzzer,address,undefined (see the Makefile's
// fuzz targets); seeded with the bundled model files.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "model_file.h"
#include "tavrel/errors.h"

namespace {

// One file, rewritten for every input.
const std::string& input_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/tavrel-model-file-fuzzer-" +
           std::to_string(::getpid()) + ".npz";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::FILE* file = std::fopen(input_path().c_str(), "wb");
    if (!file) std::abort();
    if (std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
  }
  try {
    const tavrel::internal::ModelData model = tavrel::internal::read_model_file(input_path());
    // What a read file promises: the sizes its arrays were checked against.
    const int h = model.metadata.hidden_size;
    if (model.recurrent.weights.size() != static_cast<std::size_t>(3 * h) * h ||
        model.embed.values.size() != static_cast<std::size_t>(256) * 3 * h) {
      std::abort();
    }
  } catch (const tavrel::ModelFileError&) {
  }
  return 0;
}
