#pragma once

#include <memory>
#include <mutex>

#include "server/core/zr_core_base.h"

// The one core object. Set at start-up when the database is loaded or created; every access
// from any thread happens while holding `g_mutex`.
extern std::unique_ptr<zr_core_base> g_core;

// The global mutex: serialises all access to `g_core`. The main cycle holds it for a whole
// pass, a command thread for the execute step of one command, the kill-message thread for its
// check. Nothing takes it twice; the process list's own lock is only ever taken inside it.
extern std::mutex g_mutex;

// True on the system family where the server runs under the service dispatcher. On Linux the
// platform check always answers yes; the plain-process path is reached only through a fake
// check in tests.
bool is_windows_nt();
