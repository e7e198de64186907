// A full disk under the server program: the Data folder is a small tmpfs of its own, filled to
// the last byte while the administrator changes the database. Every one of the changing
// commands must then be answered with an error and leave nothing behind, neither in what the
// protocol reads back nor in what the server writes once there is room again, and the same
// command afterwards must take effect exactly once and survive a SIGKILL. A second server on an
// ordinary disk gets the same commands without the failures: the two must agree after each.
// Mounting needs root; elsewhere these tests are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/protocol.h"
#include "protocol_client.h"
#include "server/service/auth.h"
#include "server/service/commands.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"
#include "server/service/recorded_state.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::pair<std::string, std::string> kAdmin{"admin", "secret"};

// A tmpfs of `bytes` mounted over `folder` for the object's life.
class small_tmpfs {
  public:
    small_tmpfs(const std::string& folder, size_t bytes) : folder_(folder) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~small_tmpfs() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

  private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// A file that takes every free byte of its file system while it is there.
class disk_filler {
  public:
    explicit disk_filler(std::string path) : path_(std::move(path)) {}
    ~disk_filler() { empty(); }

    void fill() {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(64 << 10, 'f');
        for (size_t size = block.size(); size > 0; size /= 2)
            while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
            }
        ::close(fd);
    }
    void empty() { ::unlink(path_.c_str()); }

  private:
    std::string path_;
};

// What the database records, without what differs between two installations (the published
// paths) or follows the clock: comparable between the two servers and across a restart.
std::string recorded_state_of(const std::string& db) {
    auto core = load_database_file(db);
    for (const char* key : {"tips.path", "help.path", "log.path", "sounds"})
        core->property_map.erase(key);
    const std::vector<std::uint8_t> bytes = encode_recorded_state(*core);
    return std::string(bytes.begin(), bytes.end());
}

// Everything the protocol reads back of what the database records, part by part.
std::map<std::string, std::string> read_back(protocol_client& c) {
    std::map<std::string, std::string> parts;
    auto part = [&](const std::string& name, auto write) {
        memory_stream out;
        write(out);
        parts[name] = std::string(out.bytes().begin(), out.bytes().end());
    };
    EXPECT_EQ(c.call("get all progs"), 0);
    part("programs", [&](mstream& s) { write_program_map(s, c.read<program_map>()); });
    EXPECT_EQ(c.call("get all rules"), 0);
    rule_map rules = c.read<rule_map>();
    for (auto& [id, r] : rules) {
        r->blocked.clear();  // these two follow the clock
        r->time_left.clear();
    }
    part("rules", [&](mstream& s) { write_rule_map(s, rules); });
    EXPECT_EQ(c.call("get all programgroups"), 0);
    part("program groups",
         [&](mstream& s) { write_program_group_map(s, c.read<program_group_map>()); });
    EXPECT_EQ(c.call("get all lockergroups"), 0);
    part("locker groups",
         [&](mstream& s) { write_locker_group_map(s, c.read<locker_group_map>()); });
    EXPECT_EQ(c.call("get users"), 0);
    part("users", [&](mstream& s) { write_user_map(s, c.read<user_map>()); });
    // Plain dates: the protocol sends an infinite date as a day near 1970, which would make the
    // range empty and the history's part say nothing.
    EXPECT_EQ(
        c.call("get log", boost::gregorian::date(2000, 1, 1), boost::gregorian::date(2100, 1, 1)),
        0);
    part("history", [&](mstream& s) { write_history(s, c.read<history>()); });
    for (const char* key : {"test.key", "user.username", "first_run"}) {
        EXPECT_EQ(c.call("get property", std::string(key), std::string("-")), 0);
        parts[std::string("property ") + key] = c.read<std::string>();
    }
    return parts;
}

