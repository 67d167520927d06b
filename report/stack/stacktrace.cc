// Call stacks through GCC's libbacktrace, and the mapping of their levels
// onto frame records.
#include "report/stack/stacktrace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <utility>

// libbacktrace reads the debug info of every loaded object on its first
// lookup: through libcurl's dependencies (TLS, Kerberos, LDAP, ...) and the
// C library's separate debug file that is some 100 ms and tens of MiB, while
// only the program's own levels need a file and a line. Every executable that
// links this library is linked with --wrap=dl_iterate_phdr, so the calls of
// libbacktrace (a static library in the same link) come here; while this
// thread is inside a lookup of ours they see the main program alone, which
// the loader always lists first. Every other call, and every call from a
// shared object (the unwinder in libgcc_s, the sanitizer runtimes' module
// lists), reaches the real function unchanged.
namespace {
thread_local bool main_program_only = false;

struct FirstOnly {
  int (*callback)(dl_phdr_info*, std::size_t, void*);
  void* data;
};

int first_only(dl_phdr_info* info, std::size_t size, void* data) {
  auto* first = static_cast<FirstOnly*>(data);
  first->callback(info, size, first->data);
  return 1;  // stop after the main program
}
}  // namespace

extern "C" int __real_dl_iterate_phdr(int (*)(dl_phdr_info*, std::size_t, void*), void*);

extern "C" int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*), void* data) {
  if (!main_program_only) return __real_dl_iterate_phdr(callback, data);
  FirstOnly first{callback, data};
  __real_dl_iterate_phdr(first_only, &first);
  return 0;
}

// libbacktrace's allocator, replaced by the malloc one it ships for systems
// without mmap (its alloc.c), with the same contract. Its own (mmap.c) maps
// fresh pages for every small block and keeps them on a free list that each
// free walks: reading one unit's function info then costs tens of
// milliseconds in page faults and list walks. The mmap allocator is only
// needed when symbolising inside a signal handler, which this client never
// does. Defined here, these come before libbacktrace.a in every link, so
// its mmap.o is never pulled in.
//
// libbacktrace loses a few small blocks for good (some of a line table's
// header); LeakSanitizer never saw them in mapped pages and is told to
// ignore its blocks here too, so sanitizer runs report our leaks alone.
// It looks at the address alone, never at the bytes there.
#if __has_attribute(access)
extern "C" void __lsan_ignore_object(const void*) __attribute__((weak, access(none, 1)));
#else
extern "C" void __lsan_ignore_object(const void*) __attribute__((weak));
#endif

namespace {
void keep_from_leak_checks(const void* block) {
  if (__lsan_ignore_object != nullptr) __lsan_ignore_object(block);
}
}  // namespace

