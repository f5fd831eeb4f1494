#include "tavrel_mod/usable_cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tavrel {

int UsableCores() {
  // The kernel refuses a mask smaller than its own (EINVAL): machines with
  // more than 1024 processors need a larger one.
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (mask == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const int got = sched_getaffinity(0, size, mask);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (got == 0) return std::max(1, count);
    if (error != EINVAL) break;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace tavrel
