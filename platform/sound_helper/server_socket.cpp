#include "platform/sound_helper/server_socket.h"

#include <sys/stat.h>

namespace sound_helper {

std::optional<std::string> unix_socket_path(const std::string& server) {
    const std::string prefix = "unix:";
    std::string path = server.rfind(prefix, 0) == 0 ? server.substr(prefix.size()) : server;
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A list of servers is separated by blanks; one of them could be anything.
    if (path.find_first_of(" \t\n") != std::string::npos) return std::nullopt;
    return path;
}

socket_user sound_server_user(const file_facts& folder, const file_facts& socket) {
    if (!S_ISSOCK(socket.mode)) return {std::nullopt, "not a socket"};
    if (folder.uid != socket.uid && folder.uid != 0)
        return {std::nullopt, "its folder belongs to another user than the socket"};
    const bool others_write = (folder.mode & (S_IWGRP | S_IWOTH)) != 0;
    if (folder.uid == 0 && others_write && (folder.mode & S_ISVTX) == 0)
        return {std::nullopt, "its folder can be written to by others"};
    return {socket.uid, {}};
}

}  // namespace sound_helper
