// The program's own file and its symbol table, read with pread alone: no
// ELF library, no mapping of the file, so that a file changed under us can
// cost the names but not the process.
#include "report/stack/program_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "report/platform/io.h"

namespace report {
namespace {

// Exactly `size` bytes at `offset`; false on a short file or an error.
bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return io::pread_full(fd, out, size, offset) == static_cast<ssize_t>(size);
}

// Whether the file holds `size` bytes at `offset` equal to those at `memory`.
bool file_holds(int fd, std::uint64_t offset, const char* memory, std::size_t size) {
  std::vector<char> piece(std::min<std::size_t>(size, 64 * 1024));
  for (std::size_t done = 0; done < size;) {
    const std::size_t length = std::min(piece.size(), size - done);
    if (!read_at(fd, piece.data(), length, offset + done) || std::memcmp(piece.data(), memory + done, length) != 0) {
      return false;
    }
    done += length;
  }
  return true;
}

// Where the GNU build ID lies in memory and in the file.
struct BuildId {
  const char* memory = nullptr;
  std::uint64_t file_offset = 0;
  std::size_t size = 0;
};

BuildId build_id(const MainProgram& program) {
  for (const ElfW(Phdr)& header : program.headers) {
    if (header.p_type != PT_NOTE) continue;
    const std::size_t align = header.p_align == 8 ? 8 : 4;
    const auto round = [align](std::size_t n) { return (n + align - 1) / align * align; };
    const char* segment = reinterpret_cast<const char*>(program.bias + header.p_vaddr);
    std::size_t at = 0;
    while (at < header.p_filesz && header.p_filesz - at >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, segment + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + round(note.n_namesz);
      if (desc_at > header.p_filesz || note.n_descsz > header.p_filesz - desc_at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(segment + name_at, "GNU", 4) == 0 &&
          note.n_descsz >= 8) {
        return {.memory = segment + desc_at, .file_offset = header.p_offset + desc_at, .size = note.n_descsz};
      }
      at = desc_at + round(note.n_descsz);
    }
  }
  return {};
}

// Whether fd is the file the program was mapped from: its build ID, or
// without one every byte of its code, is the program's.
bool is_program_file(int fd, const MainProgram& program) {
  if (const BuildId id = build_id(program); id.memory != nullptr) {
    return file_holds(fd, id.file_offset, id.memory, id.size);
  }
  bool code = false;
  for (const ElfW(Phdr)& header : program.headers) {
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const char* memory = reinterpret_cast<const char*>(program.bias + header.p_vaddr);
    if (!file_holds(fd, header.p_offset, memory, header.p_filesz)) return false;
    code = true;
  }
  return code;
}

// Whether the file's note sections hold the GNU build ID `id`. Read through
// the section headers: a debug file keeps the program's sections and notes,
// but not the program's file offsets in its segments.
bool file_has_build_id(int fd, const BuildId& id) {
  ElfW(Ehdr) header;
  if (!read_at(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) {
    return false;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), header.e_shoff)) return false;
  // A build ID note is a few dozen bytes; a larger note section is not read.
  constexpr std::uint64_t kLargestNotes = 4096;
  for (const ElfW(Shdr)& section : sections) {
    if (section.sh_type != SHT_NOTE || section.sh_size > kLargestNotes || (section.sh_flags & SHF_COMPRESSED) != 0) {
      continue;
    }
    std::vector<char> notes(section.sh_size);
    if (!read_at(fd, notes.data(), notes.size(), section.sh_offset)) return false;
    const std::size_t align = section.sh_addralign == 8 ? 8 : 4;
    const auto round = [align](std::size_t n) { return (n + align - 1) / align * align; };
    std::size_t at = 0;
    while (notes.size() - at >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const std::size_t name_at = at + sizeof note;
      const std::size_t desc_at = name_at + round(note.n_namesz);
      if (desc_at > notes.size() || note.n_descsz > notes.size() - desc_at) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        return note.n_descsz == id.size && std::memcmp(notes.data() + desc_at, id.memory, id.size) == 0;
      }
      at = desc_at + round(note.n_descsz);
    }
  }
  return false;
}

// A NUL-terminated string of at most `limit` bytes at `offset`; empty when
// there is none or it is longer than any name.
std::string read_string(int fd, std::uint64_t offset, std::uint64_t limit) {
  constexpr std::size_t kPiece = 256;
  constexpr std::size_t kLongestName = 64 * 1024;
  std::string text;
  char piece[kPiece];
  while (text.size() < std::min<std::uint64_t>(limit, kLongestName)) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - text.size()));
    if (!read_at(fd, piece, length, offset + text.size())) return {};
    const std::string_view got(piece, length);
    const std::size_t end = got.find('\0');
    text.append(got.substr(0, end));
    if (end != std::string_view::npos) return text;
  }
  return {};
}

}  // namespace

