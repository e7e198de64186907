// Writes the seed corpus of the fuzz targets: valid encodings of every record and container,
// database images, and one connection per command with a well-formed request, plus a
// dictionary of the command names. Usage: make_fuzz_corpus <folder>; it fills
// <folder>/records, <folder>/database, <folder>/connection and <folder>/connection.dict.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/record_io.h"
#include "fuzz_support.h"
#include "server/core/server_globals.h"
#include "server/service/commands.h"
#include "server/service/database_file.h"

namespace fs = std::filesystem;
using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace {

// Opens in binary and truncates, so re-running the tool replaces each seed rather than appending.
// A failed open leaves the stream failed and the write does nothing, so this one check covers both
// cases; the runtime_error reaches main, which prints it and returns 1.
void save(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The second path contains a space, so the string vector inside a program record is seeded with
// one. Rule id 26 is also the key of the second rule in the rule map seed (selector 10).
program sample_program() {
    program p;
    p.name = "Solitaire";
    p.paths = {"/usr/games/sol", "/home/player/sol copy"};
    p.size = 4096;
    p.checksum = 0x1234abcd;
    p.rule_id = 26;
    return p;
}

// A week rule whose first window runs from hour 1 to hour 30 of the week and whose second belongs
// to user 3. The per-user maps do not share one key set: time_left has only user 0, whose 3540
// seconds is its limit 3600 minus its 60 used.
rule sample_rule() {
    rule r("Program rule", period_kind::week);
    r.intervals.push_back(time_interval(hours(1), hours(30), "evening", 0));
    r.intervals.push_back(time_interval(hours(50), hours(52), "", 3));
    r.limits = {{0, 3600}, {3, 7200}};
    r.used = {{0, 60}, {3, 0}};
    r.blocked = {{0, false}, {3, true}};
    r.time_left = {{0, seconds(3540)}};
    r.combine_mode = combine_kind::all_block;
    r.charge_mode = charge_kind::add;
    // Links are added through add_subrule, which keeps them consistent with the rule's index,
    // rather than by filling the link list directly.
    r.add_subrule(16, 1);
    r.add_subrule(18, 2);
    return r;
}

// Three one-hour entries for users 0 and 3. Two of them share a program name, so names() and the
// entry vector seed a repeated name.
history sample_history() {
    history h;
    const ptime start(date(2024, 1, 1), hours(10));
    h.add("Solitaire", start, start + hours(1), 0);
    h.add("Mines", start + hours(2), start + hours(3), 3);
    h.add("Solitaire", start + hours(4), start + hours(5), 3);
    return h;
}

// ---- records: the selector byte of records_fuzzer.cpp, then the encoding ----------------

void write_records(const fs::path& folder) {
    // Each selector is the case of the switch in records_fuzzer.cpp that decodes the bytes after
    // it. Selectors 8 and 9 get the same rule bytes because case 9 reads them into a pre-filled
    // rule instead of a new one.
    std::vector<std::pair<int, std::function<void(mstream&)>>> seeds = {
        {0, [](mstream& s) { write_program(s, sample_program()); }},
        {1,
         [](mstream& s) {
             write_program_group(s, program_group{"Games", {17}, {16, 18}, 0});
         }},
        {2,
         [](mstream& s) {
             write_locker_group(s, locker_group{"Rules", {16, 17}, {20}});
         }},
        {3, [](mstream& s) { write_user_entry(s, user_entry("player", 7)); }},
        {4,
         [](mstream& s) {
             write_program_map(s, program_map{{16, sample_program()}});
         }},
        {5,
         [](mstream& s) {
             // A group with an empty name at key 0, so the map seed differs from the single group
             // seed of selector 1.
             write_program_group_map(s, {{0, program_group{"", {}, {16}, 0}}});
         }},
        {6,
         [](mstream& s) {
             write_locker_group_map(s, {{0, locker_group{"", {16}, {}}}});
         }},
        {7,
         [](mstream& s) {
             write_user_map(s, {{0, user_entry("All")}, {3, user_entry("kid")}});
         }},
        {8, [](mstream& s) { write_rule(s, sample_rule()); }},
        {9, [](mstream& s) { write_rule(s, sample_rule()); }},
        {10,
         [](mstream& s) {
             rule_map rules;
             rules.emplace(16, std::make_unique<rule>(sample_rule()));
             rules.emplace(26, std::make_unique<rule>(rule("Other")));
             write_rule_map(s, rules);
         }},
        {11, [](mstream& s) { write_time_interval(s, time_interval(hours(2), hours(3), "x", 1)); }},
        {12,
         [](mstream& s) {
             write_subrule_link(s, subrule_link{16, 3});
         }},
        {13, [](mstream& s) { write_interval_vector(s, sample_rule().intervals); }},
        {14, [](mstream& s) { write_subrule_vector(s, sample_rule().links()); }},
        {15, [](mstream& s) { write_history(s, sample_history()); }},
        {16, [](mstream& s) { write_history_entry(s, sample_history().entries().front()); }},
        {17, [](mstream& s) { write_history_entry_vector(s, sample_history().entries()); }},
        {18, [](mstream& s) { write_string(s, "user.password"); }},
        {19,
         [](mstream& s) {
             // The empty string and a string with a space are included on purpose.
             write_string_vector(s, {"a", "", "path/with space"});
         }},
        {20,
         [](mstream& s) {
             // A negative id is included, so the decoder sees a value outside the usual ids.
             write_id_vector(s, {0, 16, -1});
         }},
        {21,
         [](mstream& s) {
             write_id_set(s, {0, 16, 17});
         }},
        {22,
         [](mstream& s) {
             write_property_map(s, {{"first_run", "y"}, {"sounds", "a,b"}});
         }},
        {23, [](mstream& s) { write_name_id_map(s, sample_history().names()); }},
        {24,
         [](mstream& s) {
             // A negative duration is included alongside a positive one.
             write_duration_map(s, {{0, hours(1)}, {3, seconds(-5)}});
         }},
        {25,
         [](mstream& s) {
             write_flag_map(s, {{0, true}, {3, false}});
         }},
        {26,
         [](mstream& s) {
             write_int_map(s, {{0, 3600}, {3, -1}});
         }},
        {27, [](mstream& s) { write_date(s, date(2024, 2, 29)); }},
        {28, [](mstream& s) { write_ptime(s, ptime(date(2024, 2, 29), hours(23))); }},
        {29, [](mstream& s) { write_duration(s, hours(-2)); }},
    };
    // Every file is one selector byte, then that selector's encoding, named record-<selector>.
    for (const auto& [selector, write] : seeds) {
        memory_stream s;
        write_char(s, static_cast<char>(selector));
        write(s);
        save(folder / ("record-" + std::to_string(selector)), s.bytes());
    }
}

// ---- database images ---------------------------------------------------------------------

void write_databases(const fs::path& folder) {
    // Two images are written: the bare new database first, then the same core after more records
    // are added.
    fuzz::fake_world world;
    auto core = fuzz::new_database_core(world);
    // g_mutex stays held across every core change and both encodes, as run_main_cycle and
    // check_database_round_trip in fuzz_support.cpp do around their core access.
    std::lock_guard lock(g_mutex);
    save(folder / "new-database", encode_database(*core));

    core->set_users({{0, user_entry("All users pseudo user")}, {3, user_entry("kid")}});
    // add_rule returns the id it chose. The program's rule_id is replaced with that id so the
    // program points at a rule that exists in this core.
    const std::int32_t rule_id = core->add_rule(sample_rule());
    program p = sample_program();
    p.rule_id = rule_id;
    core->set_program(40, p);
    // Program 40 is put into group 0, and a new group under 0 also lists it.
    core->add_program_to_group(0, 40);
    core->add_program_group(0, program_group{"Shooters", {}, {40}, 0});
    core->add_locker_group(0, locker_group{"Program rules", {rule_id}, {}});
    core->set_property("user.username", "admin");
    core->set_property("killmsg.next_time", "tomorrow");
    // The history is set so that the full image also carries history entries.
    core->run_history = sample_history();
    save(folder / "full-database", encode_database(*core));
}

// ---- connections: the login flag byte, then requests -------------------------------------

struct request {
    const char* command;
    std::function<void(mstream&)> arguments;
};

// These helpers build argument writers of zero, one, two or three int32 values; id(16), for
// example, writes the single int32 16.
std::vector<request> every_request() {
    auto none = [](mstream&) {};
    auto id = [](std::int32_t v) { return [v](mstream& s) { write_int32(s, v); }; };
    auto ids = [](std::int32_t a, std::int32_t b) {
        return [a, b](mstream& s) {
            write_int32(s, a);
            write_int32(s, b);
        };
    };
    auto three = [](std::int32_t a, std::int32_t b, std::int32_t c) {
        return [a, b, c](mstream& s) {
            write_int32(s, a);
            write_int32(s, b);
            write_int32(s, c);
        };
    };
    // One request per command name. The auth request sends admin and secret, the same pair that
    // connection_fuzzer.cpp passes to Default_Login, so that seed logs in.
    return {
        {"auth",
         [](mstream& s) {
             write_string(s, "admin");
             write_string(s, "secret");
         }},
        {"logout", none},
        {"add prog", [](mstream& s) { write_program(s, sample_program()); }},
        {"del prog", id(16)},
        {"get prog", id(16)},
        {"set prog",
         [](mstream& s) {
             write_int32(s, 16);
             write_program(s, sample_program());
         }},
        {"get all progs", none},
        {"get progs count", none},
        {"add rule", [](mstream& s) { write_rule(s, sample_rule()); }},
        {"del rule", id(25)},
        {"get rule", id(16)},
        {"set rule",
         [](mstream& s) {
             write_int32(s, 19);
             write_rule(s, sample_rule());
         }},
        {"set subrule",
         [](mstream& s) {
             write_int32(s, 16);
             write_int32(s, 17);
             write_subrule_link(s, subrule_link{18, 2});
         }},
        {"add subrule",
         [](mstream& s) {
             write_int32(s, 18);
             write_subrule_link(s, subrule_link{19, 1});
         }},
        {"del subrule", ids(16, 17)},
        {"get all rules", none},
        {"get rules count", none},
        {"add programgroup",
         [](mstream& s) {
             write_int32(s, 0);
             write_program_group(s, program_group{"G", {}, {}, 0});
         }},
        {"get programgroup", id(0)},
        {"set programgroup",
         [](mstream& s) {
             write_int32(s, 0);
             write_program_group(s, program_group{"Root", {}, {}, 0});
         }},
        {"move program to group", three(0, 16, 16)},
        {"move programgroup to group", three(0, 16, 17)},
        {"add program to group", ids(0, 16)},
        {"del program from group", ids(0, 16)},
        {"del programgroup", id(16)},
        {"get all programgroups", none},
        {"get programgroups count", none},
        {"get programgroups list", none},
        {"add lockergroup",
         [](mstream& s) {
             write_int32(s, 0);
             write_locker_group(s, locker_group{"L", {16}, {}});
         }},
        {"del lockergroup", id(16)},
        {"get lockergroup", id(0)},
        {"set lockergroup",
         [](mstream& s) {
             write_int32(s, 0);
             write_locker_group(s, locker_group{"Root", {16, 17}, {}});
         }},
        {"move locker to group", three(0, 16, 18)},
        {"move lockergroup to group", three(0, 16, 17)},
        {"add locker to group", ids(0, 20)},
        {"del locker from group", ids(0, 20)},
        {"get all lockergroups", none},
        {"get lockergroups count", none},
        {"get lockergroups list", none},
        {"get property",
         [](mstream& s) {
             write_string(s, "first_run");
             write_string(s, "n");
         }},
        {"set property",
         [](mstream& s) {
             write_string(s, "user.load.minimized");
             write_string(s, "y");
         }},
        {"where program", id(16)},
        {"where locker", id(19)},
        {"get users", none},
        {"set users",
         [](mstream& s) {
             write_user_map(s, user_map{{0, user_entry("All")}, {3, user_entry("Kid")}});
         }},
        {"get current user", none},
        {"set current user", [](mstream& s) { write_string(s, "KID"); }},
        {"play", [](mstream& s) { write_string(s, "Alarm"); }},
        {"get log",
         [](mstream& s) {
             write_date(s, date(2024, 1, 1));
             write_date(s, date(2024, 1, 7));
         }},
        {"clear log", none},
    };
}

// Before anything is written, the seed list must have as many entries as command_names(), and
// every seed's name must be found by find_command; either failure throws and main returns 1.
void write_connections(const fs::path& folder, const fs::path& dictionary) {
    const std::vector<request> requests = every_request();
    if (requests.size() != command_names().size())
        throw std::runtime_error("the seed list does not cover every command");
    memory_stream session;
    // The combined session starts with login flag 1, so its requests run logged in and auth is not
    // needed.
    write_char(session, 1);
    for (const request& r : requests) {
        if (find_command(r.command) == nullptr)
            throw std::runtime_error(std::string("not a command: ") + r.command);
        // Each command gets two seeds, flag 0 (guest) and flag 1 (admin). This way both the
        // refusal path and the execution path are seeded.
        for (std::uint8_t logged_in : {0, 1}) {
            memory_stream s;
            write_char(s, static_cast<char>(logged_in));
            write_string(s, r.command);
            r.arguments(s);
            // Spaces become hyphens in the file name; "get all progs" is saved as
            // get-all-progs-admin and get-all-progs-guest.
            std::string file = r.command;
            for (char& c : file)
                if (c == ' ') c = '-';
            save(folder / (file + (logged_in ? "-admin" : "-guest")), s.bytes());
        }
        // auth is left out of the session, whose flag byte already marks it logged in.
        if (std::string(r.command) == "auth") continue;  // the session is logged in already
        write_string(session, r.command);
        r.arguments(session);
    }
    save(folder / "session-every-command", session.bytes());

    // Each name as the protocol sends it: the four length bytes, then the name.
    std::ofstream dict(dictionary, std::ios::trunc);
    // Each entry is the name's length as four bytes, least significant first, written as \xNN
    // escapes, then the name itself. For "logout", six characters long, the entry is
    // "\x06\x00\x00\x00logout".
    for (const std::string& name : command_names()) {
        dict << "\"";
        const std::uint32_t n = static_cast<std::uint32_t>(name.size());
        for (int i = 0; i < 4; ++i) {
            // Five chars fit a backslash, the x, two hex digits and the terminating NUL.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", (n >> (8 * i)) & 0xFF);
            dict << hex;
        }
        dict << name << "\"\n";
    }
    // These property keys are added bare, without a length prefix, so they can also match inside a
    // longer string.
    for (const char* key : {"user.username", "user.password", "first_run", "log.path"})
        dict << "\"" << key << "\"\n";
}

}  // namespace

// Returns 2 for a wrong argument count, 1 when any step throws, and 0 after all three folders and
// the dictionary are written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    try {
        const fs::path root = argv[1];
        // create_directories does not fail when a folder already exists, so the tool can be run
        // again on the same root.
        for (const char* target : {"records", "database", "connection"})
            fs::create_directories(root / target);
        write_records(root / "records");
        write_databases(root / "database");
        write_connections(root / "connection", root / "connection.dict");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_fuzz_corpus: %s\n", e.what());
        return 1;
    }
    return 0;
}