extern "C" {
struct backtrace_vector {
  void* base;
  std::size_t size;
  std::size_t alloc;
};

void* backtrace_alloc(backtrace_state*, std::size_t size, backtrace_error_callback error_callback, void* data) {
  void* block = std::malloc(size);
  if (block == nullptr && error_callback != nullptr) error_callback(data, "malloc", errno);
  if (block != nullptr) keep_from_leak_checks(block);
  return block;
}

void backtrace_free(backtrace_state*, void* block, std::size_t, backtrace_error_callback, void*) {
  std::free(block);
}

void* backtrace_vector_grow(backtrace_state*, std::size_t size, backtrace_error_callback error_callback,
                            void* data, backtrace_vector* vec) {
  if (size > vec->alloc) {
    std::size_t capacity = vec->size == 0 ? 32 * size : 2 * vec->size;
    if (capacity < vec->size + size) capacity = vec->size + size;
    void* base = std::realloc(vec->base, capacity);
    if (base == nullptr) {
      if (error_callback != nullptr) error_callback(data, "realloc", errno);
      return nullptr;
    }
    keep_from_leak_checks(base);
    vec->base = base;
    vec->alloc = capacity - vec->size;
  }
  void* added = static_cast<char*>(vec->base) + vec->size;
  vec->size += size;
  vec->alloc -= size;
  return added;
}

int backtrace_vector_release(backtrace_state*, backtrace_vector* vec, backtrace_error_callback error_callback,
                             void* data) {
  vec->alloc = 0;
  if (vec->size == 0) {
    std::free(vec->base);
    vec->base = nullptr;
    return 1;
  }
  void* base = std::realloc(vec->base, vec->size);
  if (base == nullptr) {
    if (error_callback != nullptr) error_callback(data, "realloc", errno);
    return 0;
  }
  keep_from_leak_checks(base);
  vec->base = base;
  return 1;
}

// realloc may move the block, so the finished part cannot stay inside a
// vector that grows on: the caller gets the whole block and the vector
// starts empty.
void* backtrace_vector_finish(backtrace_state* state, backtrace_vector* vec,
                              backtrace_error_callback error_callback, void* data) {
  if (backtrace_vector_release(state, vec, error_callback, data) == 0) return nullptr;
  void* finished = vec->base;
  vec->base = nullptr;
  vec->size = 0;
  vec->alloc = 0;
  return finished;
}

// libbacktrace's sort (its sort.c) is a plain quicksort, slow on the
// program's symbol table once the C++ library is linked in statically: it
// took 12-17% of an empty-log run's samples, the C library's merge sort 5%.
// Same contract; defined here, sort.o is never pulled from libbacktrace.a.
void backtrace_qsort(void* base, std::size_t count, std::size_t size, int (*compare)(const void*, const void*)) {
  std::qsort(base, count, size, compare);
}
}  // extern "C"

namespace report {
namespace {

void ignore_backtrace_error(void*, const char*, int) {}

// One state for the process, made on first use and never freed: libbacktrace
// offers no way to free it, and it caches the parsed debug info.
backtrace_state* shared_backtrace_state() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, ignore_backtrace_error, nullptr);
  return state;
}

std::string demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// The index just past the bracket group that opens at `open`, counting
// (), <>, [] and {} alike; the end of the text when it never closes.
std::size_t skip_group(std::string_view name, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < name.size(); ++i) {
    switch (name[i]) {
      case '(': case '<': case '[': case '{': ++depth; break;
      case ')': case '>': case ']': case '}':
        if (--depth == 0) return i + 1;
        break;
      default: break;
    }
  }
  return name.size();
}

