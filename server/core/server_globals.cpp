/*
 * Defines the shared core pointer and its mutex, and asks the platform check whether the server
 * runs as a service.
 */
#include "server/core/server_globals.h"

#include "platform/service.h"

std::unique_ptr<zr_core_base> g_core;
std::mutex g_mutex;

bool is_windows_nt() {
    // A new platform check is made on every call.
    return platform::make_platform_check()->runs_as_service();
}
