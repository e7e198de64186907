#include "server/service/service_host.h"

#include <cstdio>
#include <mutex>

#include "platform/service.h"

namespace {

// Windows' code for "the service ended with a service-specific exit code".
constexpr std::uint32_t error_service_specific = 1066;

std::mutex host_mutex;
const service_environment* g_env = nullptr;  // set by run_server_program for its whole call
platform::ServiceStatus g_status;            // guarded by host_mutex
platform::ServiceStatusHandle g_handle = 0;  // guarded by host_mutex
int g_exit_code = 0;                         // guarded by host_mutex

// Stores the state in the status record and reports the record.
void report(std::uint32_t state) {
    platform::ServiceStatus status;
    platform::ServiceStatusHandle handle;
    {
        std::lock_guard lock(host_mutex);
        g_status.current_state = state;
        status = g_status;
        handle = g_handle;
    }
    g_env->manager->set_status(handle, status);
}

}  // namespace

int run_server_program(const service_environment& env) {
    {
        std::lock_guard lock(host_mutex);
        g_env = &env;
        g_exit_code = 0;
        g_handle = 0;
        g_status = {};
    }
    if (env.platform->runs_as_service()) {
        if (!env.manager->start_dispatcher(service_name, service_main)) {
            std::fprintf(stderr, "Error found: The service dispatcher cannot run\n");
            return 1;
        }
        std::lock_guard lock(host_mutex);
        return g_exit_code;
    }

    // The plain process: serve until a stop signal arrives.
    if (!env.start()) return env.startup_exit_code();
    env.manager->wait_for_stop_control();
    env.stop();
    return 0;
}

void service_main(int, char**) {
    {
        std::lock_guard lock(host_mutex);
        g_status = {};
        g_status.service_type = platform::kServiceWin32OwnProcess;
        g_status.current_state = platform::kServiceRunning;
        g_status.controls_accepted =
            platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
    }
    const bool started = g_env->start();
    const platform::ServiceStatusHandle handle =
        g_env->manager->register_handler(service_name, ServiceHandler, nullptr);
    {
        std::lock_guard lock(host_mutex);
        g_handle = handle;
    }
    if (handle == 0) {
        std::fprintf(stderr, "Error found: The service control handler cannot be registered\n");
        if (started) g_env->stop();
        std::lock_guard lock(host_mutex);
        g_exit_code = 1;
        return;
    }
    if (!started) {
        const int code = g_env->startup_exit_code();
        {
            std::lock_guard lock(host_mutex);
            g_exit_code = code;
            g_status.controls_accepted = 0;
            g_status.win32_exit_code = error_service_specific;
            g_status.service_specific_exit_code = static_cast<std::uint32_t>(code);
        }
        report(platform::kServiceStopped);
        return;
    }
    // There is no start-pending step: the first report already says running.
    report(platform::kServiceRunning);
}

std::uint32_t ServiceHandler(std::uint32_t control, std::uint32_t, void*, void*) {
    switch (control) {
        case platform::kServiceControlStop:
        case platform::kServiceControlShutdown:
            // Returns after the final save, so "stopped" is reported only once it is on disk.
            g_env->stop();
            report(platform::kServiceStopped);
            return 0;
        case platform::kServiceControlPause:
            report(platform::kServicePaused);
            return 0;
        case platform::kServiceControlContinue:
            report(platform::kServiceRunning);
            return 0;
        case platform::kServiceControlInterrogate: {
            std::uint32_t state;
            {
                std::lock_guard lock(host_mutex);
                state = g_status.current_state;
            }
            report(state);
            return 0;
        }
        default:
            return platform::kErrorCallNotImplemented;
    }
}