bool is_identifier_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The length of the operator name that starts at `at` ("operator()",
// "operator<<", "operator new", "operator std::string"), or 0 when the
// text there is no operator name.
std::size_t operator_length(std::string_view name, std::size_t at) {
  constexpr std::string_view kOperator = "operator";
  if (name.substr(at, kOperator.size()) != kOperator) return 0;
  std::size_t i = at + kOperator.size();
  if (i < name.size() && is_identifier_char(name[i])) return 0;  // "operator_x"
  std::string_view rest = name.substr(i);
  if (rest.starts_with("()") || rest.starts_with("[]")) return i + 2 - at;
  if (rest.starts_with(' ')) {  // new, delete, or a conversion
    std::size_t j = i + 1;
    while (j < name.size() && name[j] != '(') j = name[j] == '<' ? skip_group(name, j) : j + 1;
    return j - at;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,";
  std::size_t j = i;
  while (j < name.size() && j - i < 3 && kSymbols.find(name[j]) != std::string_view::npos) ++j;
  return j - at;
}

// The scopes of a demangled name, outermost first, without the return type,
// template arguments, ABI tags, parameter lists and qualifiers:
//   "void a::b<int>::c(int) const" -> {"a", "b", "c"}
//   "a::f()::{lambda(int)#1}::operator()(int) const"
//     -> {"a", "f", "{lambda(int)#1}", "operator()"}
std::vector<std::string> scope_components(std::string_view name) {
  std::vector<std::string> parts;
  std::string current;
  std::size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (current.empty()) {
      if (std::size_t length = operator_length(name, i); length > 0) {
        current.assign(name.substr(i, length));
        i += length;
        continue;
      }
      if (c == '(' || c == '{') {  // "(anonymous namespace)", "{lambda()#1}"
        const std::size_t end = skip_group(name, i);
        current.assign(name.substr(i, end - i));
        i = end;
        continue;
      }
    }
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(std::move(current));
      current.clear();
      i += 2;
      continue;
    }
    if (c == ' ') {  // the end of a return type: what came before is not the name
      parts.clear();
      current.clear();
      ++i;
      continue;
    }
    if (c == '(') {  // a parameter list; a local scope when "::" follows
      i = skip_group(name, i);
      if (name.substr(i, 2) == "::") continue;
      break;
    }
    if (c == '<' || c == '[') {  // template arguments, "[abi:cxx11]"
      i = skip_group(name, i);
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Names the tool chain reserves for itself: "__x" and "_X".
bool is_reserved_name(std::string_view name) {
  return name.size() >= 2 && name[0] == '_' &&
         (name[1] == '_' || std::isupper(static_cast<unsigned char>(name[1])));
}

std::string join_scopes(const std::vector<std::string>& parts, std::size_t count) {
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += "::";
    joined += parts[i];
  }
  return joined;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Shared objects of the C and C++ runtimes; none of their levels is ours.
bool is_runtime_object(std::string_view object) {
  constexpr std::array<std::string_view, 6> kPrefixes = {
      "libc.so", "ld-linux", "libstdc++.so", "libgcc_s.so", "libm.so", "libpthread.so"};
  const std::string_view base = base_name(object);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return base.starts_with(p); });
}

// Process and thread start-up that may live in the program itself (crt1.o)
// or in a C library without symbols of its own.
bool is_startup_name(std::string_view name) {
  constexpr std::array<std::string_view, 6> kNames = {
      "_start", "__libc_start_main", "__libc_start_call_main", "start_thread", "clone", "clone3"};
  return std::ranges::find(kNames, name) != kNames.end();
}

bool is_test_module(std::string_view module) { return module.ends_with("_test"); }

// The directory of the client's own sources, as the build named them. An
// inlined function of internal linkage is known only by its bare name, so
// its file is what tells that it is ours.
std::string_view client_source_directory() {
  // This file is <client>/stack/stacktrace.cc.
  constexpr std::string_view kThisFile = __FILE__;
  const std::size_t slash = kThisFile.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  const std::size_t parent = kThisFile.rfind('/', slash - 1);
  return parent == std::string_view::npos ? std::string_view() : kThisFile.substr(0, parent + 1);
}

// A file of the C++ library's headers, such as <root>/c++/12/bits/invoke.h.
bool is_cxx_library_header(std::string_view file, std::string_view root) {
  return !root.empty() && file.starts_with(root) && file.substr(root.size()).starts_with("/c++/");
}

bool is_dropped(const CallLevel& level, const std::vector<std::string>& scopes, std::string_view root) {
  if (is_runtime_object(level.object) || is_startup_name(level.name)) return true;
  if (const std::string_view own = client_source_directory();
      own.starts_with('/') && level.file.starts_with(own)) {
    return true;
  }
  // Inlined levels carry only their bare name ("_M_invoke", "__invoke_impl"):
  // those of the C++ library are known by their file.
  if (scopes.size() < 2) return is_cxx_library_header(level.file, root);
  const std::string& top = scopes.front();
  if (top == "std" || top == "__gnu_cxx" || top == "__cxxabiv1" || top == "testing") return true;
  return top == "report" && !is_test_module(join_scopes(scopes, scopes.size() - 1));
}

bool is_absolute_path(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  return path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The callbacks below run inside libbacktrace's C frames, which no
// exception may cross: one that cannot have its memory stops the lookup and
// says so, and the caller throws once libbacktrace has returned.

struct ResolveState {
  std::vector<CallLevel>* levels;
  bool resolved = false;
  bool truncated = false;
  bool failed = false;
};

int on_level(void* data, std::uintptr_t, const char* file, int line, const char* function) noexcept {
  auto* state = static_cast<ResolveState*>(data);
  if (state->levels->size() >= kMaxStackLevels) {
    state->truncated = true;
    return 1;
  }
  if (function == nullptr && file == nullptr) return 0;  // no debug info for this pc
  state->resolved = true;
  try {
    state->levels->push_back({.name = demangle(function),
                              .file = file != nullptr ? file : "",
                              .line = line,
                              .object = {}});
  } catch (const std::exception&) {
    state->failed = true;
    return 1;
  }
  return 0;
}

struct SymbolLookup {
  std::string name;
  bool failed = false;
};

void on_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) noexcept {
  if (symbol == nullptr) return;
  auto* lookup = static_cast<SymbolLookup*>(data);
  try {
    lookup->name = demangle(symbol);
  } catch (const std::exception&) {
    lookup->failed = true;
  }
}

// Where the code at pc lives, as the loader knows it.
struct CodeObject {
  std::string path;    // the program or shared object; empty when unknown
  std::string symbol;  // the nearest exported symbol, demangled; may be empty
  bool main_program = false;
};

CodeObject object_of(std::uintptr_t pc) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return {};
  }
  return {.path = info.dli_fname != nullptr ? info.dli_fname : "",
          .symbol = demangle(info.dli_sname),
          // The loader names every object but the main program.
          .main_program = map != nullptr && map->l_name != nullptr && map->l_name[0] == '\0'};
}