// The database both servers start with: the first run done, and a few of every kind of record
// for the commands below to work on.
std::vector<std::uint8_t> starting_database() {
    auto core = make_test_core();
    fill_new_database(*core);
    core->set_property("user.username", kAdmin.first);
    core->set_property("user.password", auth::hash_password(kAdmin.second));
    core->set_property("first_run", "n");
    core->set_property("test.key", "before");
    rule own("Program rule", period_kind::day);
    own.add_subrule(fixed_rule::main, 1);
    for (int i = 0; i < 3; ++i) {
        program p;
        p.name = "Game " + std::to_string(i);
        p.paths = {"/nonexistent/game-" + std::to_string(i)};
        p.rule_id = core->add_rule(own);  // 26, 27, 28
        core->add_program(p);             // 16, 17, 18
        core->add_locker_to_group(0, p.rule_id);
    }
    core->rule_map.at(27)->add_subrule(28, 1);
    program_group group;
    group.name = "Group";
    core->add_program_group(0, group);   // 16
    core->add_program_group(16, group);  // 17
    core->add_program_to_group(16, 16);
    locker_group lockers;
    lockers.name = "Lockers";
    core->add_locker_group(0, lockers);   // 16
    core->add_locker_group(16, lockers);  // 17
    core->move_locker_to_group(0, 16, 26);
    const boost::posix_time::ptime first(boost::gregorian::date(2026, 1, 5));
    for (int i = 0; i < 50; ++i)
        core->run_history.add("Game " + std::to_string(i % 3), first + boost::posix_time::hours(i),
                              first + boost::posix_time::hours(i) + boost::posix_time::minutes(20),
                              0);
    return encode_database(*core);
}

// One changing command: sends it and returns its status and, on 0, its result.
struct change_case {
    const char* command;
    std::function<std::pair<std::int32_t, std::int32_t>(protocol_client&)> send;
};

// The status, and the id an "add" answers (0 for the others).
std::pair<std::int32_t, std::int32_t> with_id(protocol_client& c, std::int32_t status) {
    return {status, status == 0 ? c.read<std::int32_t>() : 0};
}
std::pair<std::int32_t, std::int32_t> plain(std::int32_t status) {
    return {status, 0};
}

std::vector<change_case> changing_commands() {
    program game;
    game.name = "New game";
    game.paths = {"/nonexistent/new-game"};
    game.rule_id = fixed_rule::main;
    rule added("Added rule", period_kind::week);
    program_group pgroup;
    pgroup.name = "New group";
    pgroup.programs = {17};
    locker_group lgroup;
    lgroup.name = "New lockers";
    lgroup.rules = {27};
    using C = protocol_client;
    return {
        {"add prog", [=](C& c) { return with_id(c, c.call("add prog", game)); }},
        {"set prog",
         [=](C& c) {
             program changed = game;
             changed.name = "Renamed";
             return plain(c.call("set prog", 16, changed));
         }},
        {"del prog", [](C& c) { return plain(c.call("del prog", 17)); }},
        {"add rule", [=](C& c) { return with_id(c, c.call("add rule", added)); }},
        {"set rule",
         [](C& c) {
             EXPECT_EQ(c.call("get rule", fixed_rule::week), 0);
             rule week = c.read<rule>();
             week.limits[0] = 7 * 3600;
             return plain(c.call("set rule", fixed_rule::week, week));
         }},
        {"del rule", [](C& c) { return plain(c.call("del rule", 28)); }},
        {"set subrule",
         [](C& c) {
             return plain(c.call("set subrule", 26, 16, subrule_link{16, 2}));
         }},
        {"add subrule",
         [](C& c) {
             return plain(c.call("add subrule", fixed_rule::monday, subrule_link{26, 1}));
         }},
        {"del subrule", [](C& c) { return plain(c.call("del subrule", 26, 16)); }},
        {"add programgroup",
         [=](C& c) { return with_id(c, c.call("add programgroup", 16, pgroup)); }},
        {"set programgroup", [=](C& c) { return plain(c.call("set programgroup", 17, pgroup)); }},
        {"move program to group",
         [](C& c) { return plain(c.call("move program to group", 16, 17, 16)); }},
        {"move programgroup to group",
         [](C& c) { return plain(c.call("move programgroup to group", 16, 0, 17)); }},
        {"add program to group",
         [](C& c) { return plain(c.call("add program to group", 16, 18)); }},
        {"del program from group",
         [](C& c) { return plain(c.call("del program from group", 16, 18)); }},
        {"del programgroup", [](C& c) { return plain(c.call("del programgroup", 17)); }},
        {"add lockergroup",
         [=](C& c) { return with_id(c, c.call("add lockergroup", 16, lgroup)); }},
        {"move lockergroup to group",
         [](C& c) { return plain(c.call("move lockergroup to group", 16, 0, 18)); }},
        {"del lockergroup", [](C& c) { return plain(c.call("del lockergroup", 17)); }},
        {"set lockergroup", [=](C& c) { return plain(c.call("set lockergroup", 16, lgroup)); }},
        {"move locker to group",
         [](C& c) { return plain(c.call("move locker to group", 0, 16, 27)); }},
        {"add locker to group", [](C& c) { return plain(c.call("add locker to group", 16, 19)); }},
        {"del locker from group",
         [](C& c) { return plain(c.call("del locker from group", 16, 19)); }},
        {"set property",
         [](C& c) {
             return plain(c.call("set property", std::string("test.key"), std::string("after")));
         }},
        {"set users",
         [](C& c) {
             EXPECT_EQ(c.call("get users"), 0);
             user_map users = c.read<user_map>();
             users[9] = user_entry("New child");
             return plain(c.call("set users", users));
         }},
        {"clear log", [](C& c) { return plain(c.call("clear log")); }},
    };
}

