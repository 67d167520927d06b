// The symbolizer: the calling thread's return addresses through libgcc's
// unwinder, and their call levels from the main program's debug info
// through elfutils' libdw.
#include "report/stack/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "report/platform/io.h"
#include "report/stack/cxx_names.h"
#include "report/stack/program_file.h"

namespace report {
namespace {

// A name that is not a valid mangled name stays as it is; one that memory
// does not suffice to demangle throws std::bad_alloc, since the mangled text
// would be taken for a name of no one's (the client's would become a frame).
std::string demangle(const char* name) {
  if (name == nullptr) return {};
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  if (status == -1) throw std::bad_alloc();
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// Where the code at pc lives, as the loader knows it.
struct CodeObject {
  std::string path;  // the program or shared object; empty when unknown
  // The name of the function that holds pc, demangled: from the program's
  // symbol table for the main program, else the nearest exported symbol;
  // may be empty.
  std::string symbol;
  bool main_program = false;
};

CodeObject object_of(std::uintptr_t pc, const MainProgram& program) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return {};
  return {.path = info.dli_fname != nullptr ? info.dli_fname : "",
          .symbol = demangle(info.dli_sname),
          .main_program = program.holds(pc)};
}

// Within the capacity reserved for kMaxStackLevels: never allocates.
_Unwind_Reason_Code on_frame(_Unwind_Context* context, void* data) noexcept {
  auto* addresses = static_cast<std::vector<std::uintptr_t>*>(data);
  int before_instruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  // A return address follows its call; a frame a signal interrupted holds
  // the address of the instruction itself.
  if (before_instruction == 0) --pc;
  // The unwinder ends below _start with a return address of 0, which the
  // one-byte step back turns into the highest address: no code is there.
  if (pc == 0 || pc == UINTPTR_MAX) return _URC_NO_REASON;
  addresses->push_back(pc);
  return addresses->size() >= kMaxStackLevels ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The main program's debug info through elfutils' libdw, read in a child
// process (see resolve_addresses) from the program file the parent opened
// and proved: the program is reported alone, so no shared object's debug
// info is ever read, and libdw reads the debug info of one unit at a time,
// when a lookup first needs it. The child is the one recovery: whatever
// goes wrong in it (libdw out of memory, a crash, a hang) ends it, and the
// parent names the levels from the symbol table instead.

// The program's own file is read, and where it has no debug info (a
// stripped program), the debug file that the parent found by build ID and
// proved (open_debug_file): libdw searches no path of its own and asks no
// debuginfod server. The module's user data is that file's descriptor, -1
// when there is none; libdw closes what it is given.
int no_file(Dwfl_Module*, void**, const char*, Dwarf_Addr, char**, Elf**) { return -1; }
int proven_debug_file(Dwfl_Module*, void** user_data, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                      char**) {
  const int fd = *user_data != nullptr ? *static_cast<const int*>(*user_data) : -1;
  return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
}
const Dwfl_Callbacks kCallbacks = {.find_elf = no_file,
                                   .find_debuginfo = proven_debug_file,
                                   .section_address = dwfl_offline_section_address,
                                   .debuginfo_path = nullptr};

// libdw's allocator for parsed debug info calls this when malloc fails. The
// GNU attribute makes noreturn part of the type, as clang requires of a
// Dwarf_OOM.
__attribute__((noreturn)) void end_child() { ::_exit(1); }

// The program's module in a new session, from `fd`, which libdw takes over,
// with its debug info from `debug_fd` (-1: none) where the program has
// none; nullptr when the file cannot be read. The session lasts as long as
// the child, and `debug_fd` must stay as long.
Dwfl_Module* open_program(int fd, const int& debug_fd, Dwarf_Addr load_bias) {
  Dwfl* dwfl = dwfl_begin(&kCallbacks);
  if (dwfl == nullptr) {
    ::close(fd);
    return nullptr;
  }
  Dwfl_Module* program = dwfl_report_elf(dwfl, "", "program", fd, load_bias, /*add_p_vaddr=*/true);
  dwfl_report_end(dwfl, nullptr, nullptr);
  if (program == nullptr) return nullptr;
  void** user_data = nullptr;
  dwfl_module_info(program, &user_data, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (user_data != nullptr) *user_data = const_cast<int*>(&debug_fd);
  Dwarf_Addr bias = 0;
  if (Dwarf* dwarf = dwfl_module_getdwarf(program, &bias); dwarf != nullptr) {
    dwarf_new_oom_handler(dwarf, end_child);
  }
  return program;
}

// One level as the debug info has it; the texts belong to the session.
struct RawLevel {
  const char* name;  // mangled where the function has a linkage name
  const char* file;
  int line;
};

struct LevelLookup {
  Dwfl_Module* program;
  Dwarf_Addr pc;
  std::span<RawLevel> room;  // the levels that may still be added
  std::size_t count = 0;
  bool truncated = false;
  // The arrays of dwarf_getscopes and dwarf_getscopes_die, freed by the caller.
  Dwarf_Die* innermost = nullptr;
  Dwarf_Die* scopes = nullptr;
};

const char* function_name(Dwarf_Die* function) {
  Dwarf_Attribute attribute;
  for (const int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(function, name, &attribute) == nullptr) continue;
    if (const char* linkage_name = dwarf_formstring(&attribute)) return linkage_name;
  }
  return dwarf_diename(function);
}

Dwarf_Word unsigned_attribute(Dwarf_Die* die, int name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  return dwarf_formudata(dwarf_attr(die, name, &attribute), &value) == 0 ? value : 0;
}

// The place of the call that an inlined level stands for.
const char* call_file(Dwarf_Die* unit, Dwarf_Die* inlined) {
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  const Dwarf_Word index = unsigned_attribute(inlined, DW_AT_call_file);
  if (dwarf_getsrcfiles(unit, &files, &count) != 0 || index >= count) return nullptr;
  return dwarf_filesrc(files, index, nullptr, nullptr);
}

// The unit whose code holds pc. Where the program has no table of its units'
// addresses (clang writes none by default, and libdw 0.188 then finds no
// unit) the units are tried in turn; so too where the table leaves a unit
// out (clang's objects in a program GCC built), as libdwfl then gives pc to
// the unit of the entry before it, which does not hold it.
Dwarf_Die* unit_of(Dwfl_Module* program, Dwarf_Addr pc, Dwarf_Addr& bias) {
  if (Dwarf_Die* unit = dwfl_module_addrdie(program, pc, &bias);
      unit != nullptr && dwarf_haspc(unit, pc - bias) != 0) {
    return unit;
  }
  Dwarf_Die* unit = nullptr;
  while ((unit = dwfl_module_nextcu(program, unit, &bias)) != nullptr) {
    if (dwarf_haspc(unit, pc - bias) > 0) return unit;
  }
  return nullptr;
}

// Where the innermost scope that holds pc was looked for.
enum class Search { found, none, failed };

// Whether `die` covers a range of code: dwarf_haspc fails on one that does
// not (a namespace, a label's one address) where the file has no range lists.
bool has_addresses(Dwarf_Die* die) {
  return (dwarf_hasattr(die, DW_AT_low_pc) != 0 && dwarf_hasattr(die, DW_AT_high_pc) != 0) ||
         dwarf_hasattr(die, DW_AT_ranges) != 0;
}

// The innermost scope below `parent` that holds pc, in `found`. dwarf_getscopes
// goes only into entries whose own addresses hold pc, so it never reaches a
// function described inside its namespace, as clang's full debug info has
// every function of one (GCC's, and clang's -g1, describe each at the top of
// the unit): this goes into namespaces and types too, which have no
// addresses.
Search innermost_scope(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die& found) {
  Dwarf_Die child;
  int next = dwarf_child(parent, &child);
  for (; next == 0; next = dwarf_siblingof(&child, &child)) {
    if (has_addresses(&child)) {
      const int holds = dwarf_haspc(&child, pc);
      if (holds < 0) return Search::failed;
      if (holds == 0) continue;
      // Scopes do not overlap: the one that holds pc is the only place to
      // look further.
      found = child;
      return innermost_scope(&child, pc, found) == Search::failed ? Search::failed : Search::found;
    }
    const int tag = dwarf_tag(&child);
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type) continue;
    if (const Search inside = innermost_scope(&child, pc, found); inside != Search::none) return inside;
  }
  return next < 0 ? Search::failed : Search::none;
}

// The levels of pc, innermost first: the innermost takes its place from the
// line table, every other one from the call that the level inside it was
// inlined from.
void find_levels(LevelLookup& lookup) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = unit_of(lookup.program, lookup.pc, bias);
  if (unit == nullptr) return;  // no debug info for this pc
  const Dwarf_Addr pc = lookup.pc - bias;
  const char* file = nullptr;
  int line = 0;
  if (Dwarf_Line* row = dwarf_getsrc_die(unit, pc); row != nullptr) {
    file = dwarf_linesrc(row, nullptr, nullptr);
    dwarf_lineno(row, &line);
  }
  // The innermost scope that holds pc, then the scopes around it in the
  // unit: the first list goes on, past an inlined call, with the scopes of
  // the inlined function's own definition.
  Dwarf_Die found;
  Dwarf_Die* innermost = nullptr;
  Search search = Search::none;
  if (dwarf_getscopes(unit, pc, &lookup.innermost) > 0) {
    innermost = &lookup.innermost[0];
  } else if (search = innermost_scope(unit, pc, found); search == Search::found) {
    innermost = &found;
  }
  const int scopes = innermost != nullptr ? dwarf_getscopes_die(innermost, &lookup.scopes) : 0;
  if (search == Search::failed || (innermost != nullptr && scopes <= 0)) {
    // Levels that cannot be told: the line table's line may be an inlined
    // one's, so the level has none.
    lookup.room[lookup.count++] = {.name = nullptr, .file = nullptr, .line = 0};
    return;
  }
  for (int i = 0; i < scopes; ++i) {
    Dwarf_Die* scope = &lookup.scopes[i];
    const int tag = dwarf_tag(scope);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    if (lookup.count == lookup.room.size()) {
      lookup.truncated = true;
      return;
    }
    lookup.room[lookup.count++] = {.name = function_name(scope), .file = file, .line = line};
    if (tag == DW_TAG_subprogram) return;
    file = call_file(unit, scope);
    line = static_cast<int>(unsigned_attribute(scope, DW_AT_call_line));
  }
  // A unit's code that no function description holds.
  if (lookup.count == 0) lookup.room[lookup.count++] = {.name = nullptr, .file = file, .line = line};
}

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::vector<std::uintptr_t> record_current_addresses() {
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(kMaxStackLevels);
  _Unwind_Backtrace(on_frame, &addresses);
  return addresses;
}

namespace {
// Appends the levels of a pc in the main program, whose function symbol
// (may be empty) is `symbol`.
void resolve_program_pc(Dwfl_Module* program, std::uintptr_t pc, const std::string& symbol,
                        std::vector<CallLevel>& levels) {
  // The debug info names a function of internal linkage (an anonymous
  // namespace, a lambda, a member of a local class) without its scopes;
  // the symbol table names the physical function in full.
  if (is_client_scope(scope_components(symbol))) {
    // The client's own code is dropped whole, with all it inlined (its own
    // and the standard library's code: it takes no caller's code as a
    // template argument), so its file, line and inlined levels are not
    // looked up: reading a unit's function info is most of a lookup's cost.
    levels.push_back({.name = symbol, .file = {}, .line = 0, .object = {}});
    return;
  }
  std::array<RawLevel, kMaxStackLevels> raw{};
  LevelLookup lookup{
      .program = program, .pc = pc, .room = std::span(raw).first(kMaxStackLevels - levels.size())};
  find_levels(lookup);
  std::free(lookup.innermost);
  std::free(lookup.scopes);
  for (const RawLevel& level : std::span(raw).first(lookup.count)) {
    levels.push_back(
        {.name = demangle(level.name), .file = text_or_empty(level.file), .line = level.line, .object = {}});
  }
  if (lookup.count == 0) {
    if (symbol.empty()) return;  // nothing names it
    levels.emplace_back();
  }
  // Inlined levels have no symbol and keep the name of their debug info.
  if (!lookup.truncated && !symbol.empty()) levels.back().name = symbol;
}

// The levels of `addresses`, whose code objects are `objects`. With program
// nullptr (no debug info) a level is one per address, named by its symbol
// alone; a level of the main program that no symbol names is left out.
std::vector<CallLevel> resolve_levels(std::span<const std::uintptr_t> addresses,
                                      std::span<const CodeObject> objects, Dwfl_Module* program) {
  std::vector<CallLevel> levels;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (levels.size() >= kMaxStackLevels) break;
    const std::size_t first = levels.size();
    const CodeObject& object = objects[i];
    if (object.main_program && program != nullptr) {
      resolve_program_pc(program, addresses[i], object.symbol, levels);
    } else if (!object.main_program || !object.symbol.empty()) {
      // A shared object: the C and C++ runtimes, whose levels are dropped,
      // or a library whose exported symbol is all the name there is.
      levels.push_back({.name = object.symbol, .file = {}, .line = 0, .object = {}});
    }
    for (std::size_t j = first; j < levels.size(); ++j) levels[j].object = object.path;
  }
  return levels;
}

// libdw leaves some of its mallocs unchecked (in its unit list and its hash
// of abbreviations, elfutils 0.188 and 0.192): running out of memory there
// ends the process with a crash or a failed assertion, which no handler
// catches. So the debug info is read in a child process, which writes the
// levels to a pipe; when it fails, or takes longer than this, the levels are
// named from the symbol table alone. The wait is what a run can lose to it
// (a lookup takes a few milliseconds).
constexpr int kChildMilliseconds = 1000;

// libdw reads a line table with large arrays on the stack, over 128 KiB in
// elfutils 0.188: more than a program started with a small stack limit
// has, and threads get the same limit by default. The child is forked from
// a thread with a stack of this size, the one it runs on.
constexpr std::size_t kLookupStackBytes = std::size_t{1} << 20;

struct Lookup {
  const Platform& platform;
  std::span<const std::uintptr_t> addresses;
  std::span<const CodeObject> objects;
  Dwarf_Addr load_bias = 0;
  int program_fd = -1;            // the proven program file; the parent's to close
  int debug_fd = -1;              // its proven debug file, or -1; the parent's to close
  std::vector<CallLevel> levels;  // when `resolved`
  bool resolved = false;
  std::exception_ptr failure;
};

// Levels as the child writes them: name, file, line and object, each ended
// by a NUL, then "end" and a NUL.
std::string encode(const std::vector<CallLevel>& levels) {
  std::string message;
  for (const CallLevel& level : levels) {
    for (const std::string& field : {level.name, level.file, std::to_string(level.line), level.object}) {
      message += field;
      message += '\0';
    }
  }
  message += "end";
  message += '\0';
  return message;
}

bool decode(std::string_view message, std::vector<CallLevel>& levels) {
  std::vector<std::string_view> fields;
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    if (end == std::string_view::npos) return false;
    fields.push_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  if (fields.empty() || fields.back() != "end" || (fields.size() - 1) % 4 != 0) return false;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 4) {
    CallLevel level{.name = std::string(fields[i]), .file = std::string(fields[i + 1]), .line = 0,
                    .object = std::string(fields[i + 3])};
    const std::string_view line = fields[i + 2];
    if (std::from_chars(line.data(), line.data() + line.size(), level.line).ptr != line.data() + line.size()) {
      return false;
    }
    levels.push_back(std::move(level));
  }
  return true;
}

