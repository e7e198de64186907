#include "platform/elf_kind.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// One page: a linker puts the program headers right after the ELF header.
constexpr std::size_t kHeadRead = 4096;
// Beyond this many program headers a file is no program a loader would be.
constexpr std::size_t kMaxProgramHeaders = 1024;

ssize_t read_at(int fd, void* buffer, std::size_t size, off_t offset) {
    ssize_t n;
    do {
        n = ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

constexpr unsigned char kHostData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Reads the headers of a file of one class: Ehdr and Phdr are Elf32_* or Elf64_*.
template <class Ehdr, class Phdr>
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
            read_at(fd, far.data(), table, static_cast<off_t>(header.e_phoff)) !=
                static_cast<ssize_t>(table))
            return ElfKind::other;
        entries = far.data();
    }
    bool interpreter = false;
    bool dynamic = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr entry;
        std::memcpy(&entry, entries + i * header.e_phentsize, sizeof(entry));
        interpreter = interpreter || entry.p_type == PT_INTERP;
        dynamic = dynamic || entry.p_type == PT_DYNAMIC;
    }
    // A loader has no interpreter of its own and relocates itself (PT_DYNAMIC); a program with
    // an interpreter is started through that interpreter, which the kernel then runs.
    return dynamic && !interpreter ? ElfKind::loader : ElfKind::other;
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
            return kind_of<Elf64_Ehdr, Elf64_Phdr>(fd, head, length);
        case ELFCLASS32:
            return kind_of<Elf32_Ehdr, Elf32_Phdr>(fd, head, length);
        default:
            return ElfKind::other;
    }
}

std::optional<ElfKind> ElfKinds::find(const FileIdentity& file) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = kinds_.find(key_of(file));
    if (it == kinds_.end()) return std::nullopt;
    return it->second;
}

void ElfKinds::remember(const FileIdentity& file, ElfKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Files come and go (every build, every copy); starting over keeps the memory bounded and
    // costs one read of each file still running.
    if (kinds_.size() >= kCapacity) kinds_.clear();
    kinds_[key_of(file)] = kind;
}

}  // namespace platform
