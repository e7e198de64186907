// The service-control stand-in. The server runs in the foreground under systemd (Type=notify)
// or from a shell; this layer gives it the shape of a service dispatcher: a service main that
// registers a control handler and reports its status, and control codes delivered to that
// handler. SIGTERM, SIGINT and SIGHUP arrive as the stop control, SIGPWR as the shutdown
// control, all taken on the dispatcher's thread (never in a signal handler). Status reports go
// to systemd through $NOTIFY_SOCKET when it is set, and are always kept in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Control codes, numbered as the handler expects them.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// Service states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServicePaused = 7;

// Accepted-control bits and the service type.
inline constexpr std::uint32_t kServiceAcceptStop = 1;
inline constexpr std::uint32_t kServiceAcceptShutdown = 4;
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;

/// What a handler returns for a control it does not implement.
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

/// A status report, field for field as the service manager takes it.
struct ServiceStatus {
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t check_point = 0;
    std::uint32_t wait_hint = 0;

    bool operator==(const ServiceStatus&) const = default;
};

/// The control handler: (control, event type, event data, context) -> result. It runs on the
/// dispatcher's thread, one control at a time.
using ServiceHandlerFn = std::function<std::uint32_t(
    std::uint32_t control, std::uint32_t event_type, void* event_data, void* context)>;

/// The service main: (argument count, argument vector). It registers the handler, starts the
/// work, reports running and returns; the dispatcher then delivers controls.
using ServiceMainFn = std::function<void(int argc, char** argv)>;

/// Handle returned by register_handler; 0 means the registration failed.
using ServiceStatusHandle = std::uintptr_t;

/// Blocks SIGTERM, SIGINT, SIGHUP and SIGPWR in the calling thread and ignores SIGPIPE. Call it
/// first thing in main, before any thread exists, so that every thread inherits the mask and the
/// signals wait for the dispatcher. Safe to call again.
void prepare_service_signals();

/// The service manager's calls.
class ServiceManager {
  public:
    virtual ~ServiceManager() = default;

    /// Runs `service_main` on the calling thread, then delivers controls to the registered
    /// handler until a stopped state is reported. Returns true after the service stopped, false
    /// when the service cannot be run (service_main is then not called).
    virtual bool start_dispatcher(const std::string& service_name,
                                  const ServiceMainFn& service_main) = 0;

    /// Registers the control handler of `service_name`; `context` is passed to every call.
    /// Called from service_main. Returns 0 on failure.
    virtual ServiceStatusHandle register_handler(const std::string& service_name,
                                                 ServiceHandlerFn handler, void* context) = 0;

    /// Reports a status. Returns false for an unknown handle (the status is then not kept).
    /// Any thread may call it.
    virtual bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) = 0;

    /// For the plain-process path: blocks until a stop signal arrives and returns the control it
    /// stands for (stop or shutdown).
    virtual std::uint32_t wait_for_stop_control() = 0;

    /// Every status reported so far, in order.
    virtual std::vector<ServiceStatus> reports() const = 0;
};

/// The Linux implementation: signals through a signalfd on the dispatcher thread (it calls
/// prepare_service_signals itself), reports through $NOTIFY_SOCKET as read at construction:
/// running -> "READY=1", stop pending or stopped -> "STOPPING=1" (once), paused ->
/// "STATUS=Paused". "STOPPING=1" is also sent as soon as a stop or shutdown signal arrives.
std::unique_ptr<ServiceManager> make_linux_service_manager();

/// Sends one datagram `message` to the notify socket `socket_name` (a path, or an abstract name
/// starting with '@'). Returns an empty string on success, else the reason.
std::string notify_socket_send(const std::string& socket_name, std::string_view message);

/// Tells the service path from the plain-process path.
class PlatformCheck {
  public:
    virtual ~PlatformCheck() = default;
    /// True when the program should run under the service dispatcher.
    virtual bool runs_as_service() const = 0;
};

/// The real check: always "service" on Linux.
std::unique_ptr<PlatformCheck> make_platform_check();

}  // namespace platform
