// Internal to the platform layer: the program that a dynamic loader started as a program runs.
// `ld.so ~/Games/game` (or a copy of the loader under any name) runs the game with the loader
// as the process's file; the kernel knows the game only as a file the loader mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/elf_kind.h"
#include "platform/proc_task.h"

namespace platform {

/// An executable mapping of a file in a process.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    /// "map_files/<start>-<end>": the link to its file, relative to the task directory, which
    /// only a process with CAP_SYS_ADMIN may follow.
    struct Name {
        char text[64];
    };
    Name name() const;
};

/// The most files other than the loader's own and its program that `loader_program` reports for
/// one process: a process chooses its mappings, and each file reported costs an open, a stat and
/// a link read at every look at the process, and memory for as long as it runs.
inline constexpr std::size_t kMostOtherMappedFiles = 64;
/// The most bytes that the paths of those files take together for one process, which a caller
/// keeps for as long as the process runs: a path beyond them is left out, its file kept.
inline constexpr std::size_t kMostOtherPathBytes = 16384;

/// What a dynamic loader started as a program has mapped to execute.
struct LoaderMappings {
    /// The program it loaded (see `loader_program`).
    Mapping program;
    /// One executable mapping of each other file it maps (a library, or whatever the process
    /// mapped itself): in address order the first kMostOtherMappedFiles files, then every other
    /// one that is watched for (by its size or its path, `WatchedFiles`). Files
    /// tell apart by the device and inode that the mappings list, which may name one file twice
    /// where a file system's devices differ from its files' (a subvolume): the caller's look at
    /// each file tells.
    std::vector<Mapping> others;
    /// False where the kind of the file that decides which is the program has not been read yet
    /// (`program` is a guess): the caller looks again.
    bool settled = true;
};

/// The mappings of the process at `dir` (relative to the open /proc directory `proc_fd`) that
/// runs the dynamic loader `loader` as its own file; nullopt while the loader has mapped no other
/// file (or its mappings cannot be read).
///
/// A loader maps the program before any library, and the kernel places each new mapping next to
/// the previous one (downwards, or upwards in the legacy layout), so the program is the
/// executable mapping of another file nearest the loader's own. A program linked at a fixed
/// address (ET_EXEC) is mapped there instead, below every library, so the lowest such mapping is
/// the program where its file is of that kind. `kinds` remembers that by file. The process may
/// map any file itself, at any address, so the program found is only one of the files it runs:
/// the others come with it. A file of `watched` is reported however many other files it maps.
std::optional<LoaderMappings> loader_program(int proc_fd, TaskDir dir, const FileIdentity& loader,
                                             ElfKinds& kinds, const WatchedFiles& watched);

/// The first executable mapping of `file` (`still_runs`) in the process at `dir`; nullopt where
/// it maps none (or its mappings cannot be read). Only root may open the mapping.
std::optional<Mapping> executable_mapping_of(int proc_fd, TaskDir dir, const FileIdentity& file);

}  // namespace platform
