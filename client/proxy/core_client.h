#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "common/encoding.h"
#include "common/protocol.h"
#include "common/record_io.h"
#include "common/smstream.h"

// The client's only way to the server: one synchronous call per protocol command, with caches
// of the records already fetched so that the windows (and the main window's timer) can ask for
// the same records again without a round trip each time.
//
// Every call has one shape: write the command and its arguments, flush, read the 32-bit status
// and, on status 0, decode the result into a temporary that is committed to the caches only
// once it is complete. Any failure of the connection or of a decoder, and a status 5 (the
// server then reads our arguments as command names, so every later reply would belong to
// another request), marks the connection lost: the stream is closed, and from then on every
// call returns its failure value at once without touching the stream. No exception leaves the
// proxy, so none can leave a toolkit event handler.
//
// Used by the client's one thread only; it has no lock. Records returned by pointer or
// reference live in the caches and change under the caller with later calls: callers that keep
// a record across events keep a copy.
class CoreClient {
  public:
    using property_map = std::map<std::string, std::string>;

    /// The largest reply the proxy decodes (bytes, status included); a peer that announces
    /// more is treated as a broken connection rather than allowed to fill the memory.
    static constexpr uint64_t max_reply_bytes = 64u << 20;

    /// Keeps the stream (owned by the caller, who must keep it alive) and, when it is
    /// connected, loads the counts and the two root groups (`reload`). Never throws.
    explicit CoreClient(smstream& connection);
    CoreClient(const CoreClient&) = delete;
    CoreClient& operator=(const CoreClient&) = delete;

    /// Empties the program, rule and group caches and fetches the four counts and the two root
    /// groups again. Properties, users and the log result stay.
    void reload();
    /// The main window's name for `reload`.
    void refresh_all() { reload(); }

    /// True once the connection was found broken or out of step; it stays true.
    bool connection_lost() const { return lost_; }
    /// The status of the last reply read (0 done, 1 not logged in, 2 wrong login, 4 no such
    /// record), or -1 when the last call reached no reply.
    int32_t last_status() const { return last_status_; }

    // ---- Programs (a count of -1 means not fetched) ---------------------------------------

    /// Adds a program; on success caches the server's record (with the size and checksum the
    /// server worked out) and returns the new id, else 0.
    int32_t add_prog(const program& record);
    /// Replaces a program; on success the cache holds the sent record.
    bool set_prog(int32_t id, const program& record);
    /// Fetches a program unless it is cached or the cache is complete.
    bool get_prog(int32_t id);
    /// `get_prog`, then the cached record or nullptr.
    const program* find_prog(int32_t id);
    /// Asks the server afresh whether it has program `id` (a change of it answered 4 was either
    /// not stored or named a program that is gone): true, with the server's record cached;
    /// false, when it has none, with the program dropped from the cache and the count unknown,
    /// so that the next list is fetched whole; nothing when the call failed otherwise.
    std::optional<bool> prog_on_server(int32_t id);
    /// Fetches every program unless the cache is complete; returns the cache.
    const program_map& get_all_progs();
    /// Deletes a program and then its own rule, unless that rule is one of the fixed rules 16
    /// to 25 or another program still names it. True when the program was deleted.
    bool del_prog(int32_t id);

    // ---- Rules and subrules ---------------------------------------------------------------

    /// Adds a rule; on success caches the server's copy and returns the new id, else 0.
    int32_t add_rule(const rule& record);
    /// Fetches a rule: always with `reload`, else only when neither cached nor the cache is
    /// complete. A failed fetch keeps the cached copy.
    bool get_rule(int32_t id, bool reload);
    /// `get_rule` (id, false), then the cached rule or nullptr.
    const rule* find_rule(int32_t id);
    /// Fetches every rule when the cache is not complete or `force` is set; returns the cache.
    const rule_map& get_all_rules(bool force);
    /// Replaces a rule; on success a cached copy takes the sent contents.
    bool set_rule(int32_t id, const rule& record);
    /// Deletes a rule; on success mirrors the server: the rule leaves the cache, locker group
    /// 0's rule set and every cached rule's links.
    bool del_rule(int32_t id);
    /// Appends a link to a rule; on success the cached rule gets the same link.
    bool add_subrule(int32_t rule_id, const subrule_link& link);
    /// Replaces the link to `subrule_id`; on success the cached rule changes the same way.
    bool set_subrule(int32_t rule_id, int32_t subrule_id, const subrule_link& link);
    /// Removes the link to `subrule_id`; on success the cached rule loses it too.
    bool del_subrule(int32_t rule_id, int32_t subrule_id);

