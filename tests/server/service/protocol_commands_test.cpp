// All fifty commands against the real server program on a temporary installation with a new
// database: each request's status on a connection that is not logged in and on one that is,
// and that the whole request was consumed (a following "get progs count" is answered right).
// And the same requests to command threads inside the test process that save to a file of
// their own, without a main cycle: every change is on disk when it is answered, and a request
// that changes nothing writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/history.h"
#include "common/program.h"
#include "common/rule.h"
#include "common/time_interval.h"
#include "protocol_client.h"
#include "server/core/zr_core_base.h"
#include "server/service/commands.h"
#include "server/service/database_file.h"
#include "server/service/database_saver.h"
#include "server/service/recorded_state.h"
#include "server_fixture.h"

namespace {

// The installation's login, given to both kinds of server. The "auth" row sends its name with a
// wrong password, so that row is answered 2 in both passes.
const std::pair<std::string, std::string> kLogin{"admin", "table-pass"};

program sample_program() {
    program p;
    p.name = "Sample";
    p.paths = {"/nonexistent/pladorn-test/sample.exe"};
    // Rule 16 is the first of the ten rules with ids 16 to 25 that the new database holds. The
    // path does not exist, so no running process matches it.
    p.rule_id = 16;
    return p;
}

rule sample_rule() {
    return rule("Sample rule");
}

program_group sample_program_group() {
    program_group g;
    g.name = "Games";
    // Program 16 is the id that "add prog" is expected to return in the logged-in pass.
    g.programs = {16};
    return g;
}

locker_group root_locker_group() {
    locker_group g;
    // These are the ten rule ids 16 to 25, which matches the count of 10 that "get rules count"
    // expects.
    for (int32_t id = 16; id <= 25; ++id) g.rules.insert(id);
    return g;
}

subrule_link link_to(int32_t id) {
    subrule_link link;
    link.rule_id = id;
    link.factor = 1;
    return link;
}

using Writer = std::function<void(protocol_client&)>;
using Reader = std::function<void(protocol_client&)>;

template <typename T>
Reader reads() {
    // Reads and discards a result of type T, so that the next request's status is read from the
    // right place.
    return [](protocol_client& c) { c.read<T>(); };
}

Reader reads_int(int32_t expected) {
    return [expected](protocol_client& c) { EXPECT_EQ(c.read<int32_t>(), expected); };
}

const Reader nothing = [](protocol_client&) {};

// One command's request and expectations. The rows run in order, and each logged-in status depends
// on the rows before it. For example, "get prog 16" is answered 4 because "del prog" has just
// removed program 16, and "add rule" gets 26 because ids 16 to 25 are taken.
struct Row {
    std::string name;
    Writer args;
    int32_t logged_out;  // status without the login
    int32_t logged_in;   // status with the login, after the rows above it ran logged in
    Reader results;      // reads what follows status 0
    // The program count after the row in the logged-in pass. Only "add prog" leaves one program,
    // since the next row deletes it.
    int32_t programs_after_login = 0;
};

template <typename... A>
Writer args(A... values) {
    // The values are captured by copy, so the same writer can be run in both passes and in both
    // tests.
    return [=](protocol_client& c) { c.send_args(values...); };
}

std::vector<Row> rows() {
    using groups = std::vector<int32_t>;
    // From negative to positive infinity, the range covers the whole log.
    const auto dates = args(boost::gregorian::date(boost::gregorian::neg_infin),
                            boost::gregorian::date(boost::gregorian::pos_infin));
    // Only the pseudo user 0, which "set users" sends back unchanged.
    user_map users{{0, user_entry("All users pseudo user")}};
    return {
        {"auth", args(kLogin.first, std::string("wrong")), 2, 2, nothing},
        {"logout", args(), 0, 0, nothing},
        {"add prog", args(sample_program()), 1, 0, reads_int(16), 1},
        {"del prog", args(int32_t(16)), 1, 0, nothing},
        {"get prog", args(int32_t(16)), 4, 4, reads<program>()},
        {"set prog", args(int32_t(16), sample_program()), 1, 4, nothing},
        {"get all progs", args(), 0, 0, reads<program_map>()},
        {"get progs count", args(), 0, 0, reads_int(0)},
        {"add rule", args(sample_rule()), 1, 0, reads_int(26)},
        {"del rule", args(int32_t(26)), 1, 0, nothing},
        {"get rule", args(int32_t(16)), 0, 0, reads<rule>()},
        {"set rule", args(int32_t(25), sample_rule()), 1, 0, nothing},
        {"set subrule", args(int32_t(16), int32_t(17), link_to(17)), 1, 0, nothing},
        {"add subrule", args(int32_t(16), link_to(18)), 1, 0, nothing},
        {"del subrule", args(int32_t(17), int32_t(19)), 1, 0, nothing},
        {"get all rules", args(), 0, 0, reads<rule_map>()},
        {"get rules count", args(), 0, 0, reads_int(10)},
        {"add programgroup", args(int32_t(0), sample_program_group()), 1, 0, reads_int(16)},
        {"get programgroup", args(int32_t(0)), 0, 0, reads<program_group>()},
        {"set programgroup", args(int32_t(16), sample_program_group()), 1, 0, nothing},
        {"move program to group", args(int32_t(0), int32_t(16), int32_t(16)), 1, 0, nothing},
        {"move programgroup to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"add program to group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del program from group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del programgroup", args(int32_t(16)), 1, 0, nothing},
        {"get all programgroups", args(), 0, 0, reads<program_group_map>()},
        {"get programgroups count", args(), 0, 0, reads_int(1)},
        {"get programgroups list", args(), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<groups>(), groups{0}); }},
        {"add lockergroup", args(int32_t(0), locker_group()), 1, 0, reads_int(16)},
        {"del lockergroup", args(int32_t(16)), 1, 0, nothing},
        {"get lockergroup", args(int32_t(0)), 0, 0, reads<locker_group>()},
        {"set lockergroup", args(int32_t(0), root_locker_group()), 1, 0, nothing},
        {"move locker to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"move lockergroup to group", args(int32_t(0), int32_t(0), int32_t(16)), 1, 0, nothing},
        {"add locker to group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"del locker from group", args(int32_t(0), int32_t(16)), 1, 0, nothing},
        {"get all lockergroups", args(), 0, 0, reads<locker_group_map>()},
        {"get lockergroups count", args(), 0, 0, reads_int(1)},
        {"get lockergroups list", args(), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<groups>(), groups{0}); }},
        {"get property", args(std::string("tips:is_show"), std::string("y")), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<std::string>(), "y"); }},
        {"set property", args(std::string("first_run"), std::string("y")), 1, 0, nothing},
        {"where program", args(int32_t(16)), 4, 4, reads<std::set<int32_t>>()},
        {"where locker", args(int32_t(16)), 0, 0,
         [](protocol_client& c) { EXPECT_EQ(c.read<std::set<int32_t>>(), std::set<int32_t>{0}); }},
        {"get users", args(), 0, 0, reads<user_map>()},
        {"set users", args(users), 1, 0, nothing},
        {"get current user", args(), 0, 0, reads_int(0)},
        {"set current user", args(std::string("Nobody")), 1, 0, nothing},
        {"play", args(std::string("<None>")), 0, 0, nothing},
        {"get log", dates, 0, 0, reads<history>()},
        {"clear log", args(), 1, 0, nothing},
    };
}

