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

constexpr ServiceStatusHandle kStatusHandle = 1;

sigset_t control_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPWR}) sigaddset(&set, sig);
    return set;
}

std::uint32_t control_for_signal(int sig) {
    return sig == SIGPWR ? kServiceControlShutdown : kServiceControlStop;
}

class LinuxServiceManager final : public ServiceManager {
  public:
    LinuxServiceManager() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        const char* socket = std::getenv("NOTIFY_SOCKET");
        if (socket != nullptr) notify_socket_ = socket;
    }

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
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents != 0) {
                std::uint64_t count;
                while (::read(wake_.get(), &count, sizeof(count)) > 0) {
                }
            }
            if (fds[0].revents == 0) continue;
            signalfd_siginfo info;
            const ssize_t n = ::read(signals.get(), &info, sizeof(info));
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
        if (!handler) return 0;
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
        context_ = context;
        return kStatusHandle;
    }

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
        if (status.current_state == kServiceStopped) {
            const std::uint64_t one = 1;
            // Wakes the dispatcher when the stop was reported from another thread.
            [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
        }
        return true;
    }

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

// ---- FakeServiceManager ----

void FakeServiceManager::set_dispatcher_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mutex_);
    dispatcher_fails_ = fails;
}

void FakeServiceManager::set_controls(std::vector<std::uint32_t> controls) {
    std::lock_guard<std::mutex> lock(mutex_);
    controls_ = std::move(controls);
}

void FakeServiceManager::set_stop_control(std::uint32_t control) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_control_ = control;
}

std::optional<std::uint32_t> FakeServiceManager::send_control(std::uint32_t control) {
    ServiceHandlerFn handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = handler_;
        context = context_;
    }
    if (!handler) return std::nullopt;
    return handler(control, 0, nullptr, context);
}

std::vector<std::uint32_t> FakeServiceManager::control_results() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
}

std::string FakeServiceManager::dispatched_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dispatched_name_;
}

std::string FakeServiceManager::registered_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_name_;
}

int FakeServiceManager::service_main_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return service_main_calls_;
}

int FakeServiceManager::stop_waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_waits_;
}

bool FakeServiceManager::start_dispatcher(const std::string& service_name,
                                          const ServiceMainFn& service_main) {
    std::vector<std::uint32_t> controls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dispatched_name_ = service_name;
        if (dispatcher_fails_) return false;
        ++service_main_calls_;
        controls = controls_;
    }
    std::string arg0 = service_name;
    char* argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
    for (const std::uint32_t control : controls) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!reports_.empty() && reports_.back().current_state == kServiceStopped) break;
        }
        const std::optional<std::uint32_t> result = send_control(control);
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result.value_or(kErrorCallNotImplemented));
    }
    return true;
}

ServiceStatusHandle FakeServiceManager::register_handler(const std::string& service_name,
                                                         ServiceHandlerFn handler, void* context) {
    if (!handler) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    registered_name_ = service_name;
    handler_ = std::move(handler);
    context_ = context;
    return kStatusHandle;
}

bool FakeServiceManager::set_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != kStatusHandle || !handler_) return false;
    reports_.push_back(status);
    return true;
}

std::uint32_t FakeServiceManager::wait_for_stop_control() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stop_waits_;
    return stop_control_;
}

std::vector<ServiceStatus> FakeServiceManager::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

}  // namespace platform
