// The symbolizer: code addresses of the calling thread's stack, and the call
// levels they stand for, read from the main program's symbol table and
// debug info.
//
//   std::vector<std::uintptr_t> addresses = record_current_addresses();
//   for (const CallLevel& level : resolve_addresses(addresses, platform).value_or({})) ...
//   // {"report_test::helper()", "/src/tests/x_test.cc", 12, "/src/build/x_test"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "report/platform/platform.h"

namespace report {

// The most call levels a recorded stack keeps; an inlined call counts as a
// level of its own. The outermost levels beyond it are lost.
inline constexpr std::size_t kMaxStackLevels = 100;

// Code addresses of the calling thread's physical call frames, innermost
// first, at most kMaxStackLevels. Each is already the address of the call
// instruction (a return address minus one), ready to be resolved; one
// address stands for several levels where calls were inlined into it.
std::vector<std::uintptr_t> record_current_addresses();

// One resolved call level.
struct CallLevel {
  std::string name;    // demangled qualified name, e.g. "report::flush(int)"
  std::string file;    // source path as the build recorded it; may be empty
  std::int64_t line = 0;
  std::string object;  // the shared object or program the code lives in
};

// Every level of `addresses`, inlined ones included, innermost first, at
// most kMaxStackLevels; nullopt when the main program's levels cannot be
// named. Names come from the program's ELF symbol table, read from the
// program's own file (see open_program_file) in this process; files, lines
// and inlined levels from its debug info, read from the same file by a
// child process (`platform`'s fork) forked from a thread of its own (the
// lookup thread, started with `platform` and joined before this returns). A stripped program (no
// symbol table) takes both from its separate debug file, found by build ID
// (see open_debug_file). A function of the client
// itself (dropped from frames, see frame_from_level) is one level with its
// symbol's name, and a level in a shared object has only the name the
// object exports; neither has a file or line. When the child cannot run,
// fails or takes over a second, each address of the program is one level
// with its symbol's name and no file or line, and one that no symbol holds
// is left out: the levels say less, never something the debug info would
// not. With the symbol table unreadable, or no file proven to be the
// program, there are no levels at all (nullopt).
// Why the fork is safe while the sender's thread runs: platform.h.
std::optional<std::vector<CallLevel>> resolve_addresses(std::span<const std::uintptr_t> addresses,
                                                        const Platform& platform);

}  // namespace report
