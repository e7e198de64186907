// Internal to the platform layer: the program that a dynamic loader started as a program runs.
// `ld.so ~/Games/game` (or a copy of the loader under any name) runs the game with the loader
// as the process's file; the kernel knows the game only as a file the loader mapped.
#pragma once

#include <cstdint>
#include <optional>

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

/// The mapping of the program that the loader run by the process at `dir` (relative to the
/// open /proc directory `proc_fd`) loaded, where `loader` is the process's own file; nullopt
/// while the loader has mapped no other file (or its mappings cannot be read).
///
/// A loader maps the program before any library, and the kernel places each new mapping next to
/// the previous one (downwards, or upwards in the legacy layout), so the program is the
/// executable mapping of another file nearest the loader's own. A program linked at a fixed
/// address (ET_EXEC) is mapped there instead, below every library, so the lowest such mapping is
/// the program where its file is of that kind. `kinds` remembers that by file.
std::optional<Mapping> loader_program(int proc_fd, TaskDir dir, const FileIdentity& loader,
                                      ElfKinds& kinds);

}  // namespace platform
