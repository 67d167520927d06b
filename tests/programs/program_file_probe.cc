// Run by stacktrace_test, built in two forms that differ in their notes:
// without a build ID, and (LOGREPORT_PROBE_ID_AFTER_NOTE) with one that
// follows other notes in the same segment. It says whether the running
// program's file can be found and proven:
//
//   program_file_probe --describe          the notes in memory, e.g.
//                                          "notes: GNU/1 LRPT/3 GNU/3 GNU/3", then
//                                          "interp PATH", "code OFFSET" and
//                                          (with the note) "build_id OFFSET"
//   program_file_probe [REPLACEMENT SELF]  "proven" or "refused", after
//                                          renaming REPLACEMENT over SELF
//
// The replacement lets a test give the path the program was started by a
// file other than the one mapped (run through the loader, /proc/self/exe is
// the loader's own file).
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "report/platform/system_platform.h"
#include "report/stack/program_file.h"

#if defined(LOGREPORT_PROBE_ID_AFTER_NOTE)
// A note of another owner whose name needs padding ("LRPT" and its NUL: 5
// bytes) and whose type is the number of a GNU build ID, a GNU build ID of 7
// bytes (too short to tell files apart; padded to 8), then one of 8 bytes,
// the shortest that counts, in one section of the "a" flag and the note type.
asm(R"(
  .pushsection .note.logreport_probe, "a", %note
  .balign 4
  .long 5, 8, 3
  .asciz "LRPT"
  .byte 0, 0, 0
  .quad 0x0123456789abcdef
  .long 4, 7, 3
  .asciz "GNU"
  .byte 1, 2, 3, 4, 5, 6, 7, 0
  .long 4, 8, 3
  .asciz "GNU"
  .globl logreport_probe_build_id
logreport_probe_build_id:
  .quad 0x1122334455667788
  .popsection
)");
extern "C" const char logreport_probe_build_id[];
#endif

// Code that never runs: the test changes its bytes in a copy of the file.
extern "C" [[gnu::noinline, gnu::used]] int logreport_probe_never_called(int x) { return x * 7 + 3; }

namespace {

// The file offset of a loaded address of the program; 0 when none holds it.
std::uint64_t file_offset(const report::MainProgram& program, const void* address) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(address) - program.bias;
  for (const ElfW(Phdr)& header : program.headers) {
    if (header.p_type == PT_LOAD && at >= header.p_vaddr && at - header.p_vaddr < header.p_filesz) {
      return header.p_offset + (at - header.p_vaddr);
    }
  }
  return 0;
}

void describe(const report::MainProgram& program) {
  std::printf("notes:");
  for (const ElfW(Phdr)& header : program.headers) {
    if (header.p_type != PT_NOTE) continue;
    const std::size_t align = header.p_align == 8 ? 8 : 4;
    const auto round = [align](std::size_t n) { return (n + align - 1) / align * align; };
    const char* segment = reinterpret_cast<const char*>(program.bias + header.p_vaddr);
    for (std::size_t at = 0; at + sizeof(ElfW(Nhdr)) <= header.p_filesz;) {
      ElfW(Nhdr) note;
      std::memcpy(&note, segment + at, sizeof note);
      std::printf(" %.*s/%u", static_cast<int>(note.n_namesz > 0 ? note.n_namesz - 1 : 0), segment + at + sizeof note,
                  static_cast<unsigned>(note.n_type));
      at += sizeof note + round(note.n_namesz) + round(note.n_descsz);
    }
  }
  std::printf("\n");
  for (const ElfW(Phdr)& header : program.headers) {
    if (header.p_type == PT_INTERP) {
      std::printf("interp %s\n", reinterpret_cast<const char*>(program.bias + header.p_vaddr));
    }
  }
  std::printf("code %llu\n", static_cast<unsigned long long>(file_offset(
                                 program, reinterpret_cast<const void*>(&logreport_probe_never_called))));
#if defined(LOGREPORT_PROBE_ID_AFTER_NOTE)
  std::printf("build_id %llu\n", static_cast<unsigned long long>(file_offset(program, logreport_probe_build_id)));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const report::SystemPlatform platform(report::Environment::of_process());
  const report::MainProgram program(platform.program_image());
  if (argc == 2 && std::string_view(argv[1]) == "--describe") {
    describe(program);
    return 0;
  }
  if (argc == 3 && std::rename(argv[1], argv[2]) != 0) {
    std::perror("rename");
    return 2;
  }
  const report::ProgramFile file = report::open_program_file(program, platform);
  std::puts(file.fd() >= 0 ? "proven" : "refused");
  return 0;
}
