#include "platform/testing/fake_service.h"

namespace platform {
namespace {

// The one status handle the fake hands out.
constexpr ServiceStatusHandle kStatusHandle = 1;

}  // namespace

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
    // The handler and its context are copied out under the lock, and the call happens after the
    // lock is released. A handler that calls set_status takes mutex_ again, and a std::mutex held
    // here would deadlock.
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
        // The name is recorded even when the dispatcher is set to fail, so a test can check what
        // was asked for.
        if (dispatcher_fails_) return false;
        ++service_main_calls_;
        // A copy of the script, so a set_controls call during the run does not change the controls
        // being delivered.
        controls = controls_;
    }
    std::string arg0 = service_name;
    // argv is laid out as for a C main: the service name as argv[0], then a null terminator. arg0
    // supplies the writable buffer.
    char* argv[] = {arg0.data(), nullptr};
    service_main(1, argv);
    for (const std::uint32_t control : controls) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Before each control, a run whose last report is stopped ends the delivery. For
            // controls {A, stop, B}, where stop leads to a stopped report, results_ gets two
            // entries.
            if (!reports_.empty() && reports_.back().current_state == kServiceStopped) break;
        }
        const std::optional<std::uint32_t> result = send_control(control);
        std::lock_guard<std::mutex> lock(mutex_);
        // A control sent with no handler registered is recorded as kErrorCallNotImplemented.
        results_.push_back(result.value_or(kErrorCallNotImplemented));
    }
    return true;
}

ServiceStatusHandle FakeServiceManager::register_handler(const std::string& service_name,
                                                         ServiceHandlerFn handler, void* context) {
    // An empty handler is refused with handle 0, and nothing is recorded.
    if (!handler) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    registered_name_ = service_name;
    handler_ = std::move(handler);
    context_ = context;
    return kStatusHandle;
}

bool FakeServiceManager::set_status(ServiceStatusHandle handle, const ServiceStatus& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports count only for the one handle given out, and only after a handler is registered.
    if (handle != kStatusHandle || !handler_) return false;
    reports_.push_back(status);
    return true;
}

std::uint32_t FakeServiceManager::wait_for_stop_control() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns the scripted control at once instead of blocking, and counts each wait.
    ++stop_waits_;
    return stop_control_;
}

std::vector<ServiceStatus> FakeServiceManager::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

}  // namespace platform
