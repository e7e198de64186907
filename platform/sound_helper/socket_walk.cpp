/*
 * Resolves an absolute path by hand, opening each component with O_PATH and O_NOFOLLOW relative to
 * the one folder descriptor held. Link targets are read and put in front of the components still
 * to walk, and as root each link is first vetted by link_refusal. The last component stays open,
 * with its own facts and its folder's, for sound_server_user, and connect_path names that
 * descriptor so the connection reaches the very object examined.
 */
#include "platform/sound_helper/socket_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace sound_helper {
namespace {

// The kernel's own limit of links in one path.
constexpr int kMaxLinks = 40;

// The components of `path`, without empty ones and ".", in order.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    // `<=` also takes the part after the last slash. For "/run//x/" the parts are "run" and "x".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

file_facts facts_of(const struct stat& info) {
    return {info.st_uid, info.st_mode};
}

// Closes a descriptor that is not -1, keeping errno.
void close_quietly(int fd) {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

}  // namespace

socket_place walk_to_socket(const std::string& path, bool root_links_only) {
    socket_place place;
    // Every failure passes through here so that the folder descriptor held is closed. The reason
    // is "path: message", with refused left false.
    auto fail = [&](int folder, int error) {
        close_quietly(folder);
        place.failure = path + ": " + std::strerror(error);
        return place;
    };
    if (path.empty() || path.front() != '/') return fail(-1, EINVAL);
    std::deque<std::string> rest = components(path);
    if (rest.empty()) return fail(-1, EISDIR);

    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(-1, errno);
    std::string walked;  // the folder's path as walked, for the reasons given
    int links = 0;
    while (!rest.empty()) {
        const std::string part = rest.front();
        rest.pop_front();
        struct stat folder_info {};
        if (::fstat(folder, &folder_info) != 0) return fail(folder, errno);
        // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the fstat below gives
        // the link's own owner and mode.
        const int fd = ::openat(folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(folder, errno);
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            close_quietly(fd);
            return fail(folder, errno);
        }
        const std::string here = walked + "/" + part;
        if (S_ISLNK(info.st_mode)) {
            if (++links > kMaxLinks) {
                close_quietly(fd);
                return fail(folder, ELOOP);
            }
            if (root_links_only) {
                const std::string refusal = link_refusal(facts_of(folder_info), facts_of(info));
                if (!refusal.empty()) {
                    ::close(fd);
                    ::close(folder);
                    place.failure = "the link " + here + " " + refusal;
                    place.refused = true;
                    return place;
                }
            }
            char target[PATH_MAX];
            // An empty name with a descriptor reads the link that descriptor refers to, so no name
            // is looked up again.
            const ssize_t length = ::readlinkat(fd, "", target, sizeof target);
            close_quietly(fd);
            if (length < 0) return fail(folder, errno);
            // A result that fills the whole buffer may have been cut short, so it is taken as too
            // long.
            if (length == 0 || static_cast<std::size_t>(length) == sizeof target)
                return fail(folder, length == 0 ? ENOENT : ENAMETOOLONG);
            const std::string to(target, static_cast<std::size_t>(length));
            std::deque<std::string> more = components(to);
            // The target's parts go before what is left. For /var/run/x with var/run -> /run, the
            // walk goes on with "run", "x" from "/".
            rest.insert(rest.begin(), more.begin(), more.end());
            // A relative target keeps the folder that holds the link as its base.
            if (to.front() == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(folder, errno);
                ::close(folder);
                folder = root;
                walked.clear();
            }
            // A link to "/" itself, or to its own folder, leaves no name for the socket.
            if (rest.empty()) return fail(folder, EISDIR);
            continue;
        }
        if (rest.empty()) {  // the socket, kept open so that what was looked at is connected to
            ::close(folder);
            place.socket = fd;
            place.folder_facts = facts_of(folder_info);
            place.socket_facts = facts_of(info);
            return place;
        }
        if (!S_ISDIR(info.st_mode)) {
            close_quietly(fd);
            return fail(folder, ENOTDIR);
        }
        ::close(folder);
        folder = fd;
        walked = here;
    }
    return fail(folder, EISDIR);  // not reached: the loop returns at the last component
}

std::string connect_path(const socket_place& place) {
    return "/proc/self/fd/" + std::to_string(place.socket);
}

}  // namespace sound_helper
