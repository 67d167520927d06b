#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "report/client/capture.h"
#include "report/client/client.h"
#include "report/event/event.h"
#include "report/stack/cxx_names.h"
#include "report/stack/exceptions.h"
#include "report/stack/frames.h"
#include "report/stack/program_file.h"
#include "report/stack/source_context.h"
#include "report/stack/symbolizer.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_platform.h"

// Stands in for a client function that the compiler inlines into its
// caller, as capture_message's callees are: its level must be dropped and
// the caller's level must still carry the line of the call.
namespace report::inlining_probe {
[[gnu::always_inline]] inline std::optional<Stacktrace> record_inlined(const Platform& platform,
                                                                       std::string_view root) {
  return record_current_stack(platform, root);
}
}  // namespace report::inlining_probe

// Functions whose frames the tests check live in a namespace ending in
// "_test", so the client does not take them for its own.
namespace report_test {
namespace {

using report::CallLevel;
using report::Frame;
using report::Stacktrace;

// The real system, for the tests that make nothing of it fail.
const TestPlatform& system_platform() {
  static const TestPlatform platform;
  return platform;
}

// The root the build recorded: what start takes without the variable.
const std::string& built_root() {
  static const std::string root = report::toolchain_root(report::Environment());
  return root;
}

// Splits at LF only; binary mode and getline leave a CR at the end of a line. A final LF adds no
// empty last line here, unlike in SourceContext, and a file that cannot be opened gives an empty
// vector.
std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The helpers below record the stack from a frame of their own, which the
// tests then look for. noinline keeps the frame apart from its caller's; the
// volatile store after the recording call keeps that call from being a tail
// call, which would replace the frame by the callee's before the stack is
// taken: a volatile access is observable, so it must happen after the call
// returns, whatever the optimiser does.
volatile int after_the_call = 0;

[[gnu::noinline]] std::optional<Stacktrace> stack_here(std::int64_t& line,
                                                       const report::Platform& platform = system_platform(),
                                                       std::string_view root = built_root()) {
  line = __LINE__; std::optional<Stacktrace> stack = report::record_current_stack(platform, root);
  after_the_call = after_the_call + 1;
  return stack;
}

[[gnu::noinline]] std::optional<Stacktrace> stack_through_inlined_client(std::int64_t& line) {
  const report::Platform& platform = system_platform();
  line = __LINE__; std::optional<Stacktrace> stack = report::inlining_probe::record_inlined(platform, built_root());
  after_the_call = after_the_call + 1;
  return stack;
}

[[gnu::noinline]] std::vector<std::uintptr_t> addresses_here(std::int64_t& line) {
  line = __LINE__; std::vector<std::uintptr_t> addresses = report::record_current_addresses();
  after_the_call = after_the_call + 1;
  return addresses;
}

// The client's namespace is matched whole or up to its "::", because a bare prefix "report" would
// also reject "report_test", where the helpers live. The prefix "__" covers library namespaces
// such as __gnu_cxx.
void expect_no_foreign_frames(const Stacktrace& stack) {
  for (const Frame& frame : stack.frames) {
    EXPECT_FALSE(frame.module == "report" || frame.module.starts_with("report::")) << frame.module;
    EXPECT_FALSE(frame.module.starts_with("testing")) << frame.module;
    EXPECT_FALSE(frame.module.starts_with("std")) << frame.module;
    EXPECT_FALSE(frame.module.starts_with("__")) << frame.module;
  }
}

TEST(RecordCurrentStack, EndsWithTheCallersOwnFrame) {
  for (const bool through_inlined_client : {false, true}) {
    std::int64_t line = 0;
    // Called from the test body itself, which must be the next frame out.
    std::optional<Stacktrace> stack = through_inlined_client ? stack_through_inlined_client(line) : stack_here(line);
    ASSERT_TRUE(stack);
    ASSERT_GE(stack->frames.size(), 2u);
    expect_no_foreign_frames(*stack);

    const Frame& own = stack->frames.back();
    EXPECT_EQ(own.module, "report_test::(anonymous namespace)");
    EXPECT_TRUE(own.function == "stack_here" || own.function == "stack_through_inlined_client")
        << own.function;
    EXPECT_EQ(own.abs_path, __FILE__);
    EXPECT_EQ(own.filename, "");
    EXPECT_EQ(own.lineno, line);
    EXPECT_TRUE(own.in_app);

    // Outermost first: the test body that called it comes right before.
    const Frame& caller = stack->frames[stack->frames.size() - 2];
    EXPECT_EQ(caller.function, "TestBody");
    EXPECT_EQ(caller.abs_path, __FILE__);
  }
}

// Called through std::function, whose inlined levels in the C++ library's
// headers have only bare names.
TEST(RecordCurrentStack, DropsTheLibrarysInlinedLevels) {
  std::optional<Stacktrace> stack;
  const std::function<void()> call = [&stack] {
    stack = report::record_current_stack(system_platform(), built_root());
  };
  call();
  ASSERT_TRUE(stack);
  for (const Frame& frame : stack->frames) {
    EXPECT_EQ(frame.abs_path.find("/c++/"), std::string::npos)
        << frame.module << " " << frame.function << " " << frame.abs_path << ":" << frame.lineno;
  }
}

// Not a tail call either: every level stays on the stack.
[[gnu::noinline]] std::optional<Stacktrace> recurse(int depth) {
  std::optional<Stacktrace> stack =
      depth == 0 ? report::record_current_stack(system_platform(), built_root()) : recurse(depth - 1);
  after_the_call = after_the_call + 1;
  return stack;
}

TEST(RecordCurrentStack, KeepsTheInnermostHundredLevels) {
  // A depth of 150 puts 151 levels of recurse on the stack, for depths 150 down to 0. Of the
  // hundred levels recorded, two are the client's, which leaves the 98 innermost recurse levels,
  // so the cut falls well inside the recursion.
  const std::optional<Stacktrace> stack = recurse(150);
  ASSERT_TRUE(stack);
  // Two of the hundred levels are the client's own and dropped; the test
  // body lies beyond the hundredth.
  EXPECT_EQ(stack->frames.size(), report::kMaxStackLevels - 2);
  for (const Frame& frame : stack->frames) EXPECT_EQ(frame.function, "recurse");
}

// The names a stack falls back on: the program's own symbol table, read
// from the file proven to be the running program.
TEST(FunctionSymbols, NameTheProgramsFunctionsAndNothingElse) {
  const report::MainProgram program(system_platform().program_image());
  const report::ProgramFile file = report::open_program_file(program, system_platform());
  ASSERT_GE(file.fd(), 0);
  std::int64_t line = 0;
  const std::vector<std::uintptr_t> addresses = addresses_here(line);
  ASSERT_GE(addresses.size(), 2u);
  // The recording function and its caller, each inside the function rather
  // than at its start; and code of the C library.
  const std::vector<std::uintptr_t> pcs = {addresses[0], addresses[1],
                                           reinterpret_cast<std::uintptr_t>(&::getenv) + 1};
  ASSERT_TRUE(program.holds(pcs[0]));
  ASSERT_FALSE(program.holds(pcs[2]));
  const std::optional<std::vector<std::string>> names = report::function_symbols(file.fd(), program, pcs);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 3u);
  EXPECT_TRUE((*names)[0].starts_with("_ZN6report24record_current_addresses")) << (*names)[0];
  // Read demangled: how a function of an unnamed namespace is mangled
  // differs between compilers (GCC 16 marks its internal linkage).
  std::unique_ptr<char, decltype(&std::free)> caller(
      abi::__cxa_demangle((*names)[1].c_str(), nullptr, nullptr, nullptr), &std::free);
  ASSERT_NE(caller, nullptr) << (*names)[1];
  EXPECT_TRUE(std::string_view(caller.get()).starts_with("report_test::(anonymous namespace)::addresses_here("))
      << caller.get();
  EXPECT_EQ((*names)[2], "");
}

// Deep stacks: the recorded addresses stop at the hundredth, innermost
// first, and the levels of a longer list stop at the hundredth too.
[[gnu::noinline]] std::vector<std::uintptr_t> recurse_addresses(int depth) {
  std::vector<std::uintptr_t> addresses =
      depth == 0 ? report::record_current_addresses() : recurse_addresses(depth - 1);
  after_the_call = after_the_call + 1;
  return addresses;
}

TEST(RecordCurrentAddresses, KeepsExactlyTheInnermostHundred) {
  const std::vector<std::uintptr_t> deep = recurse_addresses(150);
  ASSERT_EQ(deep.size(), report::kMaxStackLevels);
  // A shallow stack is not cut: the test body's frame and those outside it
  // come after the recursion.
  const std::vector<std::uintptr_t> shallow = recurse_addresses(10);
  ASSERT_LT(shallow.size(), report::kMaxStackLevels);

  // Over 100 addresses (the deep ones, then the shallow stack's outer ones):
  // exactly the first hundred are resolved.
  std::vector<std::uintptr_t> longer = deep;
  longer.insert(longer.end(), shallow.end() - 5, shallow.end());
  const std::optional<std::vector<CallLevel>> levels = report::resolve_addresses(longer, system_platform());
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), report::kMaxStackLevels);
  EXPECT_TRUE(levels->front().name.starts_with("report::record_current_addresses")) << levels->front().name;
  for (std::size_t i = 1; i < levels->size(); ++i) {
    EXPECT_TRUE((*levels)[i].name.starts_with("report_test::(anonymous namespace)::recurse_addresses"))
        << i << ": " << (*levels)[i].name;
  }
}

