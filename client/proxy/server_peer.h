#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

// Whether the program at the other end of the control connection is this installation's
// server, before the administrator's login name and password are sent to it.
//
// Any local user may listen on the control port while the service is down; the real server runs
// as the owner of the installation's Data folder (the folder the registry names), so a peer
// socket owned by another user is an impostor.

/// The owner uid of the IPv4 TCP socket whose local end is `local` and remote end `remote`, read
/// from the text of /proc/net/tcp; nothing when no such line exists or the text is malformed.
std::optional<uid_t> tcp_socket_owner(std::string_view proc_net_tcp, const sockaddr_in& local,
                                      const sockaddr_in& remote);

/// The owner uid of the Data folder of the installation that the registry file names (the
/// default value of HKEY_LOCAL_MACHINE\Software\Pladorn); nothing when it cannot be found.
std::optional<uid_t> installation_owner(const std::string& registry_file);

/// The verdict on one connection.
struct peer_verdict {
    bool trusted = false;
    std::string reason;  // English, for the log or a test; empty when trusted
};

/// Checks the peer of the connected socket `fd`: its socket must belong to the installation's
/// owner. `registry_file` and `proc_net_tcp_path` default to the system's.
peer_verdict check_server_peer(int fd, const std::string& registry_file = {},
                               const std::string& proc_net_tcp_path = "/proc/net/tcp");
