// Exceptions from errors, call stacks and the source context of frames.
//
//   Event event;
//   exceptions_from_error(event, &error, settings.max_error_depth);
//   make_contextify_frames()(event);  // adds source lines to in-app frames
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "report/base/error.h"
#include "report/event/event.h"
#include "report/event/event_processor.h"

namespace report {

// The most call levels a recorded stack keeps; an inlined call counts as a
// level of its own. The outermost levels beyond it are lost.
inline constexpr std::size_t kMaxStackLevels = 100;

// Appends one exception record per error of the chain (at most max_depth),
// gives the first record the current stack when it has none, and reverses
// the list so that the innermost cause comes first.
void exceptions_from_error(Event& event, const Error* error, int max_depth);

// The calling thread's stack, or nullopt when no level can be captured.
std::optional<Stacktrace> record_current_stack();

// Code addresses of the calling thread's physical call frames, innermost
// first, at most kMaxStackLevels. Each is already the address of the call
// instruction (a return address minus one), ready to be resolved; one
// address stands for several levels where calls were inlined into it.
std::vector<std::uintptr_t> record_current_addresses();

// Frame records for `addresses` (innermost first), outermost first, with the
// runtime's, the test framework's and the client's own levels left out. The
// innermost kMaxStackLevels levels are kept.
std::vector<Frame> frames_from_addresses(std::span<const std::uintptr_t> addresses);

// One resolved call level.
struct CallLevel {
  std::string name;    // demangled qualified name, e.g. "report::flush(int)"
  std::string file;    // source path as the build recorded it; may be empty
  std::int64_t line = 0;
  std::string object;  // the shared object or program the code lives in
};

// Every level of `addresses`, inlined ones included, innermost first, at
// most kMaxStackLevels. Only the main program's debug info is read: a
// function of the client itself (dropped from frames, see frame_from_level)
// is one level with its symbol's name, and a level in a shared object has
// only the name the object exports; neither has a file or line.
std::vector<CallLevel> resolve_addresses(std::span<const std::uintptr_t> addresses);

struct QualifiedName {
  std::string module;
  std::string function;
};

// Our mapping of C++ names onto module and function. The parameter list,
// template arguments and a leading return type are removed; what remains is
// a list of scopes joined by "::". Every enclosing scope (namespaces and
// classes alike: the demangled name cannot tell them apart) is the module,
// the innermost name is the function:
//   "report::capture_message(std::string)" -> "report", "capture_message"
//   "report::EventSender::flush() const"   -> "report::EventSender", "flush"
// The entry point "main" is module "main", function "main". Any other name
// without a scope, the empty name and names the tool chain made itself
// (reserved: "__..." or "_" and a capital, e.g. "_start",
// "_GLOBAL__sub_I_x") give an empty module and function.
QualifiedName split_qualified_name(std::string_view name);

// The frame for one level, or nullopt when the level is dropped: the C and
// C++ runtimes (libc, the loader, libstdc++, libgcc, "std::", "__gnu_cxx::",
// inlined levels from the C++ library's headers under
// <toolchain_root>/c++/, which carry only a bare name, process and thread
// start-up), the test framework ("testing::") and the
// client itself (module "report" or "report::...") unless the module ends
// in "_test". The client's own tests therefore put the functions whose
// frames they check into a namespace ending in "_test" (ours: report_test),
// or outside "report" altogether.
std::optional<Frame> frame_from_level(const CallLevel& level, std::string_view toolchain_root);

// The tool-chain root: LOGREPORT_TOOLCHAIN_ROOT when set and not empty,
// else the directory of the C++ library's headers that the build recorded
// (such as /usr/include); read once, by the start of the client or the
// first use before it.
std::string_view toolchain_root();

// A root value as the tool-chain root uses it: a non-empty value cleaned as
// a slash-separated path ("//" merged, "." dropped, ".." resolved, no
// trailing "/"), then every "\" turned into "/". Empty stays empty.
std::string clean_toolchain_root(std::string_view value);

// Lines around a requested line, and the index of that line among them.
struct ContextLines {
  std::vector<std::string> lines;
  std::size_t index = 0;
};

// The two caches of the ContextifyFrames step, alive as long as the client.
class SourceContext {
 public:
  static constexpr int kContextCount = 5;
  // Larger files are taken as unreadable. Every line of a file read is kept
  // as long as the client lives, and the read happens inside capture; source
  // files, generated ones included, stay far below this.
  static constexpr std::int64_t kMaxSourceBytes = 8 << 20;

  // Adds source lines to every in-app frame of the event's exceptions and
  // threads. Frames whose source cannot be found or read stay as they were.
  void add_source_context(Event& event);

  // Where the source file of `abs_path` can be read: abs_path itself when a
  // regular file is there, else a path relative to the working directory,
  // made by dropping leading components, that names a regular file. Empty
  // when there is none.
  std::string locate(const std::string& abs_path);

  // Up to `count` lines before and after `line` (from 1) of the file, read
  // and split at every line feed once. Empty lines for a file that cannot
  // be read (not a regular file, or above kMaxSourceBytes) or a line
  // outside it.
  ContextLines read_context_lines(const std::string& path, std::int64_t line, int count);

 private:
  void add_to_frame(Frame& frame);

  // abs_path -> the located path, or "" when the search found nothing.
  // Not held across a file test: two searches for one path may race, and
  // the later outcome is kept.
  std::shared_mutex located_mutex_;
  std::unordered_map<std::string, std::string> located_;

  // path -> its lines, or nullopt when it could not be read. The lock is
  // held for the whole read so one file is read by one thread at a time.
  std::mutex lines_mutex_;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> lines_;
};

// The ContextifyFrames step with a fresh SourceContext of its own (count 5).
// Never drops an event.
EventProcessor make_contextify_frames();

}  // namespace report
