#include "platform/elf_kind.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace platform {
namespace {

// One page: a linker puts the program headers right after the ELF header.
constexpr std::size_t kHeadRead = 4096;
// Beyond this many program headers a file is no program a loader would be.
constexpr std::size_t kMaxProgramHeaders = 1024;

constexpr unsigned char kHostData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Beyond this many bytes a dynamic section is no loader's (a loader's holds a few dozen entries).
constexpr std::size_t kMaxDynamic = 64 * 1024;

// True when the dynamic section at `offset` (`size` bytes) marks a position-independent program
// (DF_1_PIE), as a static-pie program's does and a loader's, a shared object, does not.
template <class Dyn>
bool marked_program(int fd, std::uint64_t offset, std::uint64_t size) {
    if (size == 0 || size > kMaxDynamic || offset > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    std::vector<unsigned char> section(static_cast<std::size_t>(size));
    const ssize_t n = read_at(fd, section.data(), section.size(), offset);
    if (n <= 0) return false;
    for (std::size_t at = 0; at + sizeof(Dyn) <= static_cast<std::size_t>(n); at += sizeof(Dyn)) {
        Dyn entry;
        std::memcpy(&entry, section.data() + at, sizeof(entry));
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE) != 0) return true;
    }
    return false;
}

// Reads the headers of a file of one class: Ehdr, Phdr and Dyn are Elf32_* or Elf64_*.
template <class Ehdr, class Phdr, class Dyn>
ElfKind kind_of(int fd, const unsigned char* head, std::size_t length) {
    if (length < sizeof(Ehdr)) return ElfKind::other;
    Ehdr header;
    std::memcpy(&header, head, sizeof(header));
    if (header.e_type == ET_EXEC) return ElfKind::executable;
    if (header.e_type != ET_DYN) return ElfKind::other;
    if (header.e_phentsize < sizeof(Phdr) || header.e_phnum == 0 ||
        header.e_phnum > kMaxProgramHeaders)
        return ElfKind::other;
    const std::size_t table = std::size_t{header.e_phentsize} * header.e_phnum;
    std::vector<unsigned char> far;  // only for a table beyond the first page
    const unsigned char* entries;
    if (header.e_phoff <= length && table <= length - header.e_phoff) {
        entries = head + header.e_phoff;
    } else {
        far.resize(table);
        if (header.e_phoff > static_cast<std::uint64_t>(INT64_MAX) ||
            read_at(fd, far.data(), table, header.e_phoff) != static_cast<ssize_t>(table))
            return ElfKind::other;
        entries = far.data();
    }
    bool interpreter = false;
    std::optional<Phdr> dynamic;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr entry;
        std::memcpy(&entry, entries + i * header.e_phentsize, sizeof(entry));
        interpreter = interpreter || entry.p_type == PT_INTERP;
        if (entry.p_type == PT_DYNAMIC) dynamic = entry;
    }
    // A loader has no interpreter of its own and relocates itself (PT_DYNAMIC); a program with
    // an interpreter is started through that interpreter, which the kernel then runs. A
    // static-pie program looks the same but for the mark of a program in its dynamic section:
    // that one more read, once per file of this rare kind, spares a look at the mappings of each
    // such process, which would never find a program.
    if (interpreter || !dynamic || marked_program<Dyn>(fd, dynamic->p_offset, dynamic->p_filesz))
        return ElfKind::other;
    return ElfKind::loader;
}

}  // namespace

ElfKind elf_kind(int fd) {
    unsigned char head[kHeadRead];
    const ssize_t n = read_at(fd, head, sizeof(head), 0);
    if (n < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0 || head[EI_DATA] != kHostData)
        return ElfKind::other;
    const auto length = static_cast<std::size_t>(n);
    switch (head[EI_CLASS]) {
        case ELFCLASS64:
            return kind_of<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, head, length);
        case ELFCLASS32:
            return kind_of<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, head, length);
        default:
            return ElfKind::other;
    }
}

std::optional<ElfKind> ElfKinds::find(const FileIdentity& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = kinds_.find(file);
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
}

void ElfKinds::remember(const FileIdentity& file, ElfKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Files come and go (every build, every copy); starting over keeps the memory bounded and
    // costs one read of each file still running.
    if (kinds_.size() >= kCapacity) kinds_.clear();
    kinds_[file] = kind;
}

}  // namespace platform
