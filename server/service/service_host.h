#pragma once

#include <cstdint>
#include <functional>

namespace platform {
class ServiceManager;
class PlatformCheck;
}  // namespace platform

// The name under which the server runs as a service.
inline constexpr const char* service_name = "PladornSvc";

// What the service host drives. The program passes the real service manager, platform check and
// `start_server`/`stop_server`; tests pass fakes. Every member must be set.
struct service_environment {
    platform::ServiceManager* manager = nullptr;
    const platform::PlatformCheck* platform = nullptr;
    std::function<bool()> start;             // starts the server; false when it cannot run
    std::function<void()> stop;              // stops it; returns after the final save
    std::function<int()> startup_exit_code;  // the exit code after a failed start
};

// The body of `main`. On the service path it hands the dispatcher the one service
// "PladornSvc" and returns when the service has stopped: 0 after a normal stop, the start-up
// exit code when the server could not start, 1 when the dispatcher cannot run. On the plain
// process path it starts the server, waits for a stop signal, stops the server and returns 0
// (the start-up exit code when the start failed). `env` must stay alive as long as controls
// may arrive for the service; one call at a time.
int run_server_program(const service_environment& env);

// The service's main function, run by the dispatcher: starts the server, registers
// `ServiceHandler` and reports the state running with stop and shutdown accepted. When the
// server cannot start it reports stopped with the start-up exit code. Both arguments are
// ignored.
void service_main(int argc, char** argv);

// The service control handler. Stop and shutdown stop the server (the final save is done) and
// report stopped; pause reports paused and continue running, though nothing is paused;
// interrogate reports the current state. All of these return 0; any other code returns 120
// (call not implemented) and reports nothing. The last three arguments are ignored.
std::uint32_t ServiceHandler(std::uint32_t control, std::uint32_t event_type, void* event_data,
                             void* context);