// A function of the client itself, whose level frame_from_level drops.
bool is_client_function(std::string_view name) {
  const std::vector<std::string> scopes = scope_components(name);
  return scopes.size() >= 2 && scopes.front() == "report" &&
         !is_test_module(join_scopes(scopes, scopes.size() - 1));
}

// Sets main_program_only for the lifetime of a lookup.
class MainProgramOnly {
 public:
  MainProgramOnly() { main_program_only = true; }
  ~MainProgramOnly() { main_program_only = false; }
  MainProgramOnly(const MainProgramOnly&) = delete;
  MainProgramOnly& operator=(const MainProgramOnly&) = delete;
};

// Within the capacity reserved for kMaxStackLevels: never allocates.
int on_address(void* data, std::uintptr_t pc) noexcept {
  auto* addresses = static_cast<std::vector<std::uintptr_t>*>(data);
  // The unwinder ends below _start with a return address of 0, which the
  // one-byte step back turns into the highest address: no code is there.
  if (pc == 0 || pc == UINTPTR_MAX) return 0;
  addresses->push_back(pc);
  return addresses->size() >= kMaxStackLevels ? 1 : 0;
}

// Go's path.Clean for a non-empty path: the shortest equivalent path by
// purely lexical processing.
std::string clean_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::string out;
  std::size_t dotdot = 0;  // where out can no longer be backtracked
  if (rooted) {
    out = "/";
    dotdot = 1;
  }
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

std::string clean_toolchain_root(std::string_view value) {
  if (value.empty()) return {};
  std::string cleaned = clean_path(value);
  std::ranges::replace(cleaned, '\\', '/');
  return cleaned;
}

std::string_view toolchain_root() {
  static const std::string root = [] {
    const char* value = std::getenv("LOGREPORT_TOOLCHAIN_ROOT");
    return clean_toolchain_root(value != nullptr && *value != '\0'
                                    ? std::string_view(value)
                                    : std::string_view(LOGREPORT_TOOLCHAIN_ROOT_DEFAULT));
  }();
  return root;
}

QualifiedName split_qualified_name(std::string_view name) {
  if (name.empty() || is_reserved_name(name)) return {};
  std::vector<std::string> scopes = scope_components(name);
  if (scopes.size() == 1 && scopes.front() == "main") return {"main", "main"};
  if (scopes.size() < 2) return {};
  QualifiedName split;
  split.function = std::move(scopes.back());
  split.module = join_scopes(scopes, scopes.size() - 1);
  return split;
}

std::optional<Frame> frame_from_level(const CallLevel& level, std::string_view root) {
  if (is_dropped(level, scope_components(level.name), root)) return std::nullopt;
  QualifiedName split = split_qualified_name(level.name);
  Frame frame;
  frame.function = std::move(split.function);
  frame.module = std::move(split.module);
  frame.lineno = level.line;
  if (level.file.empty()) {
    frame.filename = "unknown";
  } else if (is_absolute_path(level.file)) {
    frame.abs_path = level.file;
  } else {
    frame.filename = level.file;
  }
  frame.in_app = !(frame.abs_path.starts_with(root) || contains(frame.module, "vendor") ||
                   contains(frame.module, "third_party"));
  return frame;
}

