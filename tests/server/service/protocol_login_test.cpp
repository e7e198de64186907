// The administrator login and the protected properties against the real server program: the
// installation's default login before, during and after the first run, a plain password from an
// older database upgraded to a hash, the pause after a failed login, and what a connection
// without the login may read and change.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "common/history.h"
#include "common/installation.h"
#include "protocol_client.h"
#include "server/service/auth.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"
#include "server_fixture.h"

namespace {

using namespace std::chrono_literals;
using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::ptime;
using clock_type = std::chrono::steady_clock;

const std::pair<std::string, std::string> kDefault{"keeper-of-keys", "Default-Secret-77"};

// A server started on an installation whose database `fill` prepared (after the contents of a
// new database), with the installation's default login when one is given.
struct prepared_server {
    explicit prepared_server(
        const std::function<void(zr_core&)>& fill,
        std::optional<std::pair<std::string, std::string>> login = std::nullopt) {
        if (login) installation.write_default_login(login->first, login->second);
        auto core = make_test_core();
        fill_new_database(*core);
        fill(*core);
        installation.write_database(encode_database(*core));
        start();
    }
    void start() {
        child = std::make_unique<server_child>(installation);
        if (!child->wait_ready())
            throw std::runtime_error("server did not start: " + child->err() +
                                     std::to_string(child->wait_exit().value_or(-1)) +
                                     installation.read_log());
    }
    temp_installation installation;
    std::unique_ptr<server_child> child;
};

std::string stored_password(const temp_installation& installation) {
    auto core = load_database_file(installation.database_path());
    return core->properties().count("user.password") ? core->get_property("user.password", "")
                                                     : "<missing>";
}

TEST(ProtocolLogin, DefaultLoginFromTheInstallation) {
    running_server server(kDefault);
    protocol_client client(server.port());
    struct Case {
        std::string name;
        std::string password;
        int32_t status;
    };
    const Case cases[] = {
        {"Keeper-of-keys", kDefault.second, 2},  // the name is compared exactly
        {kDefault.first, "default-secret-77", 2},
        {kDefault.first, kDefault.second + " ", 2},
        {kDefault.first, kDefault.second, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.call("auth", c.name, c.password), c.status) << c.name << "/" << c.password;
    EXPECT_EQ(server.stop(), 0);

    // The installation's password is not the administrator's: the database stores nothing of
    // it, and neither name nor password reaches the log.
    EXPECT_EQ(stored_password(server.installation()), "<missing>");
    const std::string log = server.installation().read_log();
    EXPECT_EQ(log.find(kDefault.first), std::string::npos);
    EXPECT_EQ(log.find(kDefault.second), std::string::npos);
    EXPECT_NE(log.find("] Admin authentificate"), std::string::npos);
}

TEST(ProtocolLogin, NoDefaultAndNoStoredLoginLetsNobodyIn) {
    // Past the first run the server makes no default login.
    prepared_server server([](zr_core& core) { core.set_property("first_run", "n"); });
    protocol_client client(server.child->port());
    for (const char* name : {"", "admin", default_admin_login})
        EXPECT_EQ(client.call("auth", std::string(name), std::string()), 2) << name;
    EXPECT_FALSE(std::filesystem::exists(server.installation.default_login_path()));
}

TEST(ProtocolLogin, PlainPasswordOfAnOlderDatabaseIsUpgradedAndStillAccepted) {
    prepared_server server([](zr_core& core) {
        core.set_property("user.username", "boss");
        core.set_property("user.password", "plain-old");
    });
    {
        protocol_client client(server.child->port());
        EXPECT_EQ(client.call("auth", std::string("boss"), std::string("plain-old")), 0);
    }
    ASSERT_EQ(server.child->stop(), 0);
    const std::string hash = stored_password(server.installation);
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;

    server.start();
    protocol_client client(server.child->port());
    EXPECT_EQ(client.call("auth", std::string("boss"), std::string("plain-old")), 0);
    EXPECT_EQ(client.call("auth", std::string("boss"), std::string("plain-olD")), 2);
    EXPECT_EQ(client.call("get property", std::string("user.password"), std::string("x")), 0);
    EXPECT_EQ(client.read<std::string>(), "");
    EXPECT_EQ(server.child->stop(), 0);
    EXPECT_EQ(stored_password(server.installation), hash) << "a hash is not hashed again";
}

TEST(ProtocolLogin, FailedLoginTakesASecondWhileOthersGoOn) {
    running_server server(kDefault);
    protocol_client failing(server.port());
    protocol_client other(server.port());

    const auto sent = clock_type::now();
    // Two failed logins in a row hold their connection for two seconds, more than the time
    // between two saves of the main cycle.
    failing.send("auth", kDefault.first, std::string("guess")).stream().flush();
    failing.send("auth", kDefault.first, std::string("guess again")).stream().flush();
    auto reply = std::async(std::launch::async, [&] {
        const auto first = failing.read<int32_t>();
        const auto second = failing.read<int32_t>();
        return first == second ? first : -1;
    });

    // While the failing logins wait, the other connection is answered at once and the main
    // cycle saves its change (within about a second).
    const auto asked = clock_type::now();
    EXPECT_EQ(other.call("set property", std::string("probe"), std::string("seen")), 0);
    // Well under the second that a failed login holds its connection: the answer did not wait
    // for it, however slow a sanitized server on a busy machine is.
    EXPECT_LT(clock_type::now() - asked, 900ms);
    bool saved = false;
    while (!saved && reply.wait_for(20ms) == std::future_status::timeout) {
        try {
            saved = load_database_file(server.installation().database_path())
                        ->get_property("probe", "") == "seen";
        } catch (const std::exception&) {
        }
    }
    EXPECT_TRUE(saved) << "the main cycle went on during the pause";

    EXPECT_EQ(reply.get(), 2);
    EXPECT_GE(clock_type::now() - sent, 2000ms);
}

// A set-up cut short leaves any part of the new login stored while "first_run" is still "y":
// the installation's login keeps working then, the stored pair only once both halves are there,
// and a mix of the two never. The first run ends only once both halves are stored; after it
// only the stored login works.
TEST(ProtocolLogin, FirstRunAcceptsTheInstallationsLoginWhateverIsStored) {
    struct Stored {
        const char* what;
        bool name;
        bool password;
    };
    const Stored cases[] = {
        {"nothing stored", false, false},
        {"only the name stored", true, false},
        {"only the password stored", false, true},
        {"both stored", true, true},
    };
    for (const Stored& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string hash = auth::hash_password("chosen-pass");
        prepared_server server(
            [&](zr_core& core) {
                if (c.name) core.set_property("user.username", "chosen");
                if (c.password) core.set_property("user.password", hash);
            },
            kDefault);
        auto mixed_login_works = [&](protocol_client& client) {
            return (c.name && client.login("chosen", kDefault.second)) ||
                   (c.password && client.login(kDefault.first, "chosen-pass"));
        };
        protocol_client client(server.child->port());
        EXPECT_TRUE(client.login(kDefault.first, kDefault.second));
        EXPECT_EQ(client.login("chosen", "chosen-pass"), c.name && c.password);
        EXPECT_FALSE(mixed_login_works(client)) << "a stored half with the installation's other";

        ASSERT_TRUE(client.login(kDefault.first, kDefault.second));
        const bool both = c.name && c.password;
        // The connection is logged in: the refusal says that a login record is missing (4), not
        // that the administrator should log in (1).
        EXPECT_EQ(client.call("set property", std::string("first_run"), std::string("n")),
                  both ? 0 : 4);
        if (!both) {
            EXPECT_EQ(client.call("del prog", 9999), 4) << "logged in still: 4, not 1";
        }
        protocol_client next(server.child->port());
        EXPECT_EQ(next.login(kDefault.first, kDefault.second), !both);
        EXPECT_EQ(next.login("chosen", "chosen-pass"), both);
        EXPECT_FALSE(mixed_login_works(next));
        ASSERT_EQ(server.child->stop(), 0);
        EXPECT_EQ(stored_password(server.installation), c.password ? hash : "<missing>")
            << "the installation's password is never stored";
        const std::string log = server.installation.read_log();
        EXPECT_EQ(log.find("] First run not ended: the administrator's login name and password "
                           "are not both set\n") != std::string::npos,
                  !both)
            << log;
    }
}

// A connection logged in with the installation's login is not logged in once the first run has
// ended, also when the first run was begun again since; the set-up's connection, which logged
// in with the new pair first (even where that is the installation's pair again), and a new
// login with that pair are not affected.
TEST(ProtocolLogin, InstallationLoginEndsWithTheFirstRun) {
    struct Case {
        const char* what;
        std::pair<std::string, std::string> chosen;
        std::vector<std::string> first_run_values;
    };
    const Case cases[] = {
        {"ended", {"boss", "pw"}, {"n"}},
        {"ended and begun again", {"boss", "pw"}, {"n", "y"}},
        {"ended with the installation's pair chosen", kDefault, {"n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto& [name, password] = c.chosen;
        running_server server(kDefault);
        protocol_client early(server.port());
        ASSERT_TRUE(early.login(kDefault.first, kDefault.second));
        protocol_client setup(server.port());
        ASSERT_TRUE(setup.login(kDefault.first, kDefault.second));
        ASSERT_EQ(setup.call("set property", std::string("user.username"), name), 0);
        ASSERT_EQ(setup.call("set property", std::string("user.password"), password), 0);
        ASSERT_TRUE(setup.login(name, password));
        for (const std::string& value : c.first_run_values)
            ASSERT_EQ(setup.call("set property", std::string("first_run"), value), 0);

        EXPECT_EQ(early.call("set property", std::string("user.password"), std::string("x")), 1);
        EXPECT_EQ(early.call("clear log"), 1);
        EXPECT_EQ(setup.call("clear log"), 0) << "the set-up's own connection stays logged in";
        EXPECT_TRUE(early.login(name, password));
        EXPECT_EQ(early.call("clear log"), 0);
    }
}

// Whatever the installation's default login is like (made by the server, written by the
// installation, unusable), a connection without the login never sets the login keys: the
// first-run set-up always logs in first.
TEST(ProtocolLogin, ConnectionWithoutLoginNeverSetsTheLoginKeys) {
    struct Installation_Kind {
        const char* what;
        std::optional<std::pair<std::string, std::string>> default_login;  // none: made at start
        bool default_works;
    };
    const Installation_Kind kinds[] = {
        {"no default login at start", std::nullopt, true},
        {"a default login", kDefault, true},
        {"a default login without its password line", std::pair{kDefault.first, ""}, false},
    };
    const std::string keys[] = {"user.username", "user.password"};
    for (const Installation_Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        running_server server(kind.default_login);
        const std::string path = server.installation().default_login_path();
        // The login that works: the installation's, or the one the server made.
        std::ifstream file(path);
        std::string name, password;
        std::getline(file, name);
        std::getline(file, password);
        for (const std::string& key : keys) {
            protocol_client guest(server.port());
            EXPECT_EQ(guest.call("set property", key, std::string("chosen")), 1) << key;
        }
        protocol_client admin(server.port());
        EXPECT_EQ(admin.login(name, password), kind.default_works);
        for (const std::string& key : keys)
            EXPECT_EQ(admin.call("set property", key, std::string("next")),
                      kind.default_works ? 0 : 1)
                << key;
        EXPECT_EQ(admin.call("logout"), 0);
        EXPECT_EQ(admin.call("set property", keys[0], std::string("late")), 1);
        EXPECT_EQ(server.stop(), 0);
        // An unusable default login is logged with what to do about it.
        const std::string log = server.installation().read_log();
        EXPECT_EQ(log.find("remove " + path + " and restart the server") != std::string::npos,
                  !kind.default_works)
            << log;
    }
}

TEST(ProtocolLogin, ConnectionWithoutLoginCannotTakeOverProtectedKeys) {
    running_server server(kDefault);
    protocol_client client(server.port());
    auto get = [&](const std::string& key, const std::string& fallback) {
        EXPECT_EQ(client.call("get property", key, fallback), 0);
        return client.read<std::string>();
    };
    // Reading a missing login key answers the default without storing it.
    EXPECT_EQ(get("user.username", "intruder"), "intruder");
    EXPECT_EQ(get("user.password", "x"), "");
    EXPECT_EQ(get("user.password", "x"), "");
    EXPECT_TRUE(client.login(kDefault.first, kDefault.second)) << "the default still applies";
    EXPECT_EQ(client.call("logout"), 0);

    const std::string log_path = get("log.path", "");
    for (const char* key : {"tips.path", "help.path", "log.path", "sounds", "first_run"})
        EXPECT_EQ(client.call("set property", std::string(key), std::string("/etc")), 1) << key;
    EXPECT_EQ(get("log.path", ""), log_path);
    EXPECT_EQ(client.call("set property", std::string("user.load.minimized"), std::string("y")), 0)
        << "other keys need no login";

    ASSERT_TRUE(client.login(kDefault.first, kDefault.second));
    EXPECT_EQ(client.call("set property", std::string("sounds"), std::string("Alarm")), 0);
    EXPECT_EQ(get("sounds", ""), "Alarm");
}

TEST(ProtocolLogin, SetCurrentUserNeedsTheLoginAndLogsTheNameAsReceived) {
    running_server server(kDefault);
    protocol_client client(server.port());
    const user_map users{{0, user_entry("All users pseudo user")},
                         {3, user_entry("gamer")},
                         {5, user_entry("Twin")},
                         {9, user_entry("tWIN")}};
    auto current = [&] {
        EXPECT_EQ(client.call("get current user"), 0);
        return client.read<int32_t>();
    };
    EXPECT_EQ(client.call("set current user", std::string("gamer")), 1);
    ASSERT_TRUE(client.login(kDefault.first, kDefault.second));
    EXPECT_EQ(client.call("set users", users), 0);
    EXPECT_EQ(current(), 0);

    struct Case {
        std::string name;
        int32_t id;
    };
    for (const Case& c : {Case{"GAMER", 3}, Case{"twin", 5}, Case{"nobody", 0},
                          Case{std::string("x\nServer started.\r"), 0}}) {
        EXPECT_EQ(client.call("set current user", c.name), 0);
        EXPECT_EQ(current(), c.id) << c.name;
    }
    EXPECT_EQ(server.stop(), 0);
    const std::string log = server.installation().read_log();
    // Whole lines, without a time prefix; a control byte cannot start a line of its own.
    for (const char* line :
         {"\nTry to login as 'GAMER'\n", "\nTry to login as 'twin'\n",
          "\nTry to login as 'nobody'\n", "\nTry to login as 'x\\x0AServer started.\\x0D'\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(ProtocolLogin, GetLogFiltersByStartDay) {
    const date day(2024, 3, 5);
    prepared_server server([&](zr_core& core) {
        // Stored in the order the runs ended, not by start.
        core.run_history.add("Late", ptime(day, hours(20)), ptime(day, hours(21)), 0);
        core.run_history.add("Midnight", ptime(day), ptime(day, hours(1)), 0);
        core.run_history.add("Earlier", ptime(day - boost::gregorian::days(2), hours(9)),
                             ptime(day, hours(2)), 0);
    });
    protocol_client client(server.child->port());
    // Dates go on the wire as day counts; the reader maps the two extreme counts to the
    // infinities.
    auto names = [&](int32_t from, int32_t to) {
        EXPECT_EQ(client.call("get log", from, to), 0);
        const history h = client.read<history>();
        std::vector<std::string> result;
        for (const auto& e : h.entries()) result.push_back(h.name_of(e.name_id));
        return result;
    };
    using names_t = std::vector<std::string>;
    const int32_t d = (day - date(1970, 1, 1)).days();
    const int32_t neg = INT32_MIN, pos = INT32_MAX;
    EXPECT_EQ(names(neg, pos), (names_t{"Late", "Midnight", "Earlier"}));
    EXPECT_EQ(names(d, d), names_t{"Midnight"});
    EXPECT_EQ(names(d, d + 1), (names_t{"Late", "Midnight"}));
    EXPECT_EQ(names(d - 2, d - 2), names_t{});
    EXPECT_EQ(names(d - 2, d), (names_t{"Midnight", "Earlier"}));
    EXPECT_EQ(names(d + 1, d), names_t{}) << "a reversed range";
    EXPECT_EQ(names(pos, neg), names_t{});
    EXPECT_EQ(names(neg, pos).size(), 3u) << "the connection is still in step";
}

}  // namespace
