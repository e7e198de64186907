#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/mstream.h"
#include "common/protocol.h"
#include "server/service/auth.h"

class change_undo;
class zr_core_base;

// What a command's execute step works on. It runs under g_mutex.
struct Command_Context {
    zr_core_base& core;
    Login_State& login;
    Connection_Login& connection;  // the connection's administrator login
    mstream& results;  // the results, sent after the status only when the status is `done`
    // The caller's hold on g_mutex, or nullptr when the caller holds no lock of its own (tests).
    std::unique_lock<std::mutex>* lock = nullptr;
    // Set by a refused attempt at the administrator's login (a failed "auth"): the reply leaves
    // only after a pause taken outside g_mutex.
    bool pause_before_reply = false;
    // For a changing command: where it keeps, just before it changes them, the records its
    // change touches, so that the change can be undone when it cannot be saved. Null for the
    // other commands, and where nothing is saved.
    change_undo* undo = nullptr;
};

// Runs `keep(undo)` when the command's change can be undone; see Command_Context::undo.
template <typename Keep>
void keep_for_undo(Command_Context& context, Keep&& keep) {
    if (context.undo != nullptr) keep(*context.undo);
}

// Runs `work` with g_mutex released and takes it again afterwards, also when `work` throws.
// For slow work that touches no core state (password hashing); the core may change meanwhile,
// so what was read before must be checked again after.
template <typename Work>
void run_unlocked(Command_Context& context, Work&& work) {
    struct Relock {
        std::unique_lock<std::mutex>* lock;
        ~Relock() {
            if (lock != nullptr) lock->lock();
        }
    } relock{context.lock};
    if (context.lock != nullptr) context.lock->unlock();
    work();
}

// The execute step of one request, holding the arguments that were read; returns the status.
using Execute_Step = std::function<int32_t(Command_Context&)>;

// Whether a command needs a logged-in connection.
enum class Login_Need {
    none,       // any connection
    required,   // status 1 for a connection that is not logged in, checked before anything else
    by_command  // the execute step decides (the protected property keys)
};

// Whether a command changes what the database records, so that its answer waits for the save.
enum class Effect {
    no_change,  // reads, or changes only what is not saved or needs no wait (the current user,
                // a property's default stored by "get property", the password's hash at login)
    changes     // made by the administrator: answered "done" only once the change is on disk,
                // and undone when it cannot be saved; made without the login ("set property"
                // of an unprotected key): answered at once and saved with the main cycle
};

// One command of the protocol: whether it needs the login, whether it changes the database, and
// how to read its request.
struct Command {
    Login_Need login = Login_Need::none;
    Effect effect = Effect::no_change;
    // Reads the command's arguments from the connection (outside g_mutex) and returns the step
    // that executes the request. A request that cannot be decoded throws.
    std::function<Execute_Step(mstream&)> read_request;
};

// The command of that exact name (byte for byte, case-sensitive), or nullptr.
const Command* find_command(std::string_view name);

// Every command name, in the order of the protocol's table. Fifty of them.
const std::vector<std::string>& command_names();
