/*
 * Plays a server to the client over one connection on a loopback port the system picks, answering
 * each request from a seeded generator so a failing run can be repeated with its seed. The
 * constructor opens the listener and starts one thread that runs serve: read a command, consume
 * its arguments with read_arguments, then answer with reply. The values are built by the helpers
 * in the anonymous namespace, each drawing from the same rng_. requests_ and broke_ are atomics
 * that tests may read while the thread runs; problems_ is the thread's alone until the destructor
 * has joined it.
 */
#include "hostile_server.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <limits>
#include <vector>

#include "common/encoding.h"
#include "common/protocol.h"
#include "common/record_io.h"
#include "platform/socket.h"

namespace pt = boost::posix_time;

namespace {

// The values that break careless arithmetic most often, then a random one.
int32_t hostile_int(std::mt19937& rng) {
    static const int32_t picks[] = {0,
                                    1,
                                    -1,
                                    std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max(),
                                    3600,
                                    86400,
                                    86401,
                                    604800,
                                    604801,
                                    -86400,
                                    2147483600};
    // The range is inclusive, so it has one more outcome than picks has entries: 12 picks give 13
    // outcomes, and outcome 12 falls through to a raw random value, about 1 time in 13.
    std::uniform_int_distribution<int> which(0, std::size(picks));
    const int i = which(rng);
    if (i < static_cast<int>(std::size(picks))) return picks[i];
    return static_cast<int32_t>(rng());
}

// A small id, a fixed rule id, or something wild.
int32_t hostile_id(std::mt19937& rng) {
    // Four equally likely branches: 0 to 3, a rule id from fixed_rule::main up to nine above it, 0
    // to 39, or a value from hostile_int.
    switch (rng() % 4) {
        case 0:
            return static_cast<int32_t>(rng() % 4);
        case 1:
            return fixed_rule::main + static_cast<int32_t>(rng() % 10);
        case 2:
            return static_cast<int32_t>(rng() % 40);
        default:
            return hostile_int(rng);
    }
}

// Bytes that are rarely UTF-8, sometimes long; within the decoders' bounds.
std::string hostile_string(std::mt19937& rng) {
    static const size_t sizes[] = {0, 1, 3, 17, 255, 4096, 70000};
    size_t size = sizes[rng() % std::size(sizes)];
    // About 1 string in 50 is 1 MiB long, whatever size was picked above.
    if (rng() % 50 == 0) size = 1u << 20;
    std::string text(size, '\0');
    // One style holds for the whole string, so a string is all random bytes, all lowercase
    // letters, or all drawn from the literal below.
    const int style = static_cast<int>(rng() % 3);
    for (char& c : text) {
        switch (style) {
            case 0:
                c = static_cast<char>(rng());  // anything, NUL and lone continuation bytes too
                break;
            case 1:
                c = static_cast<char>('a' + rng() % 26);
                break;
            default:
                // The literal has 19 characters, so index 19 is its terminating NUL and this style
                // can also produce NUL bytes.
                c = "%s%d\n\t\xc3\xff-0123456789"[rng() % 20];
        }
    }
    return text;
}

pt::time_duration hostile_duration(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:
            return pt::seconds(static_cast<long>(rng() % 86401));
        case 1:
            return pt::seconds(-static_cast<long>(rng() % 100000));
        case 2:
            return pt::hours(static_cast<long>(rng() % 100000));
        default:
            return pt::seconds(hostile_int(rng));
    }
}

