/*
 * Runs the server as a service on Linux. The service main is called once, and then SIGTERM,
 * SIGINT, SIGHUP and SIGPWR are read through a signalfd and turned into stop or shutdown controls
 * for the registered handler. States are reported to systemd through the notify socket. set_status
 * keeps every accepted report, and a stopped report both ends the dispatch loop and wakes it
 * through an eventfd. STOPPING=1 goes out at most once, whether a signal or a reported state
 * caused it.
 */
#include "platform/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {
namespace {

// The single handle register_handler gives out; set_status refuses any other, and 0 marks a
// refused registration.
constexpr ServiceStatusHandle kStatusHandle = 1;

// These signals must be blocked (prepare_service_signals) so that they queue for signalfd or
// sigwaitinfo instead of taking their default action.
sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPWR}) sigaddset(&set, sig);
    return set;
}

// SIGPWR becomes a shutdown control; SIGTERM, SIGINT and SIGHUP each become a stop.
std::uint32_t control_for_signal(int sig) {
    return sig == SIGPWR ? kServiceControlShutdown : kServiceControlStop;
}

class LinuxServiceManager final : public ServiceManager {
  public:
    // The eventfd is nonblocking, so the drain loop in the dispatcher ends once the counter is
    // empty. Without NOTIFY_SOCKET, notify_socket_ stays empty and every notify does nothing.
    LinuxServiceManager() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        if (socket != nullptr) notify_socket_ = socket;
    }

    // Returns false when the signalfd or eventfd is missing or a dispatch is already running.
    // Otherwise it returns true once a stop is reported, or at once when the service main
    // registered no handler.
    bool start_dispatcher(const std::string& service_name,
                          const ServiceMainFn& service_main) override {
        prepare_service_signals();
        const sigset_t set = control_signals();
        UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
        if (!signals.valid() || !wake_.valid()) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dispatching_) return false;
            dispatching_ = true;
            stopped_ = false;
        }
        std::string arg0 = service_name;
        char* argv[] = {arg0.data(), nullptr};
        // The service main runs on this thread with argc 1, and controls are read only after it
        // returns.
        service_main(1, argv);
        {
            // A service main that registered no handler (it failed early) leaves nothing that
            // could act on a control: the dispatch is over.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!handler_) {
                dispatching_ = false;
                return true;
            }
        }

        // The handler and context are copied under the lock on each turn, so the handler runs
        // outside the mutex and a later registration takes effect on the next signal.
        while (true) {
            ServiceHandlerFn handler;
            void* context;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_) break;
                handler = handler_;
                context = context_;
            }
            pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            // Waits with no timeout; EINTR is retried, and any other poll failure ends the
            // dispatch.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Draining the counter keeps the next poll from returning at once; the loop then
            // rereads stopped_.
            if (fds[1].revents != 0) {
                std::uint64_t count;
                while (::read(wake_.get(), &count, sizeof(count)) > 0) {
                }
            }
            if (fds[0].revents == 0) continue;
            signalfd_siginfo info;
            const ssize_t n = ::read(signals.get(), &info, sizeof(info));
            // A short read delivers no signal and is skipped.
            if (n != static_cast<ssize_t>(sizeof(info))) continue;
            const std::uint32_t control = control_for_signal(static_cast<int>(info.ssi_signo));
            notify_stopping();
            if (!handler) break;
            handler(control, 0, nullptr, context);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        dispatching_ = false;
        return true;
    }

    ServiceStatusHandle register_handler(const std::string&, ServiceHandlerFn handler,
                                         void* context) override {
        // A null handler is refused with 0 and leaves any earlier registration in place.
        if (!handler) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
        context_ = context;
        return kStatusHandle;
    }

    // Fails for an unknown handle or before a handler exists. Each accepted status is appended to
    // reports_, including states that send no notify message.
    bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (handle != kStatusHandle || !handler_) return false;
            reports_.push_back(status);
            if (status.current_state == kServiceStopped) stopped_ = true;
        }
        switch (status.current_state) {
            case kServiceRunning:
                notify("READY=1");
                break;
            case kServicePaused:
                notify("STATUS=Paused");
                break;
            case kServiceStopPending:
            case kServiceStopped:
                notify_stopping();
                break;
            default:
                break;
        }
        // The eventfd is written after the lock is released, so the dispatcher can take the lock
        // and see stopped_.
        if (status.current_state == kServiceStopped) {
            const std::uint64_t one = 1;
            // Wakes the dispatcher when the stop was reported from another thread.
            [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
        }
        return true;
    }

    // This blocks the calling thread without a dispatcher until a control signal arrives, retrying
    // any failed wait.
    std::uint32_t wait_for_stop_control() override {
        prepare_service_signals();
        const sigset_t set = control_signals();
        while (true) {
            const int sig = ::sigwaitinfo(&set, nullptr);
            if (sig > 0) {
                notify_stopping();
                return control_for_signal(sig);
            }
        }
    }

    std::vector<ServiceStatus> reports() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

  private:
    void notify(std::string_view message) {
        if (!notify_socket_.empty()) notify_socket_send(notify_socket_, message);
    }

    // The flag is set under the lock and the message is sent outside it, so concurrent callers
    // send STOPPING=1 only once.
    void notify_stopping() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_sent_) return;
            stopping_sent_ = true;
        }
        notify("STOPPING=1");
    }

    std::string notify_socket_;  // set once by the constructor
    UniqueFd wake_;              // eventfd: set_status(stopped) wakes the dispatcher
    mutable std::mutex mutex_;
    bool dispatching_ = false;            // guarded by mutex_
    bool stopped_ = false;                // guarded by mutex_
    bool stopping_sent_ = false;          // guarded by mutex_
    ServiceHandlerFn handler_;            // guarded by mutex_ (called outside it)
    void* context_ = nullptr;             // guarded by mutex_
    std::vector<ServiceStatus> reports_;  // guarded by mutex_
};

class LinuxPlatformCheck final : public PlatformCheck {
  public:
    // The server always runs as the service here: under systemd or in a shell alike.
    bool runs_as_service() const override { return true; }
};

}  // namespace

// pthread_sigmask changes only the calling thread, and threads created afterwards inherit the
// mask. Ignoring SIGPIPE turns writes to a closed peer into EPIPE errors.
void prepare_service_signals() {
    const sigset_t set = control_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::unique_ptr<ServiceManager> make_linux_service_manager() {
    return std::make_unique<LinuxServiceManager>();
}

// Returns an empty string on success, else an error text. For example, "/run/notify" gives length
// offsetof(sun_path) + 11 + 1, counting its NUL, while "@ns" becomes an abstract name of length
// offsetof(sun_path) + 3.
std::string notify_socket_send(const std::string& socket_name, std::string_view message) {
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (socket_name.size() < 2 || socket_name.size() >= sizeof(addr.sun_path) ||
        (socket_name.front() != '/' && socket_name.front() != '@')) {
        return "unusable notify socket name \"" + socket_name + "\"";
    }
    std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
    if (socket_name.front() == '@') {
        addr.sun_path[0] = '\0';  // an abstract name: no trailing NUL counts
    } else {
        length += 1;
    }
    // A fresh datagram socket carries each message, and MSG_NOSIGNAL keeps a vanished listener
    // from raising SIGPIPE.
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return error_text(errno, "notify socket");
    ssize_t sent;
    do {
        sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return error_text(errno, socket_name);
    return {};
}

std::unique_ptr<PlatformCheck> make_platform_check() {
    return std::make_unique<LinuxPlatformCheck>();
}

}  // namespace platform
