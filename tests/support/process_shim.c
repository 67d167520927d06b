// Preloaded into the logreport binary by the end-to-end tests (LD_PRELOAD)
// to count its threads, or to make its child processes fail as the system
// can make them fail (a refused thread or fork is the test platform's, in
// process: tests/support/test_platform.h):
//
//   LOGREPORT_SHIM_THREAD_LOG=PATH  each pthread_create appends one byte to
//                              PATH (every thread of the program starts
//                              through it)
//   LOGREPORT_SHIM_CHILD=kill  a child made by fork is killed (SIGKILL) at
//                              once, as the OOM killer would
//   LOGREPORT_SHIM_CHILD=hang  a child made by fork waits forever, until it
//                              is killed
//
// Unset, each call passes through unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef pid_t (*fork_function)(void);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  static create_function real;
  if (real == NULL) real = (create_function)dlsym(RTLD_NEXT, "pthread_create");
  const char* log = getenv("LOGREPORT_SHIM_THREAD_LOG");
  if (log != NULL) {
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, "+", 1) != 1) abort();
      close(fd);
    }
  }
  return real(thread, attributes, start, argument);
}

pid_t fork(void) {
  static fork_function real;
  if (real == NULL) real = (fork_function)dlsym(RTLD_NEXT, "fork");
  const pid_t child = real();
  if (child != 0) return child;
  const char* what = getenv("LOGREPORT_SHIM_CHILD");
  if (what != NULL && strcmp(what, "kill") == 0) raise(SIGKILL);
  if (what != NULL && strcmp(what, "hang") == 0) {
    for (;;) pause();
  }
  return child;
}