// intervals, limits and used are cleared so they hold only what is generated below; blocked and
// time_left are only added to.
rule hostile_rule(std::mt19937& rng) {
    rule r(hostile_string(rng), static_cast<period_kind>(rng() % 5));
    r.intervals.clear();
    r.limits.clear();
    r.used.clear();
    const int windows = static_cast<int>(rng() % 6);
    for (int i = 0; i < windows; ++i) {
        // Reversed, empty, beyond the day, negative: all of them happen.
        r.intervals.emplace_back(hostile_duration(rng), hostile_duration(rng),
                                 rng() % 4 == 0 ? hostile_string(rng) : std::string(),
                                 hostile_id(rng));
    }
    const int users = static_cast<int>(rng() % 5);
    for (int i = 0; i < users; ++i) {
        const int32_t user = hostile_id(rng);
        // Each field is filled independently, so a user may have a used time with no limit, or the
        // reverse.
        if (rng() % 5) r.limits[user] = hostile_int(rng);
        if (rng() % 5) r.used[user] = hostile_int(rng);
        if (rng() % 2) r.blocked[user] = rng() % 2;
        if (rng() % 2) r.time_left[user] = hostile_duration(rng);
    }
    r.combine_mode = static_cast<combine_kind>(rng() % 6);
    r.charge_mode = static_cast<charge_kind>(rng() % 4);
    const int links = static_cast<int>(rng() % 3);
    // Up to two subrule links, to ids that need not exist.
    for (int i = 0; i < links; ++i) r.add_subrule(hostile_id(rng), hostile_int(rng));
    return r;
}

// size and checksum are plain random numbers, unrelated to any of the paths.
program hostile_program(std::mt19937& rng) {
    program p;
    p.name = hostile_string(rng);
    const int paths = static_cast<int>(rng() % 3);
    for (int i = 0; i < paths; ++i) p.paths.push_back(hostile_string(rng));
    p.size = static_cast<uint32_t>(rng());
    p.checksum = static_cast<uint32_t>(rng());
    p.rule_id = hostile_id(rng);
    return p;
}

user_map hostile_users(std::mt19937& rng) {
    user_map users;
    const int n = static_cast<int>(rng() % 6);
    // A repeated id overwrites the earlier entry, so the map can hold fewer than n users.
    for (int i = 0; i < n; ++i)
        users[hostile_id(rng)] = user_entry(hostile_string(rng), hostile_int(rng));
    return users;
}

history hostile_history(std::mt19937& rng) {
    history h;
    const int n = static_cast<int>(rng() % 8);
    // A fixed base time, so each run's start depends only on the generated duration added to it.
    const pt::ptime base(boost::gregorian::date(2026, 12, 14));
    for (int i = 0; i < n; ++i) {
        const pt::ptime start = base + hostile_duration(rng);
        // Runs that end before they start, or last for years.
        h.add(hostile_string(rng), start, start + hostile_duration(rng), hostile_id(rng));
    }
    return h;
}

// A property value that is not what its key promises.
std::string hostile_property(std::mt19937& rng) {
    static const char* const picks[] = {
        "y", "n", "", "-1", "4294967296", "12abc", "99999999999999999999", "\xff\xfe"};
    // Two times in three a value from the list, otherwise a random string.
    if (rng() % 3) return picks[rng() % std::size(picks)];
    return hostile_string(rng);
}

template <class Group>
Group hostile_group(std::mt19937& rng) {
    Group g;
    g.name = hostile_string(rng);
    const int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
        g.groups.insert(hostile_id(rng));
        // if constexpr keeps the branch that does not apply from being compiled, since each group
        // type has only one of the programs and rules members.
        if constexpr (std::is_same_v<Group, program_group>)
            g.programs.insert(hostile_id(rng));
        else
            g.rules.insert(hostile_id(rng));
    }
    return g;
}

}  // namespace

hostile_server::hostile_server(uint32_t seed, bool break_framing)
    : rng_(seed), break_framing_(break_framing) {
    listen_fd_ = platform::make_listener(0, 1);
    port_ = platform::bound_port(listen_fd_);
    // The stream gets the listener here, but it is opened on the serving thread in serve, so the
    // constructor returns without waiting for a client.
    stream_ = smstream(listen_fd_, platform::loopback_address(port_));
    thread_ = std::thread([this] { serve(); });
}