// An installation whose Data folder is a small tmpfs, with a filler for it.
struct full_disk_installation {
    temp_installation installation;
    small_tmpfs data{installation.dir() + "/Data", 2u << 20};
    disk_filler filler{installation.dir() + "/Data/filler"};
};

std::unique_ptr<server_child> start(const temp_installation& installation) {
    auto server = std::make_unique<server_child>(installation);
    EXPECT_TRUE(server->wait_ready()) << server->out() << server->err() << installation.read_log();
    return server;
}

TEST(FullDisk, EveryChangingCommandAnsweredWithAnErrorChangesNothingAndLaterWorksOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
    full_disk_installation x;
    if (!x.data.mounted()) GTEST_SKIP() << "no tmpfs: " << std::strerror(x.data.error());
    temp_installation y;
    const std::vector<std::uint8_t> image = starting_database();
    x.installation.write_database(image);
    y.write_database(image);

    const std::vector<change_case> cases = changing_commands();
    std::vector<std::string> covered;
    for (const change_case& c : cases) covered.push_back(c.command);
    std::vector<std::string> changing;
    for (const std::string& name : command_names())
        if (find_command(name)->effect == Effect::changes) changing.push_back(name);
    std::sort(covered.begin(), covered.end());
    std::sort(changing.begin(), changing.end());
    ASSERT_EQ(covered, changing) << "every changing command, once";
    ASSERT_EQ(covered.size(), 26u);

    auto server_x = start(x.installation);
    auto server_y = start(y);
    auto client_x = std::make_unique<protocol_client>(server_x->port());
    protocol_client client_y(server_y->port());
    ASSERT_TRUE(client_x->login(kAdmin.first, kAdmin.second));
    ASSERT_TRUE(client_y.login(kAdmin.first, kAdmin.second));
    const std::string db_x = x.installation.database_path();
    const std::string db_y = y.database_path();

    for (const change_case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto before = read_back(*client_x);
        ASSERT_EQ(before, read_back(client_y));
        const std::string file_before = recorded_state_of(db_x);

        x.filler.fill();
        EXPECT_EQ(c.send(*client_x).first, status::not_found) << "answered on a full disk";
        EXPECT_EQ(read_back(*client_x), before) << "a change answered with an error holds";
        EXPECT_EQ(recorded_state_of(db_x), file_before);
        x.filler.empty();

        const auto done_x = c.send(*client_x);
        const auto done_y = c.send(client_y);
        EXPECT_EQ(done_x.first, 0);
        EXPECT_EQ(done_x, done_y) << "the same status and id as without the failure";
        EXPECT_EQ(read_back(*client_x), read_back(client_y)) << "not there exactly once";
        // What the server wrote holds the change once and nothing of the failed attempt (an id
        // counter moved on, say), as the other server's file, which never saw a failure.
        EXPECT_EQ(recorded_state_of(db_x), recorded_state_of(db_y));

        ::kill(server_x->pid(), SIGKILL);
        ASSERT_EQ(server_x->wait_exit(10s), 128 + SIGKILL);
        server_x = start(x.installation);
        client_x = std::make_unique<protocol_client>(server_x->port());
        ASSERT_TRUE(client_x->login(kAdmin.first, kAdmin.second));
        EXPECT_EQ(read_back(*client_x), read_back(client_y)) << "lost by the kill";
    }
    const std::string log = x.installation.read_log();
    EXPECT_NE(log.find("Change not saved, \"clear log\" answered with an error"), std::string::npos)
        << log;
    EXPECT_EQ(server_x->stop(), 0);
    EXPECT_EQ(server_y->stop(), 0);
    EXPECT_EQ(recorded_state_of(db_x), recorded_state_of(db_y));
}

