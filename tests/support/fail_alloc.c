/* An LD_PRELOAD shim that makes exactly one allocation of a run fail, or
 * every one from it on, for the out-of-memory torture test
 * (tests/harness/torture.py).
 *
 * It counts every call of malloc, calloc, realloc, reallocarray,
 * aligned_alloc, posix_memalign, memalign, valloc and pvalloc made after the
 * shim's own constructor (so not the dynamic loader's work before it), from
 * any thread, and makes the N-th fail as the C library does when memory runs
 * out: a null pointer (or ENOMEM from posix_memalign) with errno ENOMEM. The
 * program's operator new comes here too: it calls malloc and aligned_alloc.
 *
 *   FAIL_ALLOC_N=N          fail the N-th allocation (1 is the first); unset
 *                           or 0: fail none, just count
 *   FAIL_ALLOC_ALL_LATER=1  fail every allocation after the N-th too: memory
 *                           runs out for good
 *   FAIL_ALLOC_COUNT=FILE   keep the counter in FILE (8 bytes, shared
 *                           mapping), so the count survives _exit and abort
 *   FAIL_ALLOC_TRACE=FILE   write the object (program or library) that made
 *                           the failed call and a backtrace of it to FILE,
 *                           and append a backtrace of the place of an abort
 *                           or a crash (SIGABRT, SIGSEGV, SIGBUS)
 *
 * Calls made by the shim itself pass through uncounted and never fail. The
 * backtraces come from libgcc's unwinder, not from the C library's
 * backtrace(), which would load the unwinder for the C library ahead of
 * time and so hide a failure to load it when an exception is thrown.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unwind.h>

/* glibc's own allocator under its public entry points. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static _Atomic uint64_t local_counter;
static _Atomic uint64_t* counter = &local_counter;
static uint64_t fail_at;
static int fail_later;
static const char* trace_path;
static atomic_bool armed;
static __thread int inside_shim __attribute__((tls_model("initial-exec")));

static uint64_t parse_number(const char* text) {
  uint64_t value = 0;
  if (text == NULL) return 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (uint64_t)(*text - '0');
  return value;
}

static void on_abort(int signal_number);

__attribute__((constructor)) static void fail_alloc_init(void) {
  fail_at = parse_number(getenv("FAIL_ALLOC_N"));
  fail_later = parse_number(getenv("FAIL_ALLOC_ALL_LATER")) != 0;
  trace_path = getenv("FAIL_ALLOC_TRACE");
  const char* count_path = getenv("FAIL_ALLOC_COUNT");
  if (count_path != NULL && *count_path != '\0') {
    int fd = open(count_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, sizeof(uint64_t)) == 0) {
        void* shared = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared != MAP_FAILED) counter = shared;
      }
      close(fd);
    }
  }
  if (trace_path != NULL && *trace_path != '\0') {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_abort;
    /* A crash may come from a stack overflow: the handler runs on a stack
     * of its own (the main thread's). */
    static char handler_stack[1 << 16];
    stack_t alternate = {.ss_sp = handler_stack, .ss_size = sizeof handler_stack, .ss_flags = 0};
    sigaltstack(&alternate, NULL);
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, NULL);
    sigaction(SIGSEGV, &action, NULL);
    sigaction(SIGBUS, &action, NULL);
  }
  atomic_store(&armed, 1);
}

struct Frames {
  void* pc[64];
  int depth;
};

static _Unwind_Reason_Code add_frame(struct _Unwind_Context* context, void* data) {
  struct Frames* frames = data;
  if (frames->depth == 64) return _URC_END_OF_STACK;
  frames->pc[frames->depth++] = (void*)_Unwind_GetIP(context);
  return _URC_NO_REASON;
}

static void write_frames(int fd) {
  struct Frames frames;
  frames.depth = 0;
  _Unwind_Backtrace(add_frame, &frames);
  backtrace_symbols_fd(frames.pc, frames.depth, fd);
}

static void on_abort(int signal_number) {
  int fd = open(trace_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    static const char kHead[] = "abort here:\n";
    ssize_t ignored = write(fd, kHead, sizeof kHead - 1);
    (void)ignored;
    inside_shim = 1;
    write_frames(fd);
    close(fd);
  }
  /* The default action again (SA_RESETHAND): an abort raises it anew, a
   * crash meets it when the faulting instruction runs again. */
  if (signal_number == SIGABRT) raise(signal_number);
}

static void write_text(int fd, const char* text) {
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

/* The failed call's own caller, not the frames above it, tells whose code
 * met the failure: "caller: PATH" of the object that holds the return
 * address (the program's path, or a library's). */
static void write_caller(int fd, void* caller) {
  Dl_info info;
  write_text(fd, "caller: ");
  write_text(fd, dladdr(caller, &info) != 0 && info.dli_fname != NULL ? info.dli_fname : "?");
  write_text(fd, "\n");
}

static void write_trace(uint64_t number, void* caller) {
  if (trace_path == NULL || *trace_path == '\0') return;
  int fd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  write_caller(fd, caller);
  char head[64];
  int length = 0;
  char digits[24];
  int count = 0;
  do {
    digits[count++] = (char)('0' + number % 10);
    number /= 10;
  } while (number != 0);
  memcpy(head, "allocation ", 11);
  length = 11;
  while (count > 0) head[length++] = digits[--count];
  memcpy(head + length, " failed here:\n", 14);
  length += 14;
  ssize_t ignored = write(fd, head, (size_t)length);
  (void)ignored;
  write_frames(fd);
  close(fd);
}

/* True when this call, made from the return address caller, is the one to
 * fail. */
static int should_fail(void* caller) {
  if (inside_shim || !atomic_load_explicit(&armed, memory_order_relaxed)) return 0;
  uint64_t number = atomic_fetch_add(counter, 1) + 1;
  if (fail_at == 0 || number < fail_at || (number > fail_at && !fail_later)) return 0;
  if (number == fail_at) {
    inside_shim = 1;
    write_trace(number, caller);
    inside_shim = 0;
  }
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_realloc(pointer, size);
}

void* reallocarray(void* pointer, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return NULL;
  }
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_realloc(pointer, count * size);
}

void* memalign(size_t alignment, size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (should_fail(__builtin_return_address(0))) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *result = pointer;
  return 0;
}

void* valloc(size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void* pvalloc(size_t size) {
  if (should_fail(__builtin_return_address(0))) return NULL;
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return __libc_memalign(page, (size + page - 1) & ~(page - 1));
}