hostile_server::~hostile_server() {
    // Stop is requested before the join so the serving thread can leave its loop; the stream and
    // listener are closed only after the join, so the thread never touches them once closed.
    stream_.request_stop();
    thread_.join();
    stream_.close();
    platform::close_socket(listen_fd_);
}

// problems_ is not synchronized; it is safe to read only after the thread has ended.
std::string hostile_server::problems() const {
    return problems_;
}

void hostile_server::serve() {
    stream_.open();
    try {
        while (stream_.is_connected()) {
            // An exception from any read or write, such as a closed connection, ends the loop
            // through the catch below.
            const std::string command = read_string(stream_);
            if (!read_arguments(command)) {
                // An unknown command leaves its arguments unread, so the stream cannot be kept in
                // step; the connection is closed rather than answered.
                problems_ += "unknown command \"" + command + "\"\n";
                stream_.close();
                return;
            }
            reply(command);
            stream_.flush();
            // Counted after the flush, so requests() counts only replies already sent.
            ++requests_;
        }
    } catch (const std::exception&) {
        // The client went away, or the test stopped us.
    }
}

bool hostile_server::read_arguments(const std::string& command) {
    using reader = std::function<void(mstream&)>;
    // Arguments are read and thrown away: only consuming them keeps the next read at the start of
    // the next command.
    const reader none = [](mstream&) {};
    const reader id = [](mstream& s) { read_int32(s); };
    // The built-in comma operator evaluates left to right, so the arguments are read in the order
    // they were sent.
    const reader two_ids = [](mstream& s) { read_int32(s), read_int32(s); };
    const reader three_ids = [](mstream& s) { read_int32(s), read_int32(s), read_int32(s); };
    const reader two_strings = [](mstream& s) { read_string(s), read_string(s); };
    static const std::map<std::string, int> kinds = {};
    const std::map<std::string, reader> table = {
        {"get progs count", none},
        {"get rules count", none},
        {"get programgroups count", none},
        {"get lockergroups count", none},
        {"get all progs", none},
        {"get all rules", none},
        {"get all programgroups", none},
        {"get all lockergroups", none},
        {"get users", none},
        {"get current user", none},
        {"clear log", none},
        {"logout", none},
        {"get prog", id},
        {"get rule", id},
        {"get programgroup", id},
        {"get lockergroup", id},
        {"del prog", id},
        {"del rule", id},
        {"del programgroup", id},
        {"del lockergroup", id},
        {"where program", id},
        {"get property", two_strings},
        {"set property", two_strings},
        {"auth", two_strings},
        {"play", [](mstream& s) { read_string(s); }},
        {"get log", [](mstream& s) { read_date(s), read_date(s); }},
        {"add prog", [](mstream& s) { read_program(s); }},
        {"set prog", [](mstream& s) { read_int32(s), read_program(s); }},
        {"add rule", [](mstream& s) { read_rule(s); }},
        {"set rule", [](mstream& s) { read_int32(s), read_rule(s); }},
        {"set users", [](mstream& s) { read_user_map(s); }},
        {"add subrule", [](mstream& s) { read_int32(s), read_subrule_link(s); }},
        {"set subrule", [](mstream& s) { read_int32(s), read_int32(s), read_subrule_link(s); }},
        {"del subrule", two_ids},
        {"set programgroup", [](mstream& s) { read_int32(s), read_program_group(s); }},
        {"add programgroup", [](mstream& s) { read_int32(s), read_program_group(s); }},
        {"set lockergroup", [](mstream& s) { read_int32(s), read_locker_group(s); }},
        {"add lockergroup", [](mstream& s) { read_int32(s), read_locker_group(s); }},
        {"add program to group", two_ids},
        {"del program from group", two_ids},
        {"add locker to group", two_ids},
        {"del locker from group", two_ids},
        {"move program to group", three_ids},
        {"move programgroup to group", three_ids},
        {"move locker to group", three_ids},
        {"move lockergroup to group", three_ids},
    };
    const auto it = table.find(command);
    if (it == table.end()) return false;
    // The reader for the command consumes exactly that command's arguments from the stream.
    it->second(stream_);
    return true;
}