bool MainProgram::holds(std::uintptr_t pc) const {
  return std::ranges::any_of(headers, [&](const ElfW(Phdr)& header) {
    const std::uintptr_t start = bias + header.p_vaddr;
    return header.p_type == PT_LOAD && pc >= start && pc - start < header.p_memsz;
  });
}

ProgramFile::~ProgramFile() {
  if (fd_ >= 0) ::close(fd_);
}

ProgramFile open_program_file(const MainProgram& program, const Platform& platform) {
  for (const char* path : platform.program_paths()) {
    if (path == nullptr || *path == '\0') continue;
    // Not blocking: the path may name a FIFO by now.
    ProgramFile file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status{};
    if (file.fd() >= 0 && ::fstat(file.fd(), &status) == 0 && S_ISREG(status.st_mode) &&
        is_program_file(file.fd(), program)) {
      return file;
    }
  }
  return {};
}

ProgramFile open_debug_file(const MainProgram& program) {
  const BuildId id = build_id(program);
  if (id.memory == nullptr) return {};
  constexpr char kHex[] = "0123456789abcdef";
  std::string path = kDebugFileRoot;
  for (std::size_t i = 0; i < id.size; ++i) {
    const auto byte = static_cast<unsigned char>(id.memory[i]);
    path += kHex[byte >> 4];
    path += kHex[byte & 0xf];
    if (i == 0) path += '/';
  }
  path += ".debug";
  ProgramFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status{};
  if (file.fd() >= 0 && ::fstat(file.fd(), &status) == 0 && S_ISREG(status.st_mode) && file_has_build_id(file.fd(), id)) {
    return file;
  }
  return {};
}

std::optional<std::vector<std::string>> function_symbols(int fd, const MainProgram& program,
                                                         std::span<const std::uintptr_t> pcs) {
  ElfW(Ehdr) header;
  if (!read_at(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) {
    return std::nullopt;
  }
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (!read_at(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), header.e_shoff)) return std::nullopt;
  const auto symtab = std::ranges::find(sections, SHT_SYMTAB, &ElfW(Shdr)::sh_type);
  if (symtab == sections.end() || symtab->sh_entsize != sizeof(ElfW(Sym)) || symtab->sh_link >= sections.size() ||
      sections[symtab->sh_link].sh_type != SHT_STRTAB) {
    return std::nullopt;
  }
  const ElfW(Shdr)& strtab = sections[symtab->sh_link];

  // The pcs as addresses of the file, in order, each with its place in `pcs`.
  struct Target {
    std::uintptr_t address;
    std::size_t index;
  };
  std::vector<Target> targets;
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    if (program.holds(pcs[i])) targets.push_back({pcs[i] - program.bias, i});
  }
  std::ranges::sort(targets, {}, &Target::address);

  struct Best {
    ElfW(Addr) start = 0;
    ElfW(Word) name = 0;
    int rank = -1;  // none yet
  };
  std::vector<Best> best(pcs.size());
  std::vector<ElfW(Sym)> piece(1024);
  const std::uint64_t count = symtab->sh_size / sizeof(ElfW(Sym));
  for (std::uint64_t first = 0; first < count; first += piece.size()) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), count - first));
    if (!read_at(fd, piece.data(), length * sizeof(ElfW(Sym)), symtab->sh_offset + first * sizeof(ElfW(Sym)))) {
      return std::nullopt;
    }
    for (const ElfW(Sym)& symbol : std::span(piece).first(length)) {
      // The type and binding macros are the same for both ELF classes.
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF) continue;
      const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
      const int rank = binding == STB_GLOBAL ? 2 : binding == STB_WEAK ? 1 : 0;
      for (auto target = std::ranges::lower_bound(targets, symbol.st_value, {}, &Target::address);
           target != targets.end() && target->address - symbol.st_value < symbol.st_size; ++target) {
        Best& held = best[target->index];
        // The innermost of nested symbols; the best name of one address.
        if (held.rank < 0 || symbol.st_value > held.start || (symbol.st_value == held.start && rank > held.rank)) {
          held = {.start = symbol.st_value, .name = symbol.st_name, .rank = rank};
        }
      }
    }
  }
  std::vector<std::string> names(pcs.size());
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    if (best[i].rank < 0 || best[i].name >= strtab.sh_size) continue;
    names[i] = read_string(fd, strtab.sh_offset + best[i].name, strtab.sh_size - best[i].name);
  }
  return names;
}

}  // namespace report