// A small ELF file of this process's class, with a symbol table and its
// string table, for function_symbols to read: the program it is read for
// maps one segment from address 0, so its addresses are those of the file.
struct TestSymbol {
  std::string name;
  ElfW(Addr) start;
  ElfW(Xword) size;
  unsigned char binding = STB_GLOBAL;
  unsigned char type = STT_FUNC;
  ElfW(Section) section = 1;
};

struct TestElf {
  ElfW(Ehdr) header{};
  std::vector<ElfW(Shdr)> sections;  // null, .text, .symtab, .strtab
  std::string strings;
  std::vector<ElfW(Sym)> symbols;

  explicit TestElf(const std::vector<TestSymbol>& defined) : strings(1, '\0'), symbols(1) {
    for (const TestSymbol& symbol : defined) {
      ElfW(Sym) entry{};
      entry.st_name = static_cast<ElfW(Word)>(strings.size());
      entry.st_info = static_cast<unsigned char>(ELF64_ST_INFO(symbol.binding, symbol.type));
      entry.st_shndx = symbol.section;
      entry.st_value = symbol.start;
      entry.st_size = symbol.size;
      symbols.push_back(entry);
      strings += symbol.name;
      strings += '\0';
    }
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_EXEC;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof header;
    header.e_shentsize = sizeof(ElfW(Shdr));
    header.e_shnum = 4;
    header.e_shstrndx = 0;
    // Laid out as header, strings, symbols, section table.
    const std::size_t strings_at = sizeof header;
    const std::size_t symbols_at = strings_at + strings.size();
    header.e_shoff = symbols_at + symbols.size() * sizeof(ElfW(Sym));
    sections.resize(4);
    sections[1].sh_type = SHT_PROGBITS;
    sections[1].sh_flags = SHF_ALLOC | SHF_EXECINSTR;
    sections[2].sh_type = SHT_SYMTAB;
    sections[2].sh_offset = symbols_at;
    sections[2].sh_size = symbols.size() * sizeof(ElfW(Sym));
    sections[2].sh_link = 3;
    sections[2].sh_entsize = sizeof(ElfW(Sym));
    sections[3].sh_type = SHT_STRTAB;
    sections[3].sh_offset = strings_at;
    sections[3].sh_size = strings.size();
  }

  std::string bytes() const {
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    out += strings;
    out.append(reinterpret_cast<const char*>(symbols.data()), symbols.size() * sizeof(ElfW(Sym)));
    out.append(reinterpret_cast<const char*>(sections.data()), sections.size() * sizeof(ElfW(Shdr)));
    return out;
  }
};

// function_symbols of `pcs` in the file `elf` is written as.
std::optional<std::vector<std::string>> symbols_in(const TestElf& elf, const std::vector<std::uintptr_t>& pcs) {
  test_support::TempDir dir("symtab");
  const std::string path = dir / "program";
  std::ofstream(path, std::ios::binary) << elf.bytes();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  ElfW(Phdr) segment{};
  segment.p_type = PT_LOAD;
  segment.p_flags = PF_R | PF_X;
  segment.p_memsz = 0x100000;
  const report::MainProgram program(report::ProgramImage{.bias = 0, .headers = std::span(&segment, 1)});
  std::optional<std::vector<std::string>> names = report::function_symbols(fd, program, pcs);
  ::close(fd);
  return names;
}