void hostile_server::reply(const std::string& command) {
    std::mt19937& rng = rng_;
    // Only with break_framing set, about 1 reply in 200 breaks the stream and sets broke_, chosen
    // evenly among four ways.
    if (break_framing_ && rng() % 200 == 0) {
        broke_ = true;
        switch (rng() % 4) {
            case 0:
                write_int32(stream_, 5);  // out of step: every later reply would be another's
                return;
            case 1:
                write_int32(stream_, status::done);
                // A string length one past what the decoders accept, followed by no string.
                write_int32(stream_, static_cast<int32_t>(encoding_limits::max_string_bytes + 1));
                return;
            case 2:
                write_int32(stream_, status::done);
                write_int32(stream_, -7);  // a negative length or count
                return;
            default:
                stream_.flush();
                // The connection ends in the middle of the exchange, with this command unanswered.
                stream_.close();
                return;
        }
    }
    // Now and then a refusal of any kind, the unknown ones included.
    if (rng() % 10 == 0) {
        // 5 is left out: it is the status that puts the stream out of step above.
        static const int32_t refusals[] = {1, 2, 3, 4, 6, -1, 1000};
        write_int32(stream_, refusals[rng() % std::size(refusals)]);
        return;
    }
    write_int32(stream_, status::done);
    auto& s = stream_;
    // Replies carrying a single integer: every "... count" command, the id of a new object for the
    // add commands, and for "get current user" an id from hostile_id. For example "get rules
    // count" ends with " count" and is longer than 6 characters, so it matches.
    if ((command.size() > 6 && command.compare(command.size() - 6, 6, " count") == 0) ||
        command == "get current user" || command == "add prog" || command == "add rule" ||
        command == "add programgroup" || command == "add lockergroup") {
        // The count is a random value, so it does not agree with any list the client fetches.
        write_int32(s, command == "get current user" ? hostile_id(rng) : hostile_int(rng));
    } else if (command == "get prog") {
        write_program(s, hostile_program(rng));
    } else if (command == "get rule") {
        write_rule(s, hostile_rule(rng));
    } else if (command == "get all progs") {
        program_map all;
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) all[hostile_id(rng)] = hostile_program(rng);
        write_program_map(s, all);
    } else if (command == "get all rules") {
        rule_map all;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i)
            all[rng() % 3 ? fixed_rule::main + static_cast<int32_t>(rng() % 10) : hostile_id(rng)] =
                std::make_unique<rule>(hostile_rule(rng));
        write_rule_map(s, all);
    } else if (command == "get programgroup") {
        write_program_group(s, hostile_group<program_group>(rng));
    } else if (command == "get lockergroup") {
        write_locker_group(s, hostile_group<locker_group>(rng));
    } else if (command == "get all programgroups") {
        program_group_map all;
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) all[hostile_id(rng)] = hostile_group<program_group>(rng);
        write_program_group_map(s, all);
    } else if (command == "get all lockergroups") {
        locker_group_map all;
        const int n = static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) all[hostile_id(rng)] = hostile_group<locker_group>(rng);
        write_locker_group_map(s, all);
    } else if (command == "get users") {
        write_user_map(s, hostile_users(rng));
    } else if (command == "get property") {
        write_string(s, hostile_property(rng));
    } else if (command == "get log") {
        write_history(s, hostile_history(rng));
    } else if (command == "where program") {
        // The count written first always equals the number of ids that follow, 0 to 3.
        const int n = static_cast<int>(rng() % 4);
        write_int32(s, n);
        for (int i = 0; i < n; ++i) write_int32(s, hostile_id(rng));
    }
    // Every other command's reply is its status alone.
}
