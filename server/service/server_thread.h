#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/smstream.h"
#include "server/core/thread.h"
#include "server/service/auth.h"

// One command thread of the control protocol. It accepts a client on the server's listening
// socket, answers that client's commands one after another and, when the connection ends,
// accepts the next client. The server process runs two of them on one listening socket, so two
// clients are served at a time.
//
// Use by the owner (the server process):
//     auto login = std::make_shared<Login_State>(default_login);   // one per server start
//     auto t = std::make_unique<Server_Thread>(listening_fd, login);
//     t->start();                  // from system_spec::Thread
//     ...
//     t->stop();                   // without holding g_mutex; returns once the thread has ended
//     t.reset();                   // the destructor calls stop() as well
//
// The listening socket stays owned by the caller and is never closed here. Each command reads
// its request without g_mutex, runs under g_mutex with the reply built in memory, and sends the
// reply after g_mutex is released; the pause after a failed login is taken outside g_mutex.
class database_saver;
class zr_core_base;

// Serves one request of the control protocol on `connection`: reads the command name and then
// the arguments, each under its read budget, runs the command under g_mutex with the reply
// built in memory, and writes the reply after g_mutex is released. A change that the
// administrator made is answered only once `saver` has it on disk; when the save fails, the
// saver undoes it and the answer is status 4 alone. A change made without the login is answered
// at once and saved by the main cycle. Without a saver nothing is saved or undone. Before a reply
// that must wait (a failed login) it calls `pause` with the wait; when that returns false (the
// thread is told to stop) nothing is written. Throws what a broken or hostile request raises; the
// caller then closes the connection.
void serve_request(buffered_stream& connection, zr_core_base& core, Login_State& login,
                   Connection_Login& connection_login,
                   const std::function<bool(std::chrono::milliseconds)>& pause,
                   database_saver* saver = nullptr);

class Server_Thread final : public system_spec::Thread {
  public:
    // Prepares the thread on `listening_fd` (a bound, listening TCP socket) and shares `login`
    // with the server's other command thread. Changes are saved with `saver` (kept by the
    // caller, who ends the thread before it goes) before they are answered; nothing is saved
    // without one. Does not start the thread.
    Server_Thread(int listening_fd, std::shared_ptr<Login_State> login,
                  database_saver* saver = nullptr);
    ~Server_Thread() override;

    Server_Thread(const Server_Thread&) = delete;
    Server_Thread& operator=(const Server_Thread&) = delete;

    // Ends the thread: sets the stop flag, wakes a waiting accept, a blocked read or write on the
    // connection and the pause after a failed login, and joins. The connection is closed; the
    // listening socket is not. Called by the owner thread without holding g_mutex; safe to call
    // more than once and before start().
    void stop();

  protected:
    // The dispatch loop: accept, serve the connection's commands, repeat until stopped.
    void run() override;

  private:
    void serve_connection();
    void serve_request();

    const std::shared_ptr<Login_State> login_;
    database_saver* const saver_;  // shared with the other threads; synchronises itself
    smstream connection_;          // the current client; request_stop is its only cross-thread use
    Connection_Login connection_login_;  // this connection's login; used only by the command thread
};