// The first-run set-up on a full disk: a step that cannot be saved is refused and undone, the
// first run is not over while its end cannot be saved, and the installation's login keeps
// working for the set-up to be done again. The logins made with the installation's login end
// all the same (on the safe side).
TEST(FullDisk, FirstRunSetUpIsRefusedAsAWholeWhileItCannotBeSaved) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the small file system needs root";
    full_disk_installation x;
    if (!x.data.mounted()) GTEST_SKIP() << "no tmpfs: " << std::strerror(x.data.error());
    x.installation.write_default_login("setup", "install-pass");
    auto server = start(x.installation);
    // The server serves two connections at a time.
    protocol_client other(server->port());
    protocol_client setup(server->port());
    auto first_run = [&] {
        EXPECT_EQ(other.call("get property", std::string("first_run"), std::string("?")), 0);
        return other.read<std::string>();
    };
    ASSERT_TRUE(other.login("setup", "install-pass"));
    ASSERT_TRUE(setup.login("setup", "install-pass"));
    ASSERT_EQ(first_run(), "y");

    x.filler.fill();
    EXPECT_EQ(setup.call("set property", std::string("user.username"), std::string("mum")), 4);
    EXPECT_FALSE(setup.login("mum", "pass")) << "a half of the login refused, yet stored";
    x.filler.empty();
    ASSERT_EQ(setup.call("set property", std::string("user.username"), std::string("mum")), 0);
    ASSERT_EQ(setup.call("set property", std::string("user.password"), std::string("pass")), 0);
    ASSERT_TRUE(setup.login("mum", "pass"));

    x.filler.fill();
    EXPECT_EQ(setup.call("set property", std::string("user.password"), std::string("other")), 4);
    EXPECT_EQ(setup.call("set property", std::string("first_run"), std::string("n")), 4);
    EXPECT_EQ(first_run(), "y") << "the first run ended, though its end was not saved";
    // The end was undone; the sessions of the installation's login ended all the same.
    EXPECT_EQ(other.call("del prog", 9999), status::not_logged_in);
    x.filler.empty();
    setup.close();

    protocol_client again(server->port());
    EXPECT_TRUE(again.login("setup", "install-pass")) << "the set-up cannot be done again";
    EXPECT_FALSE(again.login("mum", "other")) << "a refused password is in force";
    EXPECT_TRUE(again.login("mum", "pass"));
    EXPECT_EQ(again.call("set property", std::string("first_run"), std::string("n")), 0);
    EXPECT_EQ(first_run(), "n");
    ::kill(server->pid(), SIGKILL);
    ASSERT_EQ(server->wait_exit(10s), 128 + SIGKILL);
    EXPECT_EQ(load_database_file(x.installation.database_path())->get_property("first_run", ""),
              "n");
}

}  // namespace