    // ---- Program groups -------------------------------------------------------------------
    // Changes of membership drop the cached groups they may touch (group 0 included), which
    // are fetched again on their next lookup, so the cache never disagrees with the server.

    /// Fetches a group unless it is cached or the cache is complete.
    bool get_programgroup(int32_t id);
    /// `get_programgroup`, then the cached group or nullptr.
    const program_group* find_programgroup(int32_t id);
    /// Fetches every group unless the cache is complete (the count then follows the list).
    const program_group_map& get_all_programgroups();
    /// Replaces a group; on success the cache holds the sent group.
    bool set_programgroup(int32_t id, const program_group& group);
    /// Returns the new group id, or 0.
    int32_t add_programgroup(int32_t parent_id, const program_group& group);
    /// Deletes a group with its member groups; the whole group cache is dropped.
    bool del_programgroup(int32_t id);
    /// Membership changes; true on status 0.
    bool add_program_to_group(int32_t group_id, int32_t program_id);
    bool del_program_from_group(int32_t group_id, int32_t program_id);
    bool move_program_to_group(int32_t from_id, int32_t to_id, int32_t program_id);
    bool move_programgroup_to_group(int32_t from_id, int32_t to_id, int32_t group_id);
    /// The ids of the program groups that list the program; nothing on failure.
    std::optional<std::set<int32_t>> where_program(int32_t program_id);

    // ---- Locker groups (groups of rules) --------------------------------------------------

    /// As the program-group methods above, for groups of rules.
    bool get_lockergroup(int32_t id);
    const locker_group* find_lockergroup(int32_t id);
    const locker_group_map& get_all_lockergroups();
    bool set_lockergroup(int32_t id, const locker_group& group);
    /// Returns the new group id, or 0.
    int32_t add_lockergroup(int32_t parent_id, const locker_group& group);
    bool del_lockergroup(int32_t id);
    bool add_locker_to_group(int32_t group_id, int32_t rule_id);
    bool del_locker_from_group(int32_t group_id, int32_t rule_id);
    bool move_locker_to_group(int32_t from_id, int32_t to_id, int32_t rule_id);
    bool move_lockergroup_to_group(int32_t from_id, int32_t to_id, int32_t group_id);

    // ---- Properties, users, history, login, sounds ----------------------------------------

    /// The value of a property: from the cache unless missing or `force`d, else from the
    /// server (which stores `default_value` for a key it lacks). On failure the cached value,
    /// or an empty value that is then cached. The reference lives as long as the proxy.
    const std::string& get_property(const std::string& key, const std::string& default_value,
                                    bool force);
    /// Stores a property; on success the cache holds it (never the password).
    bool set_property(const std::string& key, const std::string& value);
    /// The user table, fetched while the cache is empty.
    const user_map& get_users();
    /// Replaces the user table; on success the cache takes it and the rules are fetched again
    /// (the server rebuilds their per-user data). A refused table is not cached.
    bool set_users(const user_map& users);
    /// The current user's id; 0 (all users) also on failure.
    int32_t get_current_user();
    /// The runs that started from 00:00 of `from` to 00:00 of `to`; on failure the previous
    /// result. The reference lives as long as the proxy.
    const history& get_log(boost::gregorian::date from, boost::gregorian::date to);
    /// The same runs without touching the log result (which a page may be showing); nothing on
    /// failure.
    std::optional<history> fetch_log(boost::gregorian::date from, boost::gregorian::date to);
    /// Erases the server's history; on success the log result loses its entries.
    bool clear_log();
    /// True when the server accepted the administrator login.
    bool auth(const std::string& login, const std::string& password);

    /// A check that the peer may be given the administrator's credentials. While one is set,
    /// "auth" and the setting of the login name or password send nothing unless it passes; its
    /// verdict is asked once and kept, since the peer of a connection never changes.
    void set_credential_check(std::function<bool()> check) {
        credential_check_ = std::move(check);
        credentials_allowed_.reset();
    }
    /// False when the credential check refused the peer (the last credential call sent nothing).
    bool credentials_refused() const { return credentials_allowed_ == false; }
    /// Ends this connection's administrator login.
    bool logout();
    /// True from an accepted `auth` until `logout` or the loss of the connection: what this
    /// connection may change, so that a window left open after a logout can follow it.
    bool logged_in() const { return logged_in_ && !lost_; }
    /// Asks the server to play a melody by name (an unknown name plays nothing).
    bool play(const std::string& melody);

