#include "server/service/server_thread.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "common/encoding.h"
#include "platform/socket.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/service/change_undo.h"
#include "server/service/commands.h"
#include "server/service/database_saver.h"

namespace {

// A command name is read under this budget. The longest command name has 26 bytes; a longer
// name cannot be a command, and one beyond the budget ends the connection unread.
constexpr uint64_t max_name_bytes = 4 + 1024;

// Every request's arguments are read under this budget, so no client can make the server hold
// more than a bounded amount for one request. Real requests are far smaller: a rule with a
// thousand intervals is under 100 KiB.
constexpr uint64_t max_request_bytes = 4u << 20;

// The pause before a failed login is answered, taken outside g_mutex.
constexpr std::chrono::milliseconds failed_login_pause{1000};

// Any local program can send bad or failing requests without the login, as fast as it can
// connect: their lines are limited, so that they cannot fill the disk that the log (and often
// the database) is on.
log_rate_limit& bad_request_lines() {
    static log_rate_limit limit(g_log, "bad requests");
    return limit;
}

log_rate_limit& failed_request_lines() {
    static log_rate_limit limit(g_log, "failed requests");
    return limit;
}

}  // namespace

Server_Thread::Server_Thread(int listening_fd, std::shared_ptr<Login_State> login,
                             database_saver* saver)
    : login_(std::move(login)),
      saver_(saver),
      connection_(listening_fd, platform::loopback_address(platform::control_port())) {}

Server_Thread::~Server_Thread() {
    stop();
}

void Server_Thread::stop() {
    request_stop();
    connection_.request_stop();
    stop_and_join();
    connection_.close();
}

void Server_Thread::run() {
    while (!stop_requested()) {
        connection_login_ = {};
        connection_.discard();
        connection_.open();
        if (!connection_.is_connected()) continue;  // told to stop
        serve_connection();
    }
}

void Server_Thread::serve_connection() {
    while (connection_.is_connected() && !stop_requested()) {
        try {
            serve_request();
        } catch (const decode_error& e) {
            bad_request_lines().line(std::string("Bad request, connection closed: ") + e.what());
            connection_.close();
        } catch (const stream_exception&) {
            // The client went away (or the thread is stopping); nothing to report.
            connection_.close();
        } catch (const std::exception& e) {
            failed_request_lines().line(std::string("Request failed, connection closed: ") +
                                        e.what());
            connection_.close();
        }
    }
    connection_.clear_read_budget();
}

namespace {

// The note of the state before one administrator's change, held from before the change until
// it is kept or refused; dropped at the latest when the request ends, however it ends.
class held_note {
  public:
    explicit held_note(zr_core_base& core) : core_(core) {}
    ~held_note() { drop(); }
    held_note(const held_note&) = delete;
    held_note& operator=(const held_note&) = delete;

    // Under g_mutex.
    void make() { number_ = core_.note_forbidden_programs(); }
    void drop_locked() {
        if (number_ != 0) core_.drop_forbidden_note(number_);
        number_ = 0;
    }
    // Without g_mutex.
    void drop() {
        if (number_ == 0) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        drop_locked();
    }

  private:
    zr_core_base& core_;
    std::uint64_t number_ = 0;  // 0 while no note is held; notes are numbered from 1
};

}  // namespace

void serve_request(buffered_stream& connection, zr_core_base& core, Login_State& login,
                   Connection_Login& connection_login,
                   const std::function<bool(std::chrono::milliseconds)>& pause,
                   database_saver* saver) {
    std::string name;
    connection.set_read_budget(max_name_bytes);
    name = read_string(connection);

    const Command* command = find_command(name);
    if (command == nullptr) {
        connection.clear_read_budget();
        write_int32(connection, status::unknown_command);
        connection.flush();
        return;
    }

    connection.set_read_budget(max_request_bytes);
    Execute_Step execute = command->read_request(connection);
    connection.clear_read_budget();

    memory_stream results;
    int32_t result = status::done;
    bool must_pause = false;
    bool must_save = false;
    database_saver::image image;
    // While the administrator's change waits for the disk, the main cycle closes only what the
    // state before it forbids, as that state goes on with the clock: the note of that state is
    // made before the change and held until it is kept or refused, also while the command works
    // with g_mutex released. Only a change that will wait makes one; a request without the login
    // costs the core nothing of it.
    held_note note(core);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        std::unique_ptr<change_undo> undo;
        if (saver != nullptr && command->effect == Effect::changes) {
            undo = std::make_unique<change_undo>(core);
            if (connection_login.authenticated) note.make();
        }
        Command_Context context{core, login, connection_login, results, &lock, false, undo.get()};
        try {
            result = execute(context);
        } catch (...) {
            // A command that failed half-way (out of memory, no id left) leaves nothing of its
            // change behind either; the connection is then closed as for any failed request.
            if (undo) {
                undo->applied();
                undo->undo();
            }
            throw;
        }
        must_pause = context.pause_before_reply;
        // Only the administrator's changes wait for a save of their own. A change made without
        // the login (an unprotected property) is saved with the main cycle's saves, at most
        // once a second, so that no local program can make the server rewrite and sync its
        // database at every request; a crash may lose such a change of the last second.
        must_save = undo != nullptr && result == status::done && connection_login.authenticated;
        // The image is one state of the core, taken with the change; the disk is written after
        // g_mutex is released, so the main cycle and the other connection never wait for it.
        if (must_save)
            image = saver->take(core, std::move(undo));
        else
            note.drop_locked();
    }
    // A change is answered "done" only once it is on disk: a crash right after the answer
    // keeps it. When the save fails, the saver has undone the change (and any change made after
    // it that waited too), so the error answer means that nothing changed. Status 4, as for a
    // record that does not exist: the client reports it as not saved, where 1 would ask the
    // administrator to log in and 5 would end the connection.
    if (must_save && !saver->keep(std::move(image))) {
        g_log.line("Change not saved, \"" + name + "\" answered with an error");
        result = status::not_found;
    }
    note.drop();
    // The one-second pause after a failed login holds up only this client.
    if (must_pause && !pause(failed_login_pause)) return;

    memory_stream reply;
    write_int32(reply, result);
    if (result == status::done && !results.bytes().empty())
        reply.write(results.bytes().data(), static_cast<int>(results.bytes().size()));
    const auto& bytes = reply.bytes();
    connection.write(bytes.data(), static_cast<int>(bytes.size()));
    connection.flush();
}

void Server_Thread::serve_request() {
    ::serve_request(
        connection_, *g_core, *login_, connection_login_,
        [this](std::chrono::milliseconds wait) { return wait_for(wait); }, saver_);
}
