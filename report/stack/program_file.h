// The main program as the loader mapped it, the file it was mapped from,
// and the names its ELF symbol table gives to code addresses: what the
// symbolizer can name without any debug info.
//
//   const MainProgram program(platform.program_image());      // from the loader's list
//   ProgramFile file = open_program_file(program, platform);  // /proc/self/exe, else AT_EXECFN
//   std::optional<std::vector<std::string>> names = function_symbols(file.fd(), program, pcs);
//   // {"main", "_ZN6report15capture_messageENSt7__cxx1112basic_string...", ""}
//   // A stripped program (a distribution's): its names and debug info are in
//   ProgramFile debug = open_debug_file(program);    // /usr/lib/debug/.build-id/ab/cdef....debug
#pragma once

#include <link.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "report/platform/platform.h"

namespace report {

// The program's mapping, from the loader's list (which names it first).
struct MainProgram {
  std::uintptr_t bias = 0;  // what the loader added to every address of the file
  std::span<const ElfW(Phdr)> headers;

  explicit MainProgram(const ProgramImage& image) noexcept : bias(image.bias), headers(image.headers) {}
  // Whether pc lies in one of the program's loaded segments.
  bool holds(std::uintptr_t pc) const;
};

// An open descriptor of the program's own file, closed with the object;
// fd() is -1 when no file could be proven to be the program.
class ProgramFile {
 public:
  ProgramFile() = default;
  explicit ProgramFile(int fd) : fd_(fd) {}
  ProgramFile(ProgramFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProgramFile& operator=(ProgramFile&&) = delete;
  ~ProgramFile();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The file the program runs from: /proc/self/exe, else the path the
// program was started by (AT_EXECFN, which the loader also sets when it
// starts the program itself), taken only when its GNU build ID, or without
// one the bytes of its code, are those in memory. Without /proc, after the
// file was replaced, or from a file that is not the program (the loader's
// own, when it started the program), there is none rather than a wrong one.
ProgramFile open_program_file(const MainProgram& program, const Platform& platform);

// Where a distribution keeps the separate debug files of its stripped
// programs: each under .build-id/, named by its program's GNU build ID in
// hex, the first byte a directory of its own ("ab/cdef0123....debug").
inline constexpr const char* kDebugFileRoot = "/usr/lib/debug/.build-id/";

// The program's separate debug file (its symbol table and debug info, with
// the program's addresses), found under kDebugFileRoot by the build ID in
// memory, and taken only when the file holds that same build ID: a debug
// file of another build gives none, never wrong names. None for a program
// without a build ID.
ProgramFile open_debug_file(const MainProgram& program);

// For each of `pcs`, the mangled name of the function symbol of the
// program's symbol table (.symtab) that holds it, or "" where none does or
// the pc is not the program's. Among symbols of one address a global name
// wins over a weak one, a weak one over a local one. nullopt when the file
// has no symbol table or it cannot be read. Reads the table in pieces: the
// memory used grows with the names found, not with the table.
std::optional<std::vector<std::string>> function_symbols(int fd, const MainProgram& program,
                                                         std::span<const std::uintptr_t> pcs);

}  // namespace report
