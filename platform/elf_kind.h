// Internal to the platform layer: what kind of ELF file a running file is, read from its headers,
// so that the process services can tell a dynamic loader started as a program (whose process is
// known by the program it maps) from any other program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
/// over. A file is read on a thread of its file system's, never by the caller: a file system that
/// stops answering holds only the reads of its own files, never the caller nor the reads of
/// other file systems. Thread-safe.
class ElfKinds {
  public:
    /// `wait`: how long `kind` waits for a read that it started where nothing else is read from
    /// the same file system (a file read at once then has its kind at the first look).
    explicit ElfKinds(std::chrono::milliseconds wait = std::chrono::milliseconds(20));
    /// Drops the reads not started and waits a second at most for those under way; a thread that
    /// a read holds for longer is left to the process's exit.
    ~ElfKinds();
    ElfKinds(const ElfKinds&) = delete;
    ElfKinds& operator=(const ElfKinds&) = delete;

    /// The kind of the file `file`, open at `fd` (O_PATH will do: the read opens the very file
    /// anew through it). Where it is not known yet, a read is started unless one is under way,
    /// and nullopt comes back where it has not ended in time: the caller looks again later.
    std::optional<ElfKind> kind(const FileIdentity& file, int fd);

    /// The kind of `file` where it was read before.
    std::optional<ElfKind> find(const FileIdentity& file);
    /// Notes the kind of `file`, read by the caller.
    void remember(const FileIdentity& file, ElfKind kind);

    static constexpr std::size_t kCapacity = 1024;
    /// The most reading threads at once: a file system that holds a read holds one of them.
    static constexpr std::size_t kMostReaders = 16;
    /// The most files waiting for a read of one file system, and of all together: each holds a
    /// descriptor until its turn.
    static constexpr std::size_t kMostWaitingPerDevice = 32;
    static constexpr std::size_t kMostWaiting = 512;

    struct State;  // shared with the reading threads, which may outlive this

  private:
    // `kind` past the look at the threads that ended; requires the state's lock, `lock`.
    std::optional<ElfKind> start_read(std::unique_lock<std::mutex>& lock, const FileIdentity& file,
                                      int fd);

    const std::chrono::milliseconds wait_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
