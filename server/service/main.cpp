// The server program pdserver-kestrin.
#include <csignal>

#include "platform/file.h"
#include "platform/service.h"
#include "server/service/server_process.h"
#include "server/service/service_host.h"

int main() {
    // Before any thread exists, so every thread inherits the blocked stop signals and they
    // reach only the dispatcher.
    platform::prepare_service_signals();
    // A file size limit then makes a save fail with an error that is logged, instead of
    // killing the server in the middle of writing.
    std::signal(SIGXFSZ, SIG_IGN);
    // A flood of files to look at meets the most descriptors the system allows.
    platform::raise_descriptor_limit();
    std::unique_ptr<platform::ServiceManager> manager = platform::make_linux_service_manager();
    std::unique_ptr<platform::PlatformCheck> check = platform::make_platform_check();

    service_environment env;
    env.manager = manager.get();
    env.platform = check.get();
    env.start = start_server;
    env.stop = stop_server;
    env.startup_exit_code = startup_exit_code;
    return run_server_program(env);
}