TEST(ProtocolCommands, EveryCommandLoggedOutThenLoggedIn) {
    running_server server(kLogin);
    protocol_client client(server.port());
    const auto table = rows();

    std::vector<std::string> names;
    for (const auto& row : table) names.push_back(row.name);
    // The row names must equal `command_names()` element by element, so a command that is added,
    // removed or reordered in the table fails here.
    EXPECT_EQ(names, command_names()) << "the table covers every command once, in order";

    for (const auto& row : table) {
        SCOPED_TRACE("logged out: " + row.name);
        client.send(row.name);
        row.args(client);
        const int32_t status = client.status();
        EXPECT_EQ(status, row.logged_out);
        if (status == 0) row.results(client);
        // The count is asked for after every row. A request that the server read only in part
        // would leave bytes that spoil this answer. Logged out, every change is refused, so the
        // count stays 0.
        EXPECT_EQ(client.progs_count(), 0);
    }

    ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
    for (const auto& row : table) {
        SCOPED_TRACE("logged in: " + row.name);
        client.send(row.name);
        row.args(client);
        const int32_t status = client.status();
        EXPECT_EQ(status, row.logged_in);
        if (status == 0) row.results(client);
        EXPECT_EQ(client.progs_count(), row.programs_after_login);
        // "logout" ends the login, so "clear log" is now refused with 1. The client then logs in
        // again so that the remaining rows run logged in.
        if (row.name == "logout") {
            EXPECT_EQ(client.call("clear log"), 1) << "logged out now";
            ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
        }
    }
    // The real server program is expected to stop with exit status 0.
    EXPECT_EQ(server.stop(), 0);
}

// What the database records of a core, without the values each pass works out anew.
std::vector<std::uint8_t> recorded(zr_core_base& core) {
    return encode_recorded_state(core);
}

// Tells one write of a file from the next: each save renames a new file over the old one.
std::pair<ino_t, std::int64_t> stamp_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    // The inode tells a renamed new file from the old one even when the timestamps are equal. The
    // nanosecond mtime adds a second check. When stat fails, the result is a zero pair.
    return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

