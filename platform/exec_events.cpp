#include "platform/exec_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {
namespace {

// Events only ever make the listing read an exe link again; a forged or stray message can cost
// a read but can never hide a program, so their content needs no more trust than that.
constexpr int kReceiveBuffer = 1 << 20;
constexpr auto kProofTimeout = std::chrono::milliseconds(1000);
// The most reads one drain makes to empty the queue after an overrun; the rest wait for the next.
constexpr int kMostEmptyingReads = 8192;

bool subscribe(int fd) {
    // netlink header, connector header, then the operation, packed one after the other.
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    char request[sizeof(nlmsghdr) + sizeof(cn_msg) + sizeof(op)] = {};
    nlmsghdr header;
    std::memset(&header, 0, sizeof(header));
    header.nlmsg_len = sizeof(request);
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message;
    std::memset(&message, 0, sizeof(message));
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(op);
    std::memcpy(request, &header, sizeof(header));
    std::memcpy(request + sizeof(header), &message, sizeof(message));
    std::memcpy(request + sizeof(header) + sizeof(message), &op, sizeof(op));
    ssize_t n;
    do {
        n = ::send(fd, request, sizeof(request), 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(request));
}

}  // namespace

std::unique_ptr<ExecEvents> ExecEvents::open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!fd.valid()) return nullptr;
    sockaddr_nl address;
    std::memset(&address, 0, sizeof(address));
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return nullptr;
    }
    if (!subscribe(fd.get())) return nullptr;
    std::unique_ptr<ExecEvents> events(new ExecEvents(std::move(fd)));
    events->set_receive_buffer(kReceiveBuffer);

    // A subscription can succeed and still stay silent (another network namespace): prove it
    // with a child that ends at once, and use events only when its exit is reported.
    const pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) ::_exit(0);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const auto deadline = std::chrono::steady_clock::now() + kProofTimeout;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{events->fd_.get(), POLLIN, 0};
        ::poll(&pfd, 1, 50);
        if (events->drain([&](pid_t pid) { seen = seen || pid == child; }) != Drain::ok) {
            return nullptr;
        }
    }
    return seen ? std::move(events) : nullptr;
}

void ExecEvents::set_receive_buffer(int bytes) {
    // Root may go past the system's cap on receive buffers (net.core.rmem_max, often 208 KiB);
    // others get what the cap allows.
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0)
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

ExecEvents::Drain ExecEvents::drain(const std::function<void(pid_t)>& changed) {
    if (emptying_) return empty_after_overrun();
    alignas(nlmsghdr) char buffer[8192];
    while (true) {
        sockaddr_nl from;
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof(buffer), 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::ok;
            return errno == ENOBUFS ? empty_after_overrun() : Drain::broken;
        }
        if (from.nl_pid != 0) continue;  // not from the kernel
        int left = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_NOOP || header->nlmsg_type == NLMSG_ERROR) continue;
            const std::size_t payload = NLMSG_PAYLOAD(header, 0);
            if (payload < sizeof(cn_msg)) continue;
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC ||
                payload < sizeof(cn_msg) + message->len || message->len < sizeof(proc_event)) {
                continue;
            }
            proc_event event;
            std::memcpy(&event, message->data, sizeof(event));
            switch (event.what) {
                case proc_event::PROC_EVENT_FORK:
                    // A new thread of a known process changes nothing; a new process does.
                    if (event.event_data.fork.child_pid == event.event_data.fork.child_tgid) {
                        changed(event.event_data.fork.child_tgid);
                    }
                    break;
                case proc_event::PROC_EVENT_EXEC:
                    changed(event.event_data.exec.process_tgid);
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    if (event.event_data.exit.process_pid == event.event_data.exit.process_tgid) {
                        changed(event.event_data.exit.process_tgid);
                    }
                    break;
                default:
                    break;
            }
        }
    }
}

// After it reports a loss, the kernel drops further events without a word until a read finds
// the queue empty. The caller reads every process again once this returns: emptied first, the
// queue then holds only what happens after that read, and any later loss is reported. What is
// thrown away is older than that read. A queue that does not empty within one call goes on
// being emptied at the next, which reports the overrun again.
ExecEvents::Drain ExecEvents::empty_after_overrun() {
    alignas(nlmsghdr) char buffer[8192];
    for (int reads = 0; reads < kMostEmptyingReads; ++reads) {
        if (::recv(fd_.get(), buffer, sizeof(buffer), 0) >= 0) continue;
        if (errno == EINTR || errno == ENOBUFS) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Drain::broken;
        emptying_ = false;
        return Drain::overrun;
    }
    emptying_ = true;
    return Drain::overrun;
}

}  // namespace platform