// fd itself when it is above the standard descriptors, else a copy that is
// (-1 when none can be made): a process started with 0, 1 or 2 closed gets
// its pipe or file there.
int above_standard_descriptors(int fd) {
  return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// The child: it reads the debug info and ends with _exit, so that nothing of
// the parent's (buffers, exit handlers) runs twice. The loader's locks and
// every lock of the parent's other threads may be held for good here: the
// child takes none of them (the code objects, the symbols and the load bias
// were found before the fork).
[[noreturn]] void run_child(const Lookup& lookup, int out) noexcept {
  out = above_standard_descriptors(out);
  const int program_fd = above_standard_descriptors(lookup.program_fd);
  const int debug_fd = lookup.debug_fd >= 0 ? above_standard_descriptors(lookup.debug_fd) : -1;
  if (out < 0 || program_fd < 0 || (lookup.debug_fd >= 0 && debug_fd < 0)) ::_exit(1);
  // libdw's failed assertions would write to the parent's standard error.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  try {
    Dwfl_Module* program = open_program(program_fd, debug_fd, lookup.load_bias);
    if (program != nullptr &&
        io::write_all(out, encode(resolve_levels(lookup.addresses, lookup.objects, program)))) {
      ::_exit(0);
    }
  } catch (...) {
  }
  ::_exit(1);
}

