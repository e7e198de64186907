/*
 * Decides whether the remote end of a connected IPv4 socket belongs to the uid that owns the
 * installation's Data folder. check_server_peer reads both ends' addresses, finds the folder
 * through the directory stored in the registry file, reads the kernel's socket table text, and
 * looks for the line whose local end is the peer's address and whose remote end is ours. The uid
 * in that line must equal the folder's owner. Each step that fails gives an untrusted verdict with
 * its own English reason.
 */
#include "client/proxy/server_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/registry.h"

namespace {

// /proc/net/tcp is a few hundred bytes per socket; a machine with very many sockets is read up
// to this size, which is more than the kernel shows in one file anyway.
constexpr size_t max_proc_bytes = 64u << 20;

// The whole text must be hexadecimal: leftover characters, an empty text or a value over 32 bits
// give nothing.
std::optional<uint32_t> hex_u32(std::string_view text) {
    uint32_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// "0100007F:3039": the address as the kernel prints the 32-bit word it stores (network order
// read as a native integer), then the port in host order.
bool same_endpoint(std::string_view field, const sockaddr_in& address) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const auto ip = hex_u32(field.substr(0, colon));
    const auto port = hex_u32(field.substr(colon + 1));
    return ip && port && *ip == address.sin_addr.s_addr && *port == ntohs(address.sin_port);
}

// Only spaces separate fields, and runs of them count as one, so the table's leading indentation
// gives no empty first field.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::optional<std::string> read_small_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting when the path names a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried; a later error or end of file stops with the text read so
        // far, so only a failed open gives nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The cap is checked after appending, so the text may pass it by up to one buffer before
        // reading stops.
        if (text.size() > max_proc_bytes) break;
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(std::string_view proc_net_tcp, const sockaddr_in& local,
                                      const sockaddr_in& remote) {
    size_t pos = 0;
    while (pos < proc_net_tcp.size()) {
        size_t end = proc_net_tcp.find('\n', pos);
        if (end == std::string_view::npos) end = proc_net_tcp.size();
        const std::vector<std::string_view> f = fields_of(proc_net_tcp.substr(pos, end - pos));
        pos = end + 1;
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        if (f.size() < 8 || f[0].empty() || f[0].back() != ':') continue;
        if (!same_endpoint(f[1], local) || !same_endpoint(f[2], remote)) continue;
        uint32_t uid = 0;
        auto [ptr, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
        // A matching line whose uid column is not a plain decimal number ends the search with
        // nothing rather than looking further.
        if (ec != std::errc() || ptr != f[7].data() + f[7].size()) return std::nullopt;
        return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> installation_owner(const std::string& registry_file) {
    const std::string file =
        registry_file.empty() ? platform::Registry::default_path() : registry_file;
    const std::optional<std::string> dir =
        platform::reg_read_string(platform::RegRoot::local_machine, "Software\\Pladorn", "", file);
    if (!dir || dir->empty()) return std::nullopt;
    struct stat st {};
    // stat follows links, and the path must end in a directory; its owner uid is the answer.
    if (::stat((*dir + "/Data").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

peer_verdict check_server_peer(int fd, const std::string& registry_file,
                               const std::string& proc_net_tcp_path) {
    sockaddr_in mine{}, theirs{};
    socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
    // Only IPv4 ends are handled, so an IPv6 connection is refused here.
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0 ||
        mine.sin_family != AF_INET || theirs.sin_family != AF_INET)
        return {false, "the connection's addresses are unknown"};
    const std::optional<uid_t> owner = installation_owner(registry_file);
    if (!owner) return {false, "the installation's Data folder was not found"};
    const std::optional<std::string> table = read_small_file(proc_net_tcp_path);
    if (!table) return {false, "the socket table cannot be read"};
    // The server's end of our connection: local = the address we connected to.
    const std::optional<uid_t> peer = tcp_socket_owner(*table, theirs, mine);
    if (!peer) return {false, "the peer socket was not found"};
    if (*peer != *owner) return {false, "the peer socket belongs to another user"};
    return {true, {}};
}