TEST(ProtocolCommands, EveryAnsweredChangeIsOnDiskAndNothingElseIsWritten) {
    temp_installation installation;
    const std::string db = installation.database_path();
    database_file file(db);
    database_saver saver(file);
    local_server server(Default_Login{kLogin.first, kLogin.second}, &saver);
    // Puts the core on disk as the main cycle's saves do.
    const auto save = [&] {
        // The image is taken under g_mutex, and `keep` writes it after the lock is released.
        database_saver::image image =
            server.with_core([&](zr_core_base& core) { return saver.take(core); });
        ASSERT_TRUE(saver.keep(std::move(image)));
    };
    // The first save creates the file, so the first request already has a real stamp to compare
    // against.
    save();

    protocol_client client(server.port());
    // Sends a row's request and checks the file once the answer is read. Returns whether the
    // request changed what the database records.
    const auto request = [&](const Row& row) {
        // Each snapshot is taken under the core's lock, because both command threads may use the
        // core.
        const std::vector<std::uint8_t> before = server.with_core(recorded);
        const auto stamp_before = stamp_of(db);
        client.send(row.name);
        row.args(client);
        if (client.status() == 0) row.results(client);
        const std::vector<std::uint8_t> after = server.with_core(recorded);
        const bool rewritten = stamp_of(db) != stamp_before;

        if (row.name == "get property") {
            // The default it stores for a missing key is stored again by the next read that
            // misses it, so the answer does not wait for the disk: the cycle saves it.
            EXPECT_FALSE(rewritten);
        } else if (after != before) {
            EXPECT_TRUE(rewritten);
            // The file is loaded again and compared with the memory state read just after the
            // answer, which shows the write happened before the reply.
            EXPECT_TRUE(recorded(*load_database_file(db)) == after)
                << "answered before the change was on disk";
        } else {
            EXPECT_FALSE(rewritten) << "a request that changed nothing wrote the file";
        }
        return after != before;
    };

    // The logged-out pass should write nothing, since each change is refused. The logged-in pass
    // repeats the table with the same rows as the first test.
    for (const bool logged_in : {false, true}) {
        if (logged_in) {
            ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
        }
        for (const auto& row : rows()) {
            SCOPED_TRACE((logged_in ? "logged in: " : "logged out: ") + row.name);
            request(row);
            if (logged_in && row.name == "logout") {
                ASSERT_TRUE(client.login(kLogin.first, kLogin.second));
            }
        }
    }

    // The changing commands whose rows above changed nothing, each with a request that does.
    const auto [program_id, group_one, group_two, lockers_one, lockers_two, rule_id] =
        server.with_core([](zr_core_base& core) {
            // These changes are made directly on the core under the lock, and they give the
            // following requests something real to change.
            program_group one, two;
            one.name = "One";
            two.name = "Two";
            locker_group lockers;
            const boost::posix_time::ptime start(boost::gregorian::date(2024, 1, 1));
            // A run history entry is added so that "clear log" has something to remove.
            core.run_history.add("Sample", start, start + boost::posix_time::minutes(5), 0);
            const int32_t id = core.add_program(sample_program());
            core.add_program_to_group(0, id);
            return std::tuple(id, core.add_program_group(0, one), core.add_program_group(0, two),
                              core.add_locker_group(0, lockers), core.add_locker_group(0, lockers),
                              core.add_rule(sample_rule()));
        });
    // Saving here makes the file match memory again, so each change row below is judged only by
    // its own write.
    save();
    program renamed = sample_program();
    renamed.name = "Renamed";
    program_group named_group;
    named_group.name = "Named";
    locker_group named_lockers;
    named_lockers.name = "Named";
    // A factor of 2 differs from the factor of 1 set earlier, so "set subrule" now changes the
    // record.
    subrule_link doubled = link_to(17);
    doubled.factor = 2;
    // User 3 is added on top of the pseudo user, so "set users" changes the stored map.
    user_map users{{0, user_entry("All users pseudo user")}, {3, user_entry("third")}};
    // The order matters. The rule is added to lockers_one, then moved to lockers_two, then removed
    // from there. Each step needs the previous one to leave the rule where the next step expects
    // it.
    const std::vector<Row> changes = {
        {"set prog", args(program_id, renamed), 1, 0, nothing},
        {"set subrule", args(int32_t(16), int32_t(17), doubled), 1, 0, nothing},
        {"set programgroup", args(group_one, named_group), 1, 0, nothing},
        {"move program to group", args(int32_t(0), group_one, program_id), 1, 0, nothing},
        {"move programgroup to group", args(int32_t(0), group_one, group_two), 1, 0, nothing},
        {"set lockergroup", args(lockers_one, named_lockers), 1, 0, nothing},
        {"add locker to group", args(lockers_one, rule_id), 1, 0, nothing},
        {"move locker to group", args(lockers_one, lockers_two, rule_id), 1, 0, nothing},
        {"del locker from group", args(lockers_two, rule_id), 1, 0, nothing},
        {"move lockergroup to group", args(int32_t(0), lockers_one, lockers_two), 1, 0, nothing},
        {"set users", args(users), 1, 0, nothing},
        {"clear log", args(), 1, 0, nothing},
    };
    for (const auto& row : changes) {
        SCOPED_TRACE("a change: " + row.name);
        // Each of these rows must change the recorded state, so `request` also checks that the
        // file was rewritten and matches memory.
        EXPECT_TRUE(request(row));
    }
}

}  // namespace