TEST(FunctionSymbols, TheInnermostOfNestedSymbolsAndTheStrongestOfOneAddress) {
  struct Case {
    const char* what;
    std::vector<TestSymbol> symbols;
    std::vector<std::uintptr_t> pcs;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"a local function inside a global one",
       {{"outer", 0x1000, 0x100}, {"inner", 0x1040, 0x20, STB_LOCAL}},
       {0x1010, 0x1040, 0x1050, 0x105f, 0x1060, 0x10ff, 0x1100},
       {"outer", "inner", "inner", "inner", "outer", "outer", ""}},
      {"three levels, each of another binding",
       {{"outer", 0x1000, 0x100, STB_LOCAL}, {"middle", 0x1020, 0x40, STB_WEAK}, {"inner", 0x1030, 0x8}},
       {0x1004, 0x1024, 0x1034, 0x1040, 0x1070},
       {"outer", "middle", "inner", "middle", "outer"}},
      {"one address: global over weak over local",
       {{"local", 0x2000, 0x10, STB_LOCAL}, {"weak", 0x2000, 0x10, STB_WEAK}, {"global", 0x2000, 0x10}},
       {0x2004},
       {"global"}},
      {"one address: weak over local",
       {{"local", 0x2000, 0x10, STB_LOCAL}, {"weak", 0x2000, 0x10, STB_WEAK}},
       {0x2008},
       {"weak"}},
      {"only defined functions with a size name an address",
       {{"data", 0x3000, 0x10, STB_GLOBAL, STT_OBJECT},
        {"sizeless", 0x3000, 0},
        {"undefined", 0x3000, 0x10, STB_GLOBAL, STT_FUNC, SHN_UNDEF},
        {"function", 0x2ff0, 0x20, STB_LOCAL}},
       {0x3004, 0x2ff0},
       {"function", "function"}},
  };
  for (const Case& c : cases) {
    // The symbols in every order: which one is held when the next is read
    // must not matter.
    std::vector<std::size_t> order(c.symbols.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::vector<TestSymbol> symbols;
      std::string listed;
      for (std::size_t i : order) {
        symbols.push_back(c.symbols[i]);
        listed += c.symbols[i].name + " ";
      }
      SCOPED_TRACE(std::string(c.what) + ", in the order " + listed);
      EXPECT_EQ(symbols_in(TestElf(symbols), c.pcs), c.names);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(FunctionSymbols, AMalformedTableIsRefused) {
  const std::vector<TestSymbol> symbols = {{"function", 0x1000, 0x10}};
  ASSERT_EQ(symbols_in(TestElf(symbols), {0x1004}), std::vector<std::string>{"function"});
  const std::pair<const char*, std::function<void(TestElf&)>> spoilers[] = {
      {"not ELF", [](TestElf& e) { e.header.e_ident[EI_MAG1] = 'X'; }},
      {"the other class",
       [](TestElf& e) { e.header.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; }},
      {"a section header of another size", [](TestElf& e) { e.header.e_shentsize = sizeof(ElfW(Shdr)) - 4; }},
      {"no sections", [](TestElf& e) { e.header.e_shnum = 0; }},
      {"sections past the end", [](TestElf& e) { e.header.e_shoff += 4096; }},
      {"no symbol table", [](TestElf& e) { e.sections[2].sh_type = SHT_DYNSYM; }},
      {"symbols of another size", [](TestElf& e) { e.sections[2].sh_entsize = sizeof(ElfW(Sym)) + 8; }},
      {"strings in no section", [](TestElf& e) { e.sections[2].sh_link = 4; }},
      {"strings in a section that holds none", [](TestElf& e) { e.sections[2].sh_link = 1; }},
      {"symbols past the end", [](TestElf& e) { e.sections[2].sh_size += 1024 * sizeof(ElfW(Sym)); }},
  };
  for (const auto& [what, spoil] : spoilers) {
    SCOPED_TRACE(what);
    TestElf elf(symbols);
    spoil(elf);
    EXPECT_EQ(symbols_in(elf, {0x1004}), std::nullopt);
  }
}

// A name is read from within the string table only: one that starts past
// its end, or runs to its end without a NUL, is no name.
TEST(FunctionSymbols, ANameOutsideTheStringTableIsEmpty) {
  const std::vector<TestSymbol> symbols = {{"first", 0x1000, 0x10}, {"second", 0x2000, 0x10}};
  const std::vector<std::uintptr_t> pcs = {0x1004, 0x2004};
  TestElf elf(symbols);
  ASSERT_EQ(symbols_in(elf, pcs), (std::vector<std::string>{"first", "second"}));
  // The table is "\0first\0second\0", then the symbols. Cut before the last
  // NUL, then before the first name's NUL: the names that no longer end in
  // the table, or start past it, are empty.
  ASSERT_EQ(elf.sections[3].sh_size, 14u);
  elf.sections[3].sh_size = 13;
  EXPECT_EQ(symbols_in(elf, pcs), (std::vector<std::string>{"first", ""}));
  elf.sections[3].sh_size = 6;
  EXPECT_EQ(symbols_in(elf, pcs), (std::vector<std::string>{"", ""}));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The symbolizer cannot read the debug info when the system refuses its
// lookup thread or its child (as at the process limit): each level of the
// program is then named by its symbol alone, the frames keep their names
// without file or line, and the descriptors opened for the lookup (the
// program's file, the child's pipe) are closed again.
TEST(ResolveAddresses, NoThreadOrNoChildCostsTheLinesAndLeavesNoDescriptorOpen) {
  std::int64_t line = 0;
  const std::vector<std::uintptr_t> addresses = addresses_here(line);
  ASSERT_GE(addresses.size(), 2u);
  const std::optional<std::vector<CallLevel>> resolved = report::resolve_addresses(addresses, system_platform());
  ASSERT_TRUE(resolved);
  ASSERT_GE(resolved->size(), 2u);
  // With the debug info, the caller's level has its file and line.
  ASSERT_EQ((*resolved)[1].line, line);

  struct Case {
    const char* what;
    std::function<void(TestPlatform&)> fail;
    std::size_t threads_started;
  };
  const Case cases[] = {
      {"no lookup thread", [](TestPlatform& platform) { platform.threads_allowed = 0; }, 0},
      {"no child", [](TestPlatform& platform) { platform.refuse_fork = true; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestPlatform platform;
    c.fail(platform);
    const std::size_t before = open_descriptors();
    const std::optional<std::vector<CallLevel>> named = report::resolve_addresses(addresses, platform);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(platform.threads_started(), c.threads_started);
    ASSERT_TRUE(named);
    ASSERT_GE(named->size(), 2u);
    EXPECT_TRUE((*named)[0].name.starts_with("report::record_current_addresses")) << (*named)[0].name;
    EXPECT_TRUE((*named)[1].name.starts_with("report_test::(anonymous namespace)::addresses_here("))
        << (*named)[1].name;
    for (const CallLevel& level : *named) {
      EXPECT_EQ(level.file, "") << level.name;
      EXPECT_EQ(level.line, 0) << level.name;
    }

    // What an event then holds: the caller's frame by its name alone.
    std::int64_t stack_line = 0;
    const std::optional<Stacktrace> stack = stack_here(stack_line, platform);
    ASSERT_TRUE(stack);
    ASSERT_FALSE(stack->frames.empty());
    const Frame& own = stack->frames.back();
    EXPECT_EQ(own.module, "report_test::(anonymous namespace)");
    EXPECT_EQ(own.function, "stack_here");
    EXPECT_EQ(own.abs_path, "");
    EXPECT_EQ(own.filename, "unknown");
    EXPECT_EQ(own.lineno, 0);
    EXPECT_TRUE(own.in_app);
  }
}

// The child is forked while other threads of the process allocate (the
// sender's, encoding or reading a response): the child allocates too, and
// must find no lock of theirs held. Each lookup must come back whole, with
// the lines from the debug info, not cut off by the child's time limit.
TEST(ResolveAddresses, TheChildResolvesWhileOtherThreadsAllocate) {
  // One arena for every thread, so that the child's allocations meet the
  // very lock the other threads take (with an arena each, they would not).
  // A sanitizer's allocator ignores it.
  (void)mallopt(M_ARENA_MAX, 1);
  std::int64_t line = 0;
  const std::vector<std::uintptr_t> addresses = addresses_here(line);
  ASSERT_GE(addresses.size(), 2u);
  std::atomic<bool> stop{false};
  std::atomic<long> allocated{0};
  std::vector<std::thread> allocating;
  for (int i = 0; i < 2; ++i) {
    allocating.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        std::vector<std::string> pieces;
        for (int j = 0; j < 64; ++j) pieces.emplace_back(static_cast<std::size_t>(64 + j * 40), 'a');
        allocated.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (allocated.load() < 10) std::this_thread::yield();
  for (int lookup = 0; lookup < 20; ++lookup) {
    const std::optional<std::vector<CallLevel>> resolved = report::resolve_addresses(addresses, system_platform());
    ASSERT_TRUE(resolved);
    ASSERT_GE(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[1].file, __FILE__) << "lookup " << lookup;
    EXPECT_EQ((*resolved)[1].line, line) << "lookup " << lookup;
  }
  stop = true;
  for (std::thread& thread : allocating) thread.join();
}

// Clang's full debug info describes each function inside its namespace. A
// stack recorded through calls inlined across namespaces into a function of
// an unnamed namespace (tests/programs/scopes_fixture.cc, built at -O0 and
// -O2) has each inlined level with the line of its own call, and the
// function around them with the line of its call to them, not theirs.
TEST(ResolveAddresses, LevelsOfFunctionsDescribedInsideTheirNamespace) {
  if (std::string_view(LOGREPORT_SCOPES_PROBE_O0).empty()) {
    GTEST_SKIP() << "no clang++ was found when the build was configured: the fixture needs clang's -g";
  }
  // The fixture marks the line each level stands at.
  std::map<std::string, std::int64_t> marked;
  const std::vector<std::string> source = file_lines(LOGREPORT_SCOPES_FIXTURE);
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (const std::size_t at = source[i].find("// level: "); at != std::string::npos) {
      marked[source[i].substr(at + 10)] = static_cast<std::int64_t>(i + 1);
    }
  }
  ASSERT_EQ(marked.size(), 4u);
  const auto level = [&](const std::string& name, const std::string& mark) {
    return name + " " + LOGREPORT_SCOPES_FIXTURE + ":" + std::to_string(marked[mark]);
  };
  const std::vector<std::string> expected = {
      level("scopes_fixture::inner_ns::inner()", "inner"),
      level("scopes_fixture::middle_ns::middle()", "middle"),
      level("scopes_fixture_test::(anonymous namespace)::outer()", "outer"),
      level("scopes_fixture_test::run()", "run"),
  };

  for (const char* probe : {LOGREPORT_SCOPES_PROBE_O0, LOGREPORT_SCOPES_PROBE_O2}) {
    SCOPED_TRACE(probe);
    const test_support::Outcome run = test_support::run_binary({.argv = {probe}, .env = {}, .program = probe});
    ASSERT_EQ(run.status, 0) << run.err;
    // The levels the probe printed, from the one inside its recording
    // function outwards.
    std::vector<std::string> levels;
    bool inside = false;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t name_end = line.find('\t');
      const std::size_t file_end = line.find('\t', name_end + 1);
      ASSERT_NE(file_end, std::string::npos) << line;
      const std::string name = line.substr(0, name_end);
      if (inside) {
        levels.push_back(name + " " + line.substr(name_end + 1, file_end - name_end - 1) + ":" +
                         line.substr(file_end + 1));
      }
      inside = inside || name == "scopes_fixture_record";
    }
    ASSERT_GE(levels.size(), expected.size()) << run.out;
    levels.resize(expected.size());
    EXPECT_EQ(levels, expected) << run.out;
  }
}

// Proving the program's file without the linker's build ID: by the code
// bytes, or by a build ID of the program's own that follows other notes.
// The probe is run through the loader, so that the path it was started by
// is the only way to its file, and it renames a copy over that path first.
std::map<std::string, std::string> describe_probe(const char* probe) {
  const test_support::Outcome described =
      test_support::run_binary({.argv = {probe, "--describe"}, .env = {}, .program = probe});
  EXPECT_EQ(described.status, 0) << described.err;
  std::map<std::string, std::string> facts;
  std::istringstream lines(described.out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    facts[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return facts;
}

// What the probe says after `change` (of the file's bytes) was renamed over
// the path it runs from.
std::string probe_with_replacement(const char* probe, const std::string& loader,
                                   const std::function<void(std::string&)>& change) {
  test_support::TempDir dir("probe");
  const std::string self = dir / "probe";
  const std::string replacement = dir / "replacement";
  std::filesystem::copy_file(probe, self);
  std::ifstream in(probe, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  change(bytes);
  std::ofstream(replacement, std::ios::binary) << bytes;
  const test_support::Outcome run =
      test_support::run_binary({.argv = {loader, self, replacement, self}, .env = {}, .program = loader.c_str()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(OpenProgramFile, WithoutTheLinkersBuildId) {
  const auto flip = [](const std::string& offset) {
    return [at = std::stoull(offset)](std::string& bytes) {
      ASSERT_LT(at, bytes.size());
      bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    };
  };
  const auto unchanged = [](std::string&) {};

  for (const char* probe : {LOGREPORT_PROBE_NO_ID, LOGREPORT_PROBE_ID_AFTER_NOTE}) {
    SCOPED_TRACE(probe);
    std::map<std::string, std::string> facts = describe_probe(probe);
    ASSERT_TRUE(facts.contains("code") && facts.contains("interp") && facts.contains("notes:"));
    ASSERT_NE(facts["code"], "0");
    const std::string notes = facts["notes:"] + " ";
    // Started as itself, /proc/self/exe is its file.
    EXPECT_EQ(test_support::run_binary({.argv = {probe}, .env = {}, .program = probe}).out, "proven\n");
    // Through the loader, the path it was started by.
    EXPECT_EQ(probe_with_replacement(probe, facts["interp"], unchanged), "proven\n");

    if (std::string_view(probe) == LOGREPORT_PROBE_NO_ID) {
      // Other notes but no build ID: the code decides.
      EXPECT_EQ(notes.find("/3 "), std::string::npos) << notes;
      EXPECT_NE(notes, " ");
      EXPECT_EQ(probe_with_replacement(probe, facts["interp"], flip(facts["code"])), "refused\n");
    } else {
      // The build ID comes after a note of another owner, of the same type
      // number, whose name takes padding, and a build ID too short to count;
      // the build ID alone decides, so a file with other code but the same
      // build ID is taken.
      EXPECT_NE(notes.find("LRPT/3 GNU/3 GNU/3 "), std::string::npos) << notes;
      ASSERT_TRUE(facts.contains("build_id"));
      EXPECT_EQ(probe_with_replacement(probe, facts["interp"], flip(facts["code"])), "proven\n");
      EXPECT_EQ(probe_with_replacement(probe, facts["interp"], flip(facts["build_id"])), "refused\n");
    }
  }
}

TEST(AddSourceContext, GivesTheCallersFrameItsOwnLines) {
  report::Event event;
  const report::Error error = report::Error::usage("capture_message called with empty message");
  const std::int64_t line = __LINE__; exceptions_from_error(event, &error, 10, system_platform(), built_root());
  report::make_contextify_frames()(event);

  ASSERT_EQ(event.exception.size(), 1u);
  const report::Exception& exception = event.exception[0];
  EXPECT_EQ(exception.type, "report::UsageError");
  EXPECT_EQ(exception.value, "capture_message called with empty message");
  EXPECT_FALSE(exception.mechanism);
  ASSERT_TRUE(exception.stacktrace);
  ASSERT_FALSE(exception.stacktrace->frames.empty());
  const Frame& own = exception.stacktrace->frames.back();
  EXPECT_EQ(own.function, "TestBody");
  EXPECT_EQ(own.lineno, line);

  const std::vector<std::string> source = file_lines(__FILE__);
  ASSERT_GT(source.size(), static_cast<std::size_t>(line + 5));
  EXPECT_EQ(own.context_line, source[line - 1]);
  EXPECT_EQ(own.pre_context, std::vector<std::string>(source.begin() + line - 6, source.begin() + line - 1));
  EXPECT_EQ(own.post_context, std::vector<std::string>(source.begin() + line, source.begin() + line + 5));
}

TEST(ExceptionsFromError, FollowsTheChainToTheDepthAndReversesIt) {
  // e0 wraps e1, which wraps e2, ... e11.
  std::shared_ptr<const report::Error> cause;
  for (int i = 11; i >= 1; --i) cause = std::make_shared<report::Error>("e" + std::to_string(i), cause);
  const report::Error error("e0", cause);

  report::Event event;
  exceptions_from_error(event, &error, 10, system_platform(), built_root());

  ASSERT_EQ(event.exception.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const report::Exception& record = event.exception[i];
    EXPECT_EQ(record.value, "e" + std::to_string(9 - i));
    EXPECT_EQ(record.type, "report::Error");
    EXPECT_EQ(record.stacktrace.has_value(), i == 9) << i;
    EXPECT_FALSE(record.mechanism);
  }
  ASSERT_FALSE(event.exception[9].stacktrace->frames.empty());
  EXPECT_EQ(event.exception[9].stacktrace->frames.back().function, "TestBody");
}

TEST(ExceptionsFromError, UsesAStackTheErrorCarries) {
  std::int64_t line = 0;
  const report::Error error =
      report::Error::with_stack("outer", addresses_here(line), std::make_shared<report::Error>("inner"));

  report::Event event;
  exceptions_from_error(event, &error, 10, system_platform(), built_root());
  exceptions_from_error(event, nullptr, 10, system_platform(), built_root());

  ASSERT_EQ(event.exception.size(), 2u);
  EXPECT_EQ(event.exception[0].value, "inner");
  EXPECT_FALSE(event.exception[0].stacktrace);  // the first record has a stack already
  EXPECT_EQ(event.exception[1].value, "outer");
  ASSERT_TRUE(event.exception[1].stacktrace);
  ASSERT_FALSE(event.exception[1].stacktrace->frames.empty());
  const Frame& own = event.exception[1].stacktrace->frames.back();
  EXPECT_EQ(own.function, "addresses_here");
  EXPECT_EQ(own.lineno, line);
}

TEST(SplitQualifiedName, MapsCppNamesOntoModuleAndFunction) {
  struct Case {
    std::string name, module, function;
  };
  // The split falls at the last "::" outside brackets, after return type, parameters, template
  // arguments, ABI tag, qualifiers and clone suffix are set aside. Thus "void
  // app::run<std::vector<int, ...> >(int)" gives "app" and "run", although "std::" comes later in
  // the text. A lambda stays part of the module together with its own parameter list. The plain
  // name "main" is the exception among names without a scope: it fills both parts.
  const Case cases[] = {
      {"main", "main", "main"},
      {"report::capture_message(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >)",
       "report", "capture_message"},
      {"report::EventSender::flush(std::chrono::duration<long, std::ratio<1l, 1000l> >) const",
       "report::EventSender", "flush"},
      {"app::Widget::~Widget()", "app::Widget", "~Widget"},
      {"void app::run<std::vector<int, std::allocator<int> > >(int)", "app", "run"},
      {"std::vector<int, std::allocator<int> > app::make[abi:cxx11](int)", "app", "make"},
      {"app::Box<int>::get() &&", "app::Box", "get"},
      {"app::(anonymous namespace)::helper()", "app::(anonymous namespace)", "helper"},
      {"app::Widget::operator()(int) const", "app::Widget", "operator()"},
      {"app::operator<<(std::ostream&, app::Widget const&)", "app", "operator<<"},
      {"app::Widget::operator new(unsigned long)", "app::Widget", "operator new"},
      {"app::run()::{lambda(int)#1}::operator()(int) const", "app::run::{lambda(int)#1}", "operator()"},
      {"app::f(int) [clone .cold]", "app", "f"},
      // No scope part: no module and no function.
      {"helper(int)", "", ""},
      {"backtrace_full", "", ""},
      {"", "", ""},
      // Made by the tool chain.
      {"_start", "", ""},
      {"__libc_start_main", "", ""},
      {"_GLOBAL__sub_I_main.cc", "", ""},
      {"__static_initialization_and_destruction_0(int, int)", "", ""},
  };
  for (const Case& c : cases) {
    const report::QualifiedName split = report::split_qualified_name(c.name);
    EXPECT_EQ(split.module, c.module) << c.name;
    EXPECT_EQ(split.function, c.function) << c.name;
  }
}

TEST(FrameFromLevel, DropsTheRuntimeTheTestFrameworkAndTheClient) {
  struct Case {
    CallLevel level;
    bool kept;
  };
  // Each level gives the function name, source file, line and the path of the binary holding the
  // code. Names are matched by whole namespace, so "reporter::helper()" stays while "report::"
  // goes, except where a namespace ends in "_test". Names without a scope need other evidence:
  // "qsort_r" is dropped for its library and "_M_invoke" for its header, while the same kind of
  // bare name from /src/main.cc stays.
  const Case cases[] = {
      {{"report::capture_message(std::string)", "/src/report/capture.cc", 1, ""}, false},
      {{"report::EventSender::flush() const", "/src/report/sender.cc", 1, ""}, false},
      {{"report::(anonymous namespace)::helper()", "/src/report/x.cc", 1, ""}, false},
      {{"report::stack_test::helper()", "/src/tests/x.cc", 1, ""}, true},
      {{"report_test::helper()", "/src/tests/x.cc", 1, ""}, true},
      {{"reporter::helper()", "/src/x.cc", 1, ""}, true},
      {{"std::function<void ()>::operator()() const", "/usr/include/c++/12/bits/std_function.h", 1, ""},
       false},
      {{"void std::__invoke_impl<void>(int)", "/usr/include/c++/12/bits/invoke.h", 1, ""}, false},
      {{"__gnu_cxx::__normal_iterator<int*>::operator++()", "", 0, ""}, false},
      {{"testing::Test::Run()", "", 0, ""}, false},
      {{"void testing::internal::HandleExceptionsInMethodIfSupported<testing::Test, void>()", "", 0, ""},
       false},
      {{"_start", "", 0, "/work/bin/logreport"}, false},
      {{"__libc_start_call_main", "", 0, ""}, false},
      {{"start_thread", "./nptl/pthread_create.c", 442, ""}, false},
      {{"qsort_r", "", 0, "/lib/x86_64-linux-gnu/libc.so.6"}, false},
      {{"std::terminate()", "", 0, "/lib/x86_64-linux-gnu/libstdc++.so.6"}, false},
      // An inlined function of internal linkage has only its bare name; its
      // file tells the client's own from the rest.
      {{"helper", LOGREPORT_SOURCE_DIR "/report/client/capture.cc", 12, ""}, false},
      {{"operator()", LOGREPORT_SOURCE_DIR "/tests/capture_test.cc", 12, ""}, true},
      // So are the C++ library's, from its headers.
      {{"_M_invoke", "/usr/include/c++/12/bits/std_function.h", 291, ""}, false},
      {{"__invoke_impl<void, main()::{lambda()#1}&>", "/usr/include/c++/12/bits/invoke.h", 61, ""}, false},
      {{"helper", "/usr/include/app/c++/main.cc", 3, ""}, true},
      // Kept, though without module and function.
      {{"_GLOBAL__sub_I_main.cc", "/src/main.cc", 3, "/work/bin/logreport"}, true},
      {{"helper", "/src/main.cc", 3, "/work/bin/logreport"}, true},
      {{"", "", 0, ""}, true},
  };
  for (const Case& c : cases) {
    // With this root the library's headers are those under /usr/include/c++/. A "c++" directory
    // deeper down, as in /usr/include/app/c++/main.cc, does not count and that frame is kept.
    EXPECT_EQ(report::frame_from_level(c.level, "/usr/include").has_value(), c.kept) << c.level.name;
  }
}

// A bare name from the C++ library's headers is dropped by where the
// headers are: <root>/c++/, the root as given.
TEST(FrameFromLevel, TheLibrarysHeadersAreThoseUnderTheRoot) {
  struct Case {
    std::string file, root;
    bool kept;
  };
  const Case cases[] = {
      {"/opt/gcc/include/c++/14/bits/std_function.h", "/opt/gcc/include", false},
      {"/opt/gcc/include/c++/14/bits/std_function.h", "/usr/include", true},
      {"/usr/include/c++/12/bits/std_function.h", "/opt/gcc/include", true},
      {"/usr/include/c++/12/bits/std_function.h", "/usr/inc", true},  // a plain byte prefix
      {"/usr/include/c++/12/bits/std_function.h", "", true},
  };
  for (const Case& c : cases) {
    const std::optional<Frame> frame = report::frame_from_level({"_M_invoke", c.file, 291, ""}, c.root);
    EXPECT_EQ(frame.has_value(), c.kept) << c.file << " under the root " << c.root;
  }
}

TEST(FrameFromLevel, PutsThePathIntoAbsPathOrFilename) {
  struct Case {
    std::string file, abs_path, filename;
  };
  // A path is absolute if it starts with a slash or backslash, or with a drive letter, a colon and
  // one of the two. "C:main.cc" is relative to the drive's current directory and so goes to
  // filename. Exactly one of the two fields is filled, and an empty path becomes the filename
  // "unknown".
  const Case cases[] = {
      {"/src/main.cc", "/src/main.cc", ""},
      {"C:\\src\\main.cc", "C:\\src\\main.cc", ""},
      {"c:/src/main.cc", "c:/src/main.cc", ""},
      {"\\src\\main.cc", "\\src\\main.cc", ""},
      {"C:", "", "C:"},
      {"C:main.cc", "", "C:main.cc"},
      {"src/main.cc", "", "src/main.cc"},
      {"", "", "unknown"},
  };
  for (const Case& c : cases) {
    const std::optional<Frame> frame = report::frame_from_level({"app::f()", c.file, 7, ""}, "/usr");
    ASSERT_TRUE(frame) << c.file;
    EXPECT_EQ(frame->abs_path, c.abs_path) << c.file;
    EXPECT_EQ(frame->filename, c.filename) << c.file;
    EXPECT_EQ(frame->lineno, 7);
  }
}

TEST(FrameFromLevel, MarksFramesInApp) {
  struct Case {
    std::string name, file, root;
    bool in_app;
  };
  // Two things take a frame out of the application: "vendor" or "third_party" anywhere in its
  // module, even inside a longer word, or a file path that begins with the root's bytes. So
  // "/usrlocal/src/a.cc" falls under "/usr" but "/us/src/a.cc" does not. An empty root is a prefix
  // of every path, even of an empty one, and leaves no frame in the application.
  const Case cases[] = {
      {"app::f()", "/src/app.cc", "/usr", true},
      {"app::f()", "src/app.cc", "/usr", true},
      {"app::f()", "", "/usr", true},
      {"vendor::lib::f()", "/src/a.cc", "/usr", false},
      {"app::invendored::f()", "/src/a.cc", "/usr", false},
      {"app::third_party::f()", "/src/a.cc", "/usr", false},
      {"vendor()", "/src/a.cc", "/usr", true},  // no module, only the function says "vendor"
      {"app::f()", "/usr/include/c++/12/vector", "/usr", false},
      {"app::f()", "/usrlocal/src/a.cc", "/usr", false},  // a plain byte prefix
      {"app::f()", "/us/src/a.cc", "/usr", true},
      {"app::f()", "/src/a.cc", "", false},
      {"app::f()", "", "", false},
      {"main", "/src/main.cc", "/src", false},
  };
  for (const Case& c : cases) {
    const std::optional<Frame> frame = report::frame_from_level({c.name, c.file, 1, ""}, c.root);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(frame->in_app, c.in_app) << c.name << " " << c.file << " root " << c.root;
  }
}

TEST(ToolchainRoot, IsTheEnvironmentsCleanedValueElseTheBuilds) {
  const std::string source = LOGREPORT_SOURCE_DIR;
  ASSERT_FALSE(built_root().empty());
  ASSERT_NE(built_root(), source);
  struct Case {
    report::Environment environment;
    std::string root;
  };
  const Case cases[] = {
      {report::Environment(), built_root()},
      {report::Environment({"LOGREPORT_TOOLCHAIN_ROOT="}), built_root()},
      {report::Environment({"LOGREPORT_TOOLCHAIN_ROOT=/" + source + "/./tests/..//"}), source},
      {report::Environment({"LOGREPORT_TOOLCHAIN_ROOT=C:\\tools\\gcc"}), "C:/tools/gcc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(report::toolchain_root(c.environment), c.root);
  }
}

// The root decides whether the caller's own frame is the application's,
// and so whether it gets its source lines.
TEST(ToolchainRoot, DecidesWhetherTheCallersFrameIsInAppAndGetsItsLines) {
  const std::string source = LOGREPORT_SOURCE_DIR;
  for (const std::string& root : {built_root(), source}) {
    SCOPED_TRACE(root);
    std::int64_t line = 0;
    std::optional<Stacktrace> stack = stack_here(line, system_platform(), root);
    ASSERT_TRUE(stack);
    ASSERT_FALSE(stack->frames.empty());
    report::Event event;
    event.exception.emplace_back().stacktrace = std::move(stack);
    report::make_contextify_frames()(event);
    const Frame& own = event.exception[0].stacktrace->frames.back();
    ASSERT_EQ(own.function, "stack_here");
    EXPECT_EQ(own.in_app, root != source);
    EXPECT_EQ(own.context_line.empty(), root == source) << own.context_line;
  }
}

// Each start reads the root from the environment of its own platform: a
// second start with another environment takes the new root.
TEST(ToolchainRoot, EachStartTakesTheRootOfItsEnvironment) {
  const std::string source = LOGREPORT_SOURCE_DIR;
  struct Stopping {
    ~Stopping() { report::stop(); }
  };
  for (const bool source_is_root : {true, false, true}) {
    SCOPED_TRACE(source_is_root ? "the source tree as the root" : "the build's root");
    TestPlatform platform(source_is_root ? report::Environment({"LOGREPORT_TOOLCHAIN_ROOT=" + source})
                                         : report::Environment());
    std::optional<report::Event> captured;
    report::ClientSettings settings;
    settings.release = "stacktrace-test";  // no git is asked
    settings.before_send = [&captured](report::Event event) -> std::optional<report::Event> {
      captured = std::move(event);
      return std::nullopt;
    };
    ASSERT_TRUE(report::start(std::move(settings), platform));
    const Stopping stopping;
    ASSERT_NE(report::current_client(), nullptr);
    EXPECT_EQ(report::current_client()->toolchain_root, source_is_root ? source : built_root());

    EXPECT_EQ(report::capture_message(""), std::nullopt);  // the hook keeps it
    ASSERT_TRUE(captured);
    ASSERT_EQ(captured->exception.size(), 1u);
    ASSERT_TRUE(captured->exception[0].stacktrace);
    ASSERT_FALSE(captured->exception[0].stacktrace->frames.empty());
    const Frame& own = captured->exception[0].stacktrace->frames.back();
    EXPECT_EQ(own.function, "TestBody");
    EXPECT_EQ(own.in_app, !source_is_root);
    EXPECT_EQ(own.context_line.empty(), source_is_root) << own.context_line;
  }
}

// The build's root is where the C++ library's headers live, not the prefix
// the compiler is installed in: a program built under /usr/src or
// /usr/local keeps its own frames.
TEST(ToolchainRoot, BuiltRootHoldsTheLibraryHeadersAndNoApplicationTree) {
  // A default Environment stands for one without the override, so this is the root set by the
  // build, whatever the variable holds during the test run.
  const std::string root(report::toolchain_root(report::Environment()));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/c++")) << root;
  for (const char* file : {"/usr/src/app/main.cc", "/usr/local/src/app/main.cc", "/opt/app/main.cc"}) {
    const std::optional<Frame> frame = report::frame_from_level({"main", file, 1, ""}, root);
    ASSERT_TRUE(frame) << file;
    EXPECT_TRUE(frame->in_app) << file << " under the root " << root;
  }
}

TEST(CleanToolchainRoot, CleansLikeASlashPath) {
  struct Case {
    std::string value, root;
  };
  // Empty and single-dot components go, and ".." removes the component before it:
  // "/usr/./lib/../include/." becomes "/usr/include". At the top, "/.." stays "/", while in the
  // relative "opt/../.." the second ".." has nothing to remove and remains. An empty value stays
  // empty rather than becoming ".". Backslashes turn into slashes only after the cleaning, which
  // is why the last case keeps both its ".." and its final slash.
  const Case cases[] = {
      {"", ""},
      {"/usr", "/usr"},
      {"/usr/", "/usr"},
      {"//usr///lib//", "/usr/lib"},
      {"/usr/./lib/../include/.", "/usr/include"},
      {"/..", "/"},
      {"/", "/"},
      {"opt/../..", ".."},
      {"opt/..", "."},
      {"./gcc", "gcc"},
      {"C:\\tools\\gcc", "C:/tools/gcc"},
      {"C:\\tools\\..\\gcc\\", "C:/tools/../gcc/"},  // "\" is no separator while cleaning
  };
  for (const Case& c : cases) EXPECT_EQ(report::clean_toolchain_root(c.value), c.root) << c.value;
}

// A temporary directory with source files in it, made the working directory
// while the test runs.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time dir_ goes away.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // The path is relative to the temporary directory, and missing parent directories are made.
  // Writing to an existing file replaces its contents. The stream is a temporary that closes at
  // the end of its statement, so the data is in the file when the path is returned.
  std::string write(const std::string& relative, const std::string& contents) {
    const std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    return path.string();
  }

  // in_app is set because frames outside the application are passed over when source lines are
  // added.
  static Frame frame_at(std::string abs_path, std::int64_t lineno) {
    Frame frame;
    frame.abs_path = std::move(abs_path);
    frame.lineno = lineno;
    frame.in_app = true;
    return frame;
  }

  static report::Event event_with(Frame frame) {
    report::Exception exception;
    exception.value = "x";
    exception.stacktrace.emplace().frames.push_back(std::move(frame));
    report::Event event;
    event.exception.push_back(std::move(exception));
    return event;
  }

  // The frame after the ContextifyFrames step ran on an event holding it.
  Frame contextified(Frame frame) {
    // The event is local, so the frame is returned as a copy. context_ is not: what one call
    // caches about a file or a search is seen by later calls in the same test.
    report::Event event = event_with(std::move(frame));
    context_.add_source_context(event);
    return event.exception[0].stacktrace->frames[0];
  }

  test_support::TempDir dir_{"stacktrace"};
  std::filesystem::path old_cwd_;
  report::SourceContext context_;
};

using Lines = std::vector<std::string>;

TEST_F(SourceFiles, AddsTheLinesAroundTheFramesLine) {
  const std::string seven = write("seven.cc", "one\ntwo\nthree\nfour\n\nsix\nseven");
  const std::string ends_with_lf = write("lf.cc", "alpha\nbeta\n");
  const std::string crlf = write("crlf.cc", "a\r\nb\r\n");
  struct Case {
    std::string path;
    std::int64_t lineno;
    Lines pre;
    std::string line;
    Lines post;
  };
  const Case cases[] = {
      {seven, 1, {}, "one", {"two", "three", "four", "", "six"}},
      {seven, 3, {"one", "two"}, "three", {"four", "", "six", "seven"}},
      {seven, 5, {"one", "two", "three", "four"}, "", {"six", "seven"}},  // an empty source line
      {seven, 7, {"two", "three", "four", "", "six"}, "seven", {}},
      {seven, 8, {}, "", {}},
      {seven, 0, {}, "", {}},
      {ends_with_lf, 2, {"alpha"}, "beta", {""}},
      {ends_with_lf, 3, {"alpha", "beta"}, "", {}},
      {crlf, 1, {}, "a\r", {"b\r", ""}},
      {dir_ / "missing.cc", 1, {}, "", {}},
  };
  for (const Case& c : cases) {
    const Frame frame = contextified(frame_at(c.path, c.lineno));
    EXPECT_EQ(frame.pre_context, c.pre) << c.path << ":" << c.lineno;
    EXPECT_EQ(frame.context_line, c.line) << c.path << ":" << c.lineno;
    EXPECT_EQ(frame.post_context, c.post) << c.path << ":" << c.lineno;
  }
}

TEST_F(SourceFiles, AnEmptySourceLineIsLeftOutOfTheDocument) {
  const std::string path = write("seven.cc", "one\ntwo\nthree\nfour\n\nsix\nseven");
  report::Event event = event_with(frame_at(path, 5));
  context_.add_source_context(event);
  const std::expected<std::string, report::Error> document = report::write_event_document(event);
  ASSERT_TRUE(document) << document.error().text();
  // An empty context_line is omitted rather than written as an empty string, but the lines around
  // it are still sent.
  EXPECT_EQ(document->find("context_line"), std::string::npos) << *document;
  EXPECT_NE(document->find(R"("pre_context":["one","two","three","four"])"), std::string::npos) << *document;
  EXPECT_NE(document->find(R"("post_context":["six","seven"])"), std::string::npos) << *document;
}

TEST_F(SourceFiles, LeavesFramesThatAreNotInAppOrHaveNoPath) {
  const std::string path = write("a.cc", "one\ntwo\n");
  // The file and line do exist, so the cleared flag is the only thing that can keep the lines
  // away.
  Frame not_in_app = frame_at(path, 1);
  not_in_app.in_app = false;
  Frame without_path = frame_at("", 1);
  without_path.filename = "a.cc";  // exists relative to the working directory, but is no abs_path

  for (const Frame& frame : {contextified(not_in_app), contextified(without_path)}) {
    EXPECT_TRUE(frame.pre_context.empty());
    EXPECT_EQ(frame.context_line, "");
    EXPECT_TRUE(frame.post_context.empty());
  }
}

TEST_F(SourceFiles, FindsAMovedSourceByDroppingLeadingComponents) {
  write("src/app/main.cc", "found\n");
  write("top/src/lib.cc", "full path without its slash\n");

  // Found after dropping one and after dropping two components.
  EXPECT_EQ(contextified(frame_at("/build/src/app/main.cc", 1)).context_line, "found");
  // Components are dropped from the front one at a time: "b/src/app/main.cc" does not exist under
  // the working directory, the next try "src/app/main.cc" does.
  EXPECT_EQ(contextified(frame_at("/a/b/src/app/main.cc", 1)).context_line, "found");
  // The result is relative, so it names the file only as long as the working directory stays the
  // same.
  EXPECT_EQ(context_.locate("/build/src/app/main.cc"), "src/app/main.cc");
  // "top/src/lib.cc" exists here but is never tried, and "src/lib.cc" does not.
  EXPECT_EQ(contextified(frame_at("/top/src/lib.cc", 1)).context_line, "");

  // A search that failed is not repeated, even once the file is there.
  write("src/lib.cc", "late\n");
  // The search for this path already failed in the lookup above, and that failure is what answers
  // here: a new search would now find src/lib.cc.
  EXPECT_EQ(context_.locate("/top/src/lib.cc"), "");
  // A path that exists as named is taken as it is and not remembered.
  const std::string existing = write("x/y.cc", "y\n");
  EXPECT_EQ(context_.locate(existing), existing);
  std::filesystem::remove(existing);
  // Had the hit been remembered, the old path would come back. The search by dropping components
  // ends at "x/y.cc" in the working directory, which is the same removed file.
  EXPECT_EQ(context_.locate(existing), "");
}

TEST_F(SourceFiles, ReadsEachFileOnce) {
  const std::string path = write("a.cc", "one\ntwo\nthree\n");
  const std::string missing = dir_ / "missing.cc";

  const report::ContextLines lines = context_.read_context_lines(path, 2, -1);
  // The file is loaded whole on first use, although only one line is asked for here; the later
  // request for its neighbours is served from the same copy.
  EXPECT_EQ(lines.lines, Lines{"two"});  // a negative count counts as 0
  EXPECT_EQ(lines.index, 0u);
  EXPECT_TRUE(context_.read_context_lines(missing, 1, 5).lines.empty());

  write("a.cc", "changed\n");
  write("missing.cc", "now here\n");
  // The old three lines are expected although the file now says "changed". The missing file
  // likewise stays missing, because a failed read is remembered as well.
  EXPECT_EQ(context_.read_context_lines(path, 2, 1).lines, (Lines{"one", "two", "three"}));
  // index is the position of the requested line within the returned lines, here 1 because one line
  // precedes it. It is not a position in the file.
  EXPECT_EQ(context_.read_context_lines(path, 2, 1).index, 1u);
  EXPECT_TRUE(context_.read_context_lines(missing, 1, 5).lines.empty());
}

TEST_F(SourceFiles, ThreadsShareTheCaches) {
  const std::string here = write("a.cc", "one\ntwo\nthree\n");
  write("src/b.cc", "bee\n");
  std::vector<std::thread> threads;
  std::vector<Frame> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // i is captured by value, since the loop changes it while threads run. Each thread writes only
    // its own element of results, which was sized beforehand and does not move, so only context_
    // is really shared. Even threads meet in the file cache, odd ones in the path search too.
    threads.emplace_back([&, i] {
      results[i] = contextified(frame_at(i % 2 == 0 ? here : "/moved/src/b.cc", i % 2 == 0 ? 2 : 1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].context_line, i % 2 == 0 ? "two" : "bee") << i;
  }
}

// The file read checks what it opened, not what the search saw: the path
// may name something else by then.
TEST_F(SourceFiles, ReadsOnlyRegularFilesUpToTheBound) {
  const std::string fifo = dir_ / "fifo.cc";
  // Nobody opens the other end, so an ordinary blocking open for reading would wait forever. The
  // read below must return with nothing instead.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string at_bound = write("at_bound.cc", "first\n");
  std::filesystem::resize_file(at_bound, report::SourceContext::kMaxSourceBytes);
  const std::string above = write("above.cc", "first\n");
  std::filesystem::resize_file(above, report::SourceContext::kMaxSourceBytes + 1);

  EXPECT_TRUE(context_.read_context_lines(fifo, 1, 5).lines.empty());
  // A device that exists and can be opened but has no end, so reading it until the end of the file
  // would not finish.
  EXPECT_TRUE(context_.read_context_lines("/dev/zero", 1, 5).lines.empty());
  EXPECT_EQ(context_.read_context_lines(at_bound, 1, 0).lines, Lines{"first"});
  EXPECT_TRUE(context_.read_context_lines(above, 1, 0).lines.empty());
}

TEST_F(SourceFiles, EmptyFileHasOneEmptyLine) {
  const std::string path = write("empty.cc", "");
  const report::ContextLines lines = context_.read_context_lines(path, 1, 5);
  EXPECT_EQ(lines.lines, Lines{""});
  EXPECT_TRUE(context_.read_context_lines(path, 2, 5).lines.empty());
}

}  // namespace
}  // namespace report_test
