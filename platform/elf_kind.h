// Internal to the platform layer: what kind of ELF file a running file is, read from its headers,
// so that the process services can tell a dynamic loader started as a program (whose process is
// known by the program it maps) from any other program.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/processes.h"

namespace platform {

enum class ElfKind {
    other,       // not ELF; a shared object, a program with an interpreter, a static-pie program
    executable,  // ET_EXEC: a program linked at a fixed address, never a library
    loader,      // ET_DYN with PT_DYNAMIC, without PT_INTERP and not marked DF_1_PIE
};

/// The kind of the ELF file open for reading at `fd`, from its headers: one read of the first
/// 4 KiB where the program headers lie there, as they do in every linked program, and for a
/// shared object without an interpreter (a loader, or a static-pie program) one read of its
/// dynamic section. A file that cannot be read, or whose headers are malformed, is `other`. Only
/// files of this machine's byte order count; 32-bit and 64-bit files are both read.
ElfKind elf_kind(int fd);

/// The kinds of the files seen so far, by identity, so that each file is read once. The identity
/// holds the change time, so a file written since is read again. Bounded: when full it starts
/// over. Thread-safe; no lock is held while a file is read.
class ElfKinds {
  public:
    /// The kind of the file `file`; `open` gives a descriptor to read it from where it is not
    /// known yet (an invalid one makes it `other`, not remembered).
    template <class Open>
    ElfKind kind(const FileIdentity& file, Open&& open) {
        if (const auto known = find(file)) return *known;
        const UniqueFd fd = open();
        if (!fd.valid()) return ElfKind::other;
        const ElfKind kind = elf_kind(fd.get());
        remember(file, kind);
        return kind;
    }

    /// The kind of `file` where it was read before.
    std::optional<ElfKind> find(const FileIdentity& file);
    /// Notes the kind of `file`, read by the caller.
    void remember(const FileIdentity& file, ElfKind kind);

    static constexpr std::size_t kCapacity = 1024;

  private:
    std::mutex mutex_;
    std::map<FileIdentity, ElfKind> kinds_;  // guarded by mutex_
};

}  // namespace platform
