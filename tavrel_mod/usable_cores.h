// How many processors the calling thread may run on.
#ifndef TAVREL_MOD_USABLE_CORES_H_
#define TAVREL_MOD_USABLE_CORES_H_

namespace tavrel {

// The processors in the calling thread's affinity mask (sched_getaffinity),
// which taskset, cgroup cpusets and os.sched_setaffinity narrow; at least 1.
// Read anew at every call. Where the mask cannot be read, the processors
// the machine has online.
int UsableCores();

}  // namespace tavrel

#endif  // TAVREL_MOD_USABLE_CORES_H_
