// The service manager and platform check of the tests. Linked only into tests, benchmarks and
// fuzzers.
#pragma once

#include "platform/service.h"

namespace platform {

/// A check with a fixed answer.
class FakePlatformCheck final : public PlatformCheck {
  public:
    explicit FakePlatformCheck(bool service) : service_(service) {}
    bool runs_as_service() const override { return service_; }

  private:
    bool service_;
};

/// A scripted service manager for tests. start_dispatcher runs service_main, then delivers the
/// scripted controls in order until one leads to a stopped report or the script ends. Controls
/// may also be sent directly with send_control. Thread-safe.
class FakeServiceManager final : public ServiceManager {
  public:
    /// Makes start_dispatcher fail (not started by a service manager).
    void set_dispatcher_fails(bool fails);
    /// The controls start_dispatcher delivers after service_main returns.
    void set_controls(std::vector<std::uint32_t> controls);
    /// The control wait_for_stop_control returns (default stop).
    void set_stop_control(std::uint32_t control);
    /// Calls the registered handler now; nullopt when none is registered.
    std::optional<std::uint32_t> send_control(std::uint32_t control);
    /// The results of the scripted controls delivered by start_dispatcher, in order.
    std::vector<std::uint32_t> control_results() const;
    /// The name given to start_dispatcher and register_handler ("" before).
    std::string dispatched_name() const;
    std::string registered_name() const;
    /// How many times service_main and wait_for_stop_control were called.
    int service_main_calls() const;
    int stop_waits() const;

    bool start_dispatcher(const std::string& service_name,
                          const ServiceMainFn& service_main) override;
    ServiceStatusHandle register_handler(const std::string& service_name, ServiceHandlerFn handler,
                                         void* context) override;
    bool set_status(ServiceStatusHandle handle, const ServiceStatus& status) override;
    std::uint32_t wait_for_stop_control() override;
    std::vector<ServiceStatus> reports() const override;

  private:
    mutable std::mutex mutex_;
    bool dispatcher_fails_ = false;                     // guarded by mutex_
    std::vector<std::uint32_t> controls_;               // guarded by mutex_
    std::vector<std::uint32_t> results_;                // guarded by mutex_
    std::uint32_t stop_control_ = kServiceControlStop;  // guarded by mutex_
    ServiceHandlerFn handler_;                          // guarded by mutex_ (called outside it)
    void* context_ = nullptr;                           // guarded by mutex_
    std::string dispatched_name_;                       // guarded by mutex_
    std::string registered_name_;                       // guarded by mutex_
    std::vector<ServiceStatus> reports_;                // guarded by mutex_
    int service_main_calls_ = 0;                        // guarded by mutex_
    int stop_waits_ = 0;                                // guarded by mutex_
};

}  // namespace platform
