// The buffered stream over a TCP connection that carries the control protocol.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "common/mstream.h"
#include "platform/socket.h"

/// A buffered_stream on a TCP socket with a 20480-byte buffer, in one of three roles:
/// - server: accepts connections on a listening socket that the owner keeps;
/// - client: connects to an address, each attempt on a new socket;
/// - unattached: a placeholder that the owner replaces by move-assigning a real stream.
/// A failed receive or send, or a peer that closed, marks the stream not connected and throws
/// stream_exception. A write on a stream that is not connected drops its bytes without
/// raising. Used by one thread, except request_stop, which any thread may call.
class smstream final : public buffered_stream {
  public:
    static constexpr int buffer_size = 20480;
    enum class role { server = 0, client = 1, unattached = 2 };

    /// Unattached role: open returns at once and the stream stays not connected.
    smstream();
    /// Client role: open makes one connect attempt to address.
    explicit smstream(const sockaddr_in& address);
    /// Server role: open accepts on listen_fd, which stays owned by the caller and must outlive
    /// the stream's use of it.
    smstream(int listen_fd, const sockaddr_in& address);
    /// Closes the connection (shut down both ways); never closes the listening socket.
    ~smstream() override;

    /// Takes over the other stream's role, sockets, stop signal and buffer positions (each
    /// stream keeps its own buffer); the other stream is left unattached and not connected.
    /// Call it before any other thread may call request_stop on either stream.
    smstream& operator=(smstream&& other) noexcept;
    smstream(const smstream&) = delete;
    smstream& operator=(const smstream&) = delete;

    /// Makes the stream connected; does nothing when it already is.
    /// Server role: closes the previous client's socket, then waits for the next client. A
    /// failing accept (e.g. out of descriptors) is retried after a 100 ms pause. Returns not
    /// connected once request_stop has been called.
    /// Client role: one connect attempt on a new socket; on failure the stream stays not
    /// connected with error_text() "Connect to server error", and open may be called again. A
    /// client stream that was once connected and lost its connection never connects again.
    /// Unattached role: returns at once.
    void open();
    /// Shuts the connection down both ways and closes it; the stream is then not connected.
    /// Returns 0. Pending output is not sent: flush first to send it.
    int close() override;
    /// True while the connection is usable.
    bool is_connected() const { return connected_; }
    /// "Connect to server error" after a failed client connect, empty otherwise.
    const std::string& error_text() const { return error_text_; }
    /// The stream's role.
    role get_role() const { return role_; }
    /// The connected socket, -1 when none; for inspecting the connection (its addresses), never
    /// for reading or writing past the buffer.
    int native_handle() const { return data_fd_; }
    /// Client role: the server's address; server role: the last client's address.
    const sockaddr_in& address() const { return address_; }

    /// Tells the stream to stop for good: a wait in open, read or write ends at once (open
    /// returns not connected, a read or write throws stream_exception), and so does every later
    /// one. Thread-safe; this is how an owner stops a command thread before joining it.
    void request_stop();
    /// True once request_stop has been called.
    bool stop_requested() const;

    /// Limits every wait for the peer (a receive, or room to send) to `timeout_ms` milliseconds;
    /// -1, the default, waits without limit. A wait that runs out marks the stream not connected
    /// and throws stream_exception, as a broken connection does. The client sets one so that a
    /// server that stops answering cannot hang it; the server waits on its clients without one.
    void set_wait_timeout(int timeout_ms) { wait_timeout_ms_ = timeout_ms < 0 ? -1 : timeout_ms; }
    /// The limit set by set_wait_timeout (-1 for none).
    int wait_timeout() const { return wait_timeout_ms_; }
    /// With `on`, the wait limit holds only once the peer has sent its first bytes on the
    /// connection; until then every wait is without limit. A server busy with as many clients
    /// as it serves leaves a further connection in its queue, complete but unanswered, until it
    /// takes it, and the client's first request must wait for that however long it lasts.
    void set_unlimited_until_answered(bool on) { unlimited_until_answered_ = on; }
    /// True once the peer has sent a byte on the current connection.
    bool answered() const { return answered_; }

    /// Also drops input kept aside across a reply (see keep_unread_input).
    void discard() override;

  protected:
    int raw_read(void* destination, int count) override;
    int raw_write(const void* source, int count) override;
    void keep_unread_input(const uint8_t* bytes, int count) override;

  private:
    void open_server();
    void open_client();
    void lose_connection();
    int stop_fd() const;
    // Waits for the data socket; throws stream_exception (the connection then lost) when the
    // stop signal or the wait limit comes first.
    void wait_for_peer(short events);

    role role_;
    int data_fd_ = -1;    // the connected socket; -1 when none
    int listen_fd_ = -1;  // server role: the owner's listening socket
    bool connected_ = false;
    bool was_connected_ = false;             // client role: a lost connection is not re-made
    int wait_timeout_ms_ = -1;               // limit of one wait on the peer; -1 for none
    bool unlimited_until_answered_ = false;  // the limit waits for the peer's first bytes
    bool answered_ = false;                  // the peer sent a byte on this connection
    std::string error_text_;
    sockaddr_in address_{};
    std::unique_ptr<platform::stop_event> stop_;  // signalled by request_stop (any thread)
    // Input that arrived ahead of a reply we wrote; delivered before anything new is received.
    std::vector<uint8_t> kept_input_;
};
