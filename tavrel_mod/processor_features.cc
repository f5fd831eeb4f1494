// Built without AVX (and kept to C library calls, no inline templates that an
// AVX2 build of another file could supply), so that it runs on any x86-64.
#include "tavrel_mod/processor_features.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tavrel {
namespace {

// Whether the comma-separated `list` holds `name`.
bool names(const char* list, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const char* p = list; *p != '\0';) {
    const char* end = std::strchr(p, ',');
    const std::size_t item = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (item == length && std::strncmp(p, name, length) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace

ProcessorFeatures processor_features() {
  __builtin_cpu_init();
  ProcessorFeatures features;
  features.avx2 = __builtin_cpu_supports("avx2");
  features.fma = __builtin_cpu_supports("fma");
  if (const char* hidden = std::getenv("TAVREL_HIDE_PROCESSOR_FEATURES")) {
    if (names(hidden, "avx2")) features.avx2 = false;
    if (names(hidden, "fma")) features.fma = false;
  }
  return features;
}

bool processor_supported(const ProcessorFeatures& features, char* message,
                         std::size_t size) {
  if (size > 0) message[0] = '\0';
  if (features.avx2 && features.fma) return true;
  const char* missing = !features.avx2 && !features.fma ? "AVX2 and no FMA"
                        : !features.avx2                ? "AVX2"
                                                        : "FMA";
  if (size > 0) {
    std::snprintf(message, size,
                  "tavrel needs a processor with AVX2 and FMA; this one has no %s",
                  missing);
  }
  return false;
}

void require_processor_features() {
  char message[128];
  if (!processor_supported(processor_features(), message, sizeof message)) {
    throw std::runtime_error(message);
  }
}

}  // namespace tavrel
