// Preloaded into the logreport binary by the end-to-end tests (LD_PRELOAD):
// getrandom fails as it does where the kernel lacks the call (ENOSYS), and
// with LOGREPORT_SHIM_NO_URANDOM set in the environment, opening
// /dev/urandom fails too (ENOENT). Every other open passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  errno = ENOSYS;
  return -1;
}

// True, with errno set as a missing file sets it, for the path the shim
// hides.
static int refused(const char* path) {
  if (getenv("LOGREPORT_SHIM_NO_URANDOM") == NULL || strcmp(path, "/dev/urandom") != 0) return 0;
  errno = ENOENT;
  return 1;
}

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);

// The mode argument exists only with O_CREAT or O_TMPFILE.
#define MODE_ARGUMENT(flags, mode)                 \
  do {                                             \
    if ((flags) & (O_CREAT | O_TMPFILE)) {         \
      va_list arguments;                           \
      va_start(arguments, flags);                  \
      (mode) = va_arg(arguments, mode_t);          \
      va_end(arguments);                           \
    }                                              \
  } while (0)

#define DEFINE_OPEN(name)                                                      \
  int name(const char* path, int flags, ...) {                                 \
    mode_t mode = 0;                                                           \
    MODE_ARGUMENT(flags, mode);                                                \
    if (refused(path)) return -1;                                              \
    return ((open_function)dlsym(RTLD_NEXT, #name))(path, flags, mode);        \
  }

#define DEFINE_OPENAT(name)                                                    \
  int name(int dir, const char* path, int flags, ...) {                        \
    mode_t mode = 0;                                                           \
    MODE_ARGUMENT(flags, mode);                                                \
    if (refused(path)) return -1;                                              \
    return ((openat_function)dlsym(RTLD_NEXT, #name))(dir, path, flags, mode); \
  }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)
