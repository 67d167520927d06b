// Preloaded into the logreport binary by the end-to-end tests (LD_PRELOAD):
// sched_getaffinity answers as LOGREPORT_SHIM_AFFINITY says, without asking
// the kernel:
//
//   fail   the call fails (EINVAL), after filling the mask with ones, so a
//          caller that reads the mask anyway counts every processor it holds
//   empty  the call succeeds with no processor in the mask
//   two    the call succeeds with processors 0 and 5 in the mask
//
// Unset, or any other value, the call fails with ENOSYS.
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t* mask) {
  (void)pid;
  const char* how = getenv("LOGREPORT_SHIM_AFFINITY");
  if (how != NULL && strcmp(how, "empty") == 0) {
    CPU_ZERO_S(size, mask);
    return 0;
  }
  if (how != NULL && strcmp(how, "two") == 0) {
    CPU_ZERO_S(size, mask);
    CPU_SET_S(0, size, mask);
    CPU_SET_S(5, size, mask);
    return 0;
  }
  memset(mask, 0xff, size);
  errno = how != NULL && strcmp(how, "fail") == 0 ? EINVAL : ENOSYS;
  return -1;
}
