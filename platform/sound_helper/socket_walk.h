// Finding the sound server's socket one path component at a time, so that the helper, as root,
// follows no symbolic link on the way that a user could have placed.
#pragma once

#include <string>

#include "platform/sound_helper/server_socket.h"

namespace sound_helper {

/// Where a socket path led: the socket itself, held open.
struct socket_place {
    /// An O_PATH descriptor of the socket, opened without following it, or -1 when the walk
    /// failed. The caller owns it; connecting through it (connect_path) reaches this very
    /// socket, whatever is swapped on the way or at its name afterwards.
    int socket = -1;
    file_facts folder_facts;  // fstat of the folder it was found in
    file_facts socket_facts;  // fstat of `socket`: what a connection through it reaches
    /// When the walk failed: a link it may not follow ("the link /x belongs to user 1000"),
    /// else the path and the system's error ("/x/native: No such file or directory").
    std::string failure;
    bool refused = false;  // the failure is a link that was not followed
};

/// Walks the absolute `path` from "/", opening each component without following it (O_PATH,
/// O_NOFOLLOW). A symbolic link met on the way, the last component too, is followed only when
/// `root_links_only` is false or `link_refusal` allows it; its target is walked the same way,
/// and at most 40 links in all (ELOOP). The socket's descriptor is close-on-exec.
socket_place walk_to_socket(const std::string& path, bool root_links_only);

/// The path to connect to for the socket a walk reached, "/proc/self/fd/<socket>": the kernel
/// takes the descriptor's own file for it, without looking up any name again. The sound library
/// takes it as its server ("unix:" before it); the descriptor must stay open until connected.
std::string connect_path(const socket_place& place);

}  // namespace sound_helper