std::vector<std::uintptr_t> record_current_addresses() {
  std::vector<std::uintptr_t> addresses;
  backtrace_state* state = shared_backtrace_state();
  if (state == nullptr) return addresses;
  addresses.reserve(kMaxStackLevels);
  backtrace_simple(state, /*skip=*/0, on_address, ignore_backtrace_error, &addresses);
  return addresses;
}

namespace {
// Appends the levels of a pc in the main program.
void resolve_program_pc(backtrace_state* state, std::uintptr_t pc, std::vector<CallLevel>& levels) {
  const MainProgramOnly scope;
  // The debug info names a function of internal linkage (an anonymous
  // namespace, a lambda, a member of a local class) without its scopes;
  // the symbol table names the physical function in full.
  SymbolLookup lookup;
  backtrace_syminfo(state, pc, on_symbol, ignore_backtrace_error, &lookup);
  if (lookup.failed) throw std::bad_alloc();
  std::string symbol = std::move(lookup.name);
  if (is_client_function(symbol)) {
    // The client's own code is dropped whole, with all it inlined (its own
    // and the standard library's code: it takes no caller's code as a
    // template argument), so its file, line and inlined levels are not
    // looked up: reading a unit's function info is most of a lookup's cost.
    levels.push_back({.name = std::move(symbol), .file = {}, .line = 0, .object = {}});
    return;
  }
  ResolveState resolve{.levels = &levels};
  // Reports the innermost inlined call first, the physical function last.
  backtrace_pcinfo(state, pc, on_level, ignore_backtrace_error, &resolve);
  if (resolve.failed) throw std::bad_alloc();
  if (!resolve.resolved) levels.emplace_back();
  // Inlined levels have no symbol and keep the bare name.
  if (!resolve.truncated && !symbol.empty()) levels.back().name = std::move(symbol);
}
}  // namespace

std::vector<CallLevel> resolve_addresses(std::span<const std::uintptr_t> addresses) {
  std::vector<CallLevel> levels;
  backtrace_state* state = shared_backtrace_state();
  if (state == nullptr) return levels;
  for (std::uintptr_t pc : addresses) {
    if (levels.size() >= kMaxStackLevels) break;
    const std::size_t first = levels.size();
    CodeObject object = object_of(pc);
    if (!object.main_program) {
      // A shared object: the C and C++ runtimes, whose levels are dropped,
      // or a library whose exported symbol is all the name there is.
      levels.push_back({.name = std::move(object.symbol), .file = {}, .line = 0, .object = {}});
    } else {
      resolve_program_pc(state, pc, levels);
    }
    for (std::size_t i = first; i < levels.size(); ++i) levels[i].object = object.path;
  }
  return levels;
}

std::vector<Frame> frames_from_addresses(std::span<const std::uintptr_t> addresses) {
  const std::vector<CallLevel> levels = resolve_addresses(addresses);
  const std::string_view root = toolchain_root();
  std::vector<Frame> frames;
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    if (std::optional<Frame> frame = frame_from_level(*level, root)) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::optional<Stacktrace> record_current_stack() {
  const std::vector<std::uintptr_t> addresses = record_current_addresses();
  if (addresses.empty()) return std::nullopt;
  return Stacktrace{.frames = frames_from_addresses(addresses), .frames_omitted = {}};
}

void exceptions_from_error(Event& event, const Error* error, int max_depth) {
  std::vector<Exception> records;
  for (int depth = 0; error != nullptr && depth < max_depth; ++depth, error = error->cause()) {
    Exception record;
    record.type = error->type_name();
    record.value = error->text();
    if (!error->stack().empty()) {
      record.stacktrace = Stacktrace{.frames = frames_from_addresses(error->stack()), .frames_omitted = {}};
    }
    records.push_back(std::move(record));
  }
  if (!records.empty() && !records.front().stacktrace) records.front().stacktrace = record_current_stack();
  event.exception.insert(event.exception.end(), std::make_move_iterator(records.rbegin()),
                         std::make_move_iterator(records.rend()));
}

}  // namespace report