    // ---- Cache inspection -----------------------------------------------------------------

    /// The caches and counts as they stand, without any request.
    const program_map& programs() const { return programs_; }
    const rule_map& rules() const { return rules_; }
    const program_group_map& program_groups() const { return program_groups_; }
    const locker_group_map& locker_groups() const { return locker_groups_; }
    const property_map& properties() const { return properties_; }
    const user_map& users() const { return users_; }
    const history& log() const { return log_; }
    int32_t program_count() const { return program_count_; }
    int32_t rule_count() const { return rule_count_; }
    int32_t programgroup_count() const { return programgroup_count_; }
    int32_t lockergroup_count() const { return lockergroup_count_; }

  private:
    struct no_result {};

    // The one way of making a call: see the class comment. `write_args(mstream&)` writes the
    // arguments; `read_result(mstream&)` decodes the result of status 0. Returns the result,
    // or nothing on any failure (non-zero status, lost connection, decoder error).
    template <class Result, class WriteArgs, class ReadResult>
    std::optional<Result> call(const char* command, WriteArgs write_args, ReadResult read_result);
    // A call whose reply is the status alone; true on status 0.
    template <class WriteArgs>
    bool call_status(const char* command, WriteArgs write_args);
    // Marks the connection lost and closes the stream.
    void lose_connection();
    // True when credentials may go to the peer (no check set, or the check passed).
    bool credentials_allowed();

    template <class Cache>
    static bool complete(const Cache& cache, int32_t count) {
        return count >= 0 && static_cast<size_t>(count) == cache.size();
    }
    static void adjust_count(int32_t& count, int32_t delta) {
        if (count >= 0) count += delta;
    }
    // Forces a fetch of one program or rule into the cache.
    bool fetch_prog(int32_t id);
    bool fetch_rule(int32_t id);
    // True when a program other than `except_id` names the rule (needs a complete cache).
    bool rule_in_use(int32_t rule_id, int32_t except_id);

    smstream& stream_;
    bool lost_ = false;
    bool logged_in_ = false;
    int32_t last_status_ = -1;

    int32_t program_count_ = -1;
    program_map programs_;
    int32_t rule_count_ = -1;
    rule_map rules_;
    int32_t programgroup_count_ = -1;
    program_group_map program_groups_;
    int32_t lockergroup_count_ = -1;
    locker_group_map locker_groups_;
    property_map properties_;
    user_map users_;
    history log_;
    std::function<bool()> credential_check_;
    std::optional<bool> credentials_allowed_;  // the check's kept verdict
};

template <class Result, class WriteArgs, class ReadResult>
std::optional<Result> CoreClient::call(const char* command, WriteArgs write_args,
                                       ReadResult read_result) {
    last_status_ = -1;
    if (lost_ || !stream_.is_connected()) {
        lost_ = true;
        return std::nullopt;
    }
    try {
        write_cstring(stream_, command);
        write_args(static_cast<mstream&>(stream_));
        stream_.flush();
        stream_.set_read_budget(max_reply_bytes);
        const int32_t reply_status = read_int32(stream_);
        if (reply_status == status::unknown_command) {
            lose_connection();
            return std::nullopt;
        }
        last_status_ = reply_status;
        if (reply_status != status::done) {
            stream_.clear_read_budget();
            return std::nullopt;
        }
        Result result = read_result(static_cast<mstream&>(stream_));
        stream_.clear_read_budget();
        if (!stream_.is_connected()) {
            lose_connection();
            return std::nullopt;
        }
        return result;
    } catch (...) {
        // A broken connection, a malformed or oversized reply, or memory exhausted by one:
        // whatever the stream holds now is out of step with the protocol.
        lose_connection();
        return std::nullopt;
    }
}

template <class WriteArgs>
bool CoreClient::call_status(const char* command, WriteArgs write_args) {
    return call<no_result>(command, write_args, [](mstream&) { return no_result{}; }).has_value();
}

/// The one command proxy of the running client, set once by the start-up before any window is
/// made and never changed; every window reaches the server through it. Null in tests that build
/// no proxy.
extern CoreClient* g_core_client;