// The child's message, read until it ends or the time is up.
bool read_message(int fd, std::string& message, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (io::poll_until(&ready, 1, deadline) <= 0) return false;
    const ssize_t got = io::read_some(fd, buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    message.append(buffer, static_cast<std::size_t>(got));
  }
}

// Forks the child and takes its levels; false when there are none.
bool resolve_in_child(Lookup& lookup) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
  const pid_t child = lookup.platform.fork_process();
  if (child == 0) {
    ::close(pipe[0]);
    run_child(lookup, pipe[1]);
  }
  ::close(pipe[1]);
  if (child < 0) {
    ::close(pipe[0]);
    return false;
  }
  std::string message;
  bool complete = false;
  std::exception_ptr failure;
  try {
    complete = read_message(pipe[0], message,
                            lookup.platform.monotonic_now() + std::chrono::milliseconds(kChildMilliseconds));
  } catch (...) {
    failure = std::current_exception();
  }
  ::close(pipe[0]);
  if (!complete) ::kill(child, SIGKILL);
  int status = 0;
  io::retry_interrupted([&] { return ::waitpid(child, &status, 0); });
  if (failure) std::rethrow_exception(failure);
  // A child that failed may have written part of its levels.
  return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0 && decode(message, lookup.levels);
}

// Whether the lookup's thread ran; false when it could not start (out of
// memory or of threads).
bool run_on_lookup_thread(Lookup& lookup) {
  std::expected<ThreadHandle, Error> thread = lookup.platform.start_thread(
      [&lookup] {
        try {
          lookup.resolved = resolve_in_child(lookup);
        } catch (...) {
          lookup.failure = std::current_exception();
        }
      },
      kLookupStackBytes);
  if (!thread) return false;
  thread->join();
  return true;
}
}  // namespace

