// Preloaded into the logreport binary by the end-to-end tests (LD_PRELOAD):
// each pthread_create appends one byte to the file that
// LOGREPORT_SHIM_THREAD_LOG names, then starts the thread as it would.
// std::thread and the program's own threads all start through it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*create_function)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  const char* path = getenv("LOGREPORT_SHIM_THREAD_LOG");
  if (path != NULL) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (write(fd, "+", 1) != 1) abort();
      close(fd);
    }
  }
  const create_function next = (create_function)dlsym(RTLD_NEXT, "pthread_create");
  return next(thread, attributes, start, argument);
}
