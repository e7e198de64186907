// The files that the administrator's paths name, as the system sees them. A path names a file in
// the system's mount namespace, that of the first process (/proc/1): a service that runs in a
// mount namespace of its own (a private /tmp, a read-only /home) sees other files at some paths.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/file.h"
#include "platform/processes.h"

namespace platform {

/// A mount namespace: the device and inode of its /proc/<pid>/ns/mnt.
using MountNamespace = std::pair<dev_t, ino_t>;

/// The system's mount namespace, in which processes are at the paths the administrator gives:
/// the first process's, read under the /proc directory open at `proc_fd`, or, where that cannot
/// be read (a process run by an ordinary user may not), this process's own. nullopt where
/// neither can be read.
std::optional<MountNamespace> system_mount_namespace(int proc_fd);

/// Opens and looks at paths as the system sees them: through the first process's root where
/// this process runs in another mount namespace than the first process, as written otherwise
/// (the same namespace, or one that cannot be read). Symbolic links and ".." stay inside the
/// system's root. Thread-safe.
class SystemFiles {
  public:
    /// Over the /proc directory at `proc_root`.
    explicit SystemFiles(const std::string& proc_root = "/proc");

    /// As platform::open_regular_file, of `path` as the system sees it.
    UniqueFd open_regular_file(const std::string& path) const;
    /// As platform::regular_file_identity, of `path` as the system sees it.
    std::optional<FileIdentity> regular_file_identity(const std::string& path) const;
    /// As platform::only_owner_can_change, of `path` as the system sees it.
    bool only_owner_can_change(const std::string& path, uid_t owner) const;

    /// True where paths are reached through the first process's root.
    bool through_first_process() const { return root_.valid(); }

  private:
    UniqueFd root_;  // the first process's root (O_PATH), or -1: paths as written
};

/// The one for this process, made at the first call over /proc.
const SystemFiles& system_files();

}  // namespace platform