std::optional<std::vector<CallLevel>> resolve_addresses(std::span<const std::uintptr_t> addresses,
                                                        const Platform& platform) {
  const MainProgram program(platform.program_image());
  std::vector<CodeObject> objects;
  objects.reserve(addresses.size());
  for (std::uintptr_t pc : addresses) objects.push_back(object_of(pc, program));
  if (std::ranges::none_of(objects, &CodeObject::main_program)) return resolve_levels(addresses, objects, nullptr);

  // Without the program's symbol table its levels cannot be told from the
  // client's and the runtime's: no levels rather than wrong ones. A
  // stripped program's table is in its debug file, when that is installed.
  const ProgramFile file = open_program_file(program, platform);
  if (file.fd() < 0) return std::nullopt;
  std::optional<std::vector<std::string>> symbols = function_symbols(file.fd(), program, addresses);
  const ProgramFile debug = symbols ? ProgramFile() : open_debug_file(program);
  if (!symbols) {
    if (debug.fd() < 0) return std::nullopt;
    symbols = function_symbols(debug.fd(), program, addresses);
    if (!symbols) return std::nullopt;
  }
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (objects[i].main_program) objects[i].symbol = demangle((*symbols)[i].c_str());
  }

  Lookup lookup{.platform = platform, .addresses = addresses, .objects = objects, .load_bias = program.bias, .program_fd = file.fd(),
                .debug_fd = debug.fd(), .levels = {}, .resolved = false, .failure = {}};
  if (run_on_lookup_thread(lookup)) {
    if (lookup.failure) std::rethrow_exception(lookup.failure);
    if (lookup.resolved) return std::move(lookup.levels);
  }
  return resolve_levels(addresses, objects, nullptr);
}

}  // namespace report
