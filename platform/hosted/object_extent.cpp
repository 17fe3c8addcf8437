// How many bytes of the program's own object lie at and behind a pointer, so that the driver's
// reads through a near address never leave the object.
//
// The programs keep everything they hand to the driver in fixed program-wide variables, and
// each of these has a symbol with its size in the executable's symbol table, which is read once
// from /proc/self/exe. A pointer that no symbol covers (a stripped executable) is bounded by the
// end of the loaded segment that holds it instead: reads then stay in mapped memory, though they
// may reach neighbouring variables, as on DOS.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <unistd.h>

#include <vector>

#include "platform/hosted/hosted.h"

namespace {

struct Span {
  uintptr_t start;
  uintptr_t end;
};

bool symbols_read = false;
std::vector<Span> object_spans;  // every sized data object of the executable, as loaded

bool read_at(int fd, void* into, size_t count, off_t offset) {
  return pread(fd, into, count, offset) == static_cast<ssize_t>(count);
}

// The executable's load bias: the first object that dl_iterate_phdr reports is the program.
int note_bias(struct dl_phdr_info* info, size_t, void* bias) {
  *static_cast<uintptr_t*>(bias) = info->dlpi_addr;
  return 1;
}

void read_symbols() {
  symbols_read = true;
  uintptr_t bias = 0;
  dl_iterate_phdr(note_bias, &bias);
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  ElfW(Ehdr) header;
  if (read_at(fd, &header, sizeof header, 0) && header.e_shentsize == sizeof(ElfW(Shdr))) {
    for (unsigned i = 0; i < header.e_shnum; i++) {
      ElfW(Shdr) section;
      if (!read_at(fd, &section, sizeof section, header.e_shoff + i * sizeof section)) {
        break;
      }
      if (section.sh_type != SHT_SYMTAB || section.sh_entsize != sizeof(ElfW(Sym))) {
        continue;
      }
      std::vector<ElfW(Sym)> symbols(section.sh_size / sizeof(ElfW(Sym)));
      if (!read_at(fd, symbols.data(), symbols.size() * sizeof(ElfW(Sym)), section.sh_offset)) {
        continue;
      }
      for (const ElfW(Sym) & symbol : symbols) {
        if (ELF64_ST_TYPE(symbol.st_info) == STT_OBJECT && symbol.st_size > 0 &&
            symbol.st_shndx != SHN_UNDEF) {
          uintptr_t start = bias + symbol.st_value;
          object_spans.push_back(Span{start, start + symbol.st_size});
        }
      }
    }
  }
  close(fd);
}

struct SegmentSearch {
  uintptr_t address;
  uintptr_t end;
};

int find_segment(struct dl_phdr_info* info, size_t, void* data) {
  SegmentSearch* search = static_cast<SegmentSearch*>(data);
  for (unsigned i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && search->address >= start &&
        search->address < start + segment.p_memsz) {
      search->end = start + segment.p_memsz;
      return 1;
    }
  }
  return 0;
}

}  // namespace

size_t object_extent(const void* object) {
  if (!symbols_read) {
    read_symbols();
  }
  uintptr_t address = reinterpret_cast<uintptr_t>(object);
  for (const Span& span : object_spans) {
    if (address >= span.start && address < span.end) {
      return span.end - address;
    }
  }
  SegmentSearch search = {address, 0};
  dl_iterate_phdr(find_segment, &search);
  return search.end > address ? search.end - address : 0;
}
