// Whose sound server the helper may connect to, and as whom, when it starts as root. Pure
// decisions over what the file system says, so that each rule has its table test.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace sound_helper {

/// The local socket a PULSE_SERVER value names: "unix:/path" or a bare "/path". Nothing for
/// anything else (a network address, a host name, a list of servers), which the helper, as
/// root, refuses.
std::optional<std::string> unix_socket_path(const std::string& server);

/// The owner and mode (st_uid, st_mode) of a file, as lstat or fstat gives them.
struct file_facts {
    uid_t uid = 0;
    mode_t mode = 0;
};

/// Whom a helper that runs as root connects as, to the socket with the facts `socket` (lstat:
/// a symbolic link is not a socket) in the folder `folder` (fstat of the folder it opened):
/// always the socket's owner, as that user, so that it never connects as root to a sound
/// server that root does not own. The folder must belong to that owner or to root, and a
/// folder of root's that others may write to must be sticky, so that nobody else can have put
/// the socket there or swap it. `refusal` says why not when `uid` is empty.
struct socket_user {
    std::optional<uid_t> uid;
    std::string refusal;
};
socket_user sound_server_user(const file_facts& folder, const file_facts& socket);

}  // namespace sound_helper
