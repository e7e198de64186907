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

/// Whether a helper that runs as root may follow the symbolic link with the facts `link`
/// (lstat), which it met in the folder `folder` (fstat) on its way to the socket: only a link
/// that no user but root can have placed or can swap, one of root's in a folder of root's that
/// nobody else may write to (as /var/run -> /run). A user's link, or any link in a user's
/// folder or in one that others may write to (sticky or not), could lead to another user's
/// sound server. Empty when it may be followed, else why not ("belongs to user 1000").
std::string link_refusal(const file_facts& folder, const file_facts& link);

/// Whom a helper that runs as root connects as, to the socket with the facts `socket` (lstat:
/// a symbolic link is not a socket) in the folder `folder` (fstat of the folder it reached):
/// always the socket's owner, as that user, so that it never connects as root to a sound
/// server that root does not own. The folder must belong to that owner or to root, and a
/// folder of root's that others may write to must be sticky, so that nobody else can have put
/// the socket there or swap it. When the socket was found through logind, for the session of
/// `session_user`, it must be that user's. `refusal` says why not when `uid` is empty.
struct socket_user {
    std::optional<uid_t> uid;
    std::string refusal;
};
socket_user sound_server_user(const file_facts& folder, const file_facts& socket,
                              std::optional<uid_t> session_user = std::nullopt);

}  // namespace sound_helper
