/*
 * Turns file facts gathered elsewhere into decisions with a reason: what a PULSE_SERVER value
 * names, whether a link may be followed as root, and as which user a socket is reached. Each
 * function depends only on its arguments, and its refusal text becomes the helper's failure line.
 */
#include "platform/sound_helper/server_socket.h"

#include <sys/stat.h>

namespace sound_helper {
namespace {

// The sticky bit is not looked at here, so a caller that accepts sticky folders tests S_ISVTX
// itself.
bool others_may_write(const file_facts& folder) {
    return (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string user_text(uid_t uid) {
    return "user " + std::to_string(uid);
}

}  // namespace

std::optional<std::string> unix_socket_path(const std::string& server) {
    const std::string prefix = "unix:";
    // rfind(prefix, 0) matches only at the very start: "unix:/run/x" gives "/run/x", while
    // "tcp:host" stays whole and is then refused for not starting with '/'.
    std::string path = server.rfind(prefix, 0) == 0 ? server.substr(prefix.size()) : server;
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A list of servers is separated by blanks; one of them could be anything.
    if (path.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    return path;
}

std::string link_refusal(const file_facts& folder, const file_facts& link) {
    if (link.uid != 0) return "belongs to " + user_text(link.uid);
    if (folder.uid != 0) return "lies in a folder of " + user_text(folder.uid) + "'s";
    if (others_may_write(folder)) return "lies in a folder that others can write to";
    return {};
}

socket_user sound_server_user(const file_facts& folder, const file_facts& socket,
                              std::optional<uid_t> session_user) {
    if (!S_ISSOCK(socket.mode)) return {std::nullopt, "not a socket"};
    if (session_user && socket.uid != *session_user) {
        return {std::nullopt, "it belongs to " + user_text(socket.uid) + ", not to the session's " +
                                  user_text(*session_user)};
    }
    // A socket in a user's folder must have that same user as owner. Root's folders are checked
    // further on the next line.
    if (folder.uid != socket.uid && folder.uid != 0)
        return {std::nullopt, "its folder belongs to another user than the socket"};
    if (folder.uid == 0 && others_may_write(folder) && (folder.mode & S_ISVTX) == 0)
        return {std::nullopt, "its folder can be written to by others"};
    return {socket.uid, {}};
}

}  // namespace sound_helper
