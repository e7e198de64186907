// The first-run set-up of the administrator login against the real server program: typed
// entries that are refused before anything is sent, the installation's password, a set-up cut
// short after any of its requests and done again at the next start, and an installation whose
// default login the server made.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "client/proxy/core_client.h"
#include "client/proxy/first_run_setup.h"
#include "fake_server.h"
#include "server/service/auth.h"
#include "server/service/database_file.h"
#include "server/service/defaults.h"
#include "server_session.h"
#include "temp_dir.h"

namespace {

using Outcome = FirstRunSetup::Outcome;

class FirstRun : public ::testing::Test, public ServerSession {
  protected:
    // Whether a login works on a connection of its own.
    bool LoginWorks(const std::string& name, const std::string& password) {
        return on_new_connection([&](CoreClient& c) { return c.auth(name, password); });
    }
    // A property as stored, or "<none>" while the database holds none.
    std::string Stored(const std::string& key) {
        return on_new_connection(
            [&](CoreClient& c) { return std::string(c.get_property(key, "<none>", true)); });
    }
};

FirstRunSetup::Entry Typed(const std::string& installation_password, const std::string& login,
                           const std::string& password, const std::string& confirmation) {
    return {ServerSession::kLogin, installation_password, login, password, confirmation};
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(FirstRun, TypedEntriesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        FirstRunSetup::Entry entry;
        Outcome outcome;
    };
    const Case cases[] = {
        {Typed(kPassword, "boss", "one", "two"), Outcome::mismatch},
        {Typed(kPassword, "", "one", "two"), Outcome::mismatch},  // reported first
        {Typed(kPassword, "", "pw", "pw"), Outcome::empty_login},
        // Return pressed at once: the offered name and no password at all.
        {Typed("", "admin", "", ""), Outcome::empty_password},
        {Typed(kPassword, "boss", "", ""), Outcome::empty_password},
    };
    since_mark();
    for (const Case& c : cases) {
        EXPECT_EQ(FirstRunSetup(*core).Run(c.entry), c.outcome) << c.entry.login;
        EXPECT_EQ(since_mark(), "") << c.entry.login;
    }
    EXPECT_EQ(Stored("user.username"), "<none>");
}

TEST_F(FirstRun, WrongInstallationPasswordCostsOneRefusedLoginAndNothingElse) {
    since_mark();
    EXPECT_EQ(FirstRunSetup(*core).Run(Typed("guess", "kid", "kid-pass", "kid-pass")),
              Outcome::wrong_installation_login);
    EXPECT_EQ(since_mark(), request("auth") + string_bytes(kLogin) + string_bytes("guess"));
    EXPECT_FALSE(core->logged_in());
    EXPECT_EQ(CountOf(server.installation().read_log(), "Admin authentification failure"), 1u);

    // Without the set-up a connection that is not logged in sets neither key.
    EXPECT_FALSE(core->set_property("user.username", "kid"));
    EXPECT_FALSE(core->set_property("user.password", "kid-pass"));
    EXPECT_EQ(Stored("user.username"), "<none>");
    EXPECT_EQ(Stored("first_run"), "y");
}

TEST_F(FirstRun, SetUpStoresTheNewLoginAndEndsTheFirstRunLast) {
    since_mark();
    EXPECT_EQ(FirstRunSetup(*core).Run(Typed(kPassword, "boss", "new-pass", "new-pass")),
              Outcome::done);
    // The installation's login first, then the new pair on that connection, a login with it
    // and, last, the end of the first run.
    EXPECT_EQ(since_mark(), request("auth") + string_bytes(kLogin) + string_bytes(kPassword) +
                                request("set property") + string_bytes("user.username") +
                                string_bytes("boss") + request("set property") +
                                string_bytes("user.password") + string_bytes("new-pass") +
                                request("auth") + string_bytes("boss") + string_bytes("new-pass") +
                                request("set property") + string_bytes("first_run") +
                                string_bytes("n"));
    EXPECT_TRUE(core->logged_in());
    EXPECT_EQ(Stored("user.username"), "boss");
    EXPECT_EQ(Stored("first_run"), "n");
    EXPECT_TRUE(LoginWorks("boss", "new-pass"));
    EXPECT_FALSE(LoginWorks(kLogin, kPassword)) << "the default login stops working";
}

// An installation with the default login kLogin and kPassword and its server, which can be
// stopped and started again.
struct Installation {
    Installation() {
        files.write_default_login(ServerSession::kLogin, ServerSession::kPassword);
        Start();
    }
    void Start() {
        server = std::make_unique<server_child>(files);
        if (!server->wait_ready())
            throw std::runtime_error("server did not start: " + server->err());
    }
    // Runs `act` on a proxy of a connection of its own, closed afterwards without a logout, as
    // when the client is killed.
    template <class Act>
    auto OnConnection(Act act) {
        smstream stream(platform::loopback_address(server->port()));
        stream.open();
        CoreClient c(stream);
        auto result = act(c);
        stream.close();
        return result;
    }
    bool LoginWorks(const std::string& name, const std::string& password) {
        return OnConnection([&](CoreClient& c) { return c.auth(name, password); });
    }

    temp_installation files;
    std::unique_ptr<server_child> server;
};

// The set-up's requests after the installation's login, each cut short after the one before
// it: the client killed or the desktop session ended (the connection ends), or the server
// stopped and started again. The next start shows the set-up again, and the installation's
// password still completes it.
TEST(FirstRunInterrupted, IsDoneAgainWithTheInstallationPassword) {
    struct Cut {
        const char* after;
        int requests;  // how many of the set-up's requests after the installation's login ran
    };
    const Cut cuts[] = {{"user.username", 1}, {"user.password", 2}, {"the new login", 3}};
    for (const bool restart : {false, true}) {
        for (const Cut& cut : cuts) {
            SCOPED_TRACE(std::string(restart ? "server restarted" : "client killed") + " after " +
                         cut.after);
            Installation inst;
            inst.OnConnection([&](CoreClient& c) {
                EXPECT_TRUE(c.auth(ServerSession::kLogin, ServerSession::kPassword));
                const std::function<bool()> requests[] = {
                    [&] { return c.set_property("user.username", "boss"); },
                    [&] { return c.set_property("user.password", "first-pass"); },
                    [&] { return c.auth("boss", "first-pass"); },
                };
                for (int i = 0; i < cut.requests; ++i) EXPECT_TRUE(requests[i]()) << i;
                return 0;
            });
            if (restart) {
                ASSERT_EQ(inst.server->stop(), 0);
                inst.Start();
            }
            const std::string first_run = inst.OnConnection(
                [](CoreClient& c) { return std::string(c.get_property("first_run", "?", true)); });
            EXPECT_EQ(first_run, "y") << "the set-up is shown again";

            EXPECT_EQ(inst.OnConnection([](CoreClient& c) {
                return FirstRunSetup(c).Run({ServerSession::kLogin, ServerSession::kPassword,
                                             "keeper", "second-pass", "second-pass"});
            }),
                      Outcome::done);
            EXPECT_TRUE(inst.LoginWorks("keeper", "second-pass"));
            EXPECT_FALSE(inst.LoginWorks(ServerSession::kLogin, ServerSession::kPassword))
                << "the installation's login ends with the first run";
        }
    }
}

// A set-up whose steps the server cannot save (its files limited far below the database's size,
// as a full disk does): the outcome says so, nothing of it holds, and once there is room the
// installation's password does the set-up.
TEST(FirstRunNotStored, SaysSoAndIsDoneAgainOnceThereIsRoom) {
    Installation inst;
    rlimit limit{};
    ASSERT_EQ(::prlimit(inst.server->pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 1024;
    ASSERT_EQ(::prlimit(inst.server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    const auto run = [&](const std::string& password) {
        return inst.OnConnection([&](CoreClient& c) {
            return FirstRunSetup(c).Run(
                {ServerSession::kLogin, ServerSession::kPassword, "boss", password, password});
        });
    };
    EXPECT_EQ(run("lost-pass"), Outcome::not_stored);
    EXPECT_FALSE(inst.LoginWorks("boss", "lost-pass"));

    limit.rlim_cur = unlimited;
    ASSERT_EQ(::prlimit(inst.server->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    EXPECT_EQ(run("kept-pass"), Outcome::done);
    EXPECT_TRUE(inst.LoginWorks("boss", "kept-pass"));
}

// No Data/default-login at the first start, as in a package staged with DESTDIR: the server
// makes one, and its password is the installation password of the set-up.
TEST(FirstRunWithoutDefaultLogin, TheLoginTheServerMadeSetsUp) {
    running_server server;
    std::ifstream file(server.installation().default_login_path());
    std::string name, password;
    ASSERT_TRUE(std::getline(file, name) && std::getline(file, password));
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    CoreClient client(stream);
    EXPECT_EQ(FirstRunSetup(client).Run({name, password, "boss", "new-pass", "new-pass"}),
              Outcome::done);
    EXPECT_TRUE(client.logged_in());
    stream.close();
    smstream other(platform::loopback_address(server.port()));
    other.open();
    CoreClient second(other);
    EXPECT_TRUE(second.auth("boss", "new-pass"));
    other.close();
}

// A database that holds an administrator login but no "first_run": the client takes the missing
// key for "y" and shows the set-up, which cannot be cancelled, so the server must let it
// complete with the installation's login.
TEST(FirstRunWithoutTheKey, SetUpCompletesWithTheInstallationsLogin) {
    Installation inst;
    ASSERT_EQ(inst.server->stop(), 0);
    auto core = make_test_core();
    fill_new_database(*core);
    core->properties().erase("first_run");
    core->set_property("user.username", "old-boss");
    core->set_property("user.password", auth::hash_password("old-pass"));
    inst.files.write_database(encode_database(*core));
    inst.Start();

    EXPECT_EQ(inst.OnConnection([](CoreClient& c) {
        return std::string(c.get_property("first_run", "y", true));
    }),
              "y")
        << "the client shows the set-up";
    EXPECT_EQ(inst.OnConnection([](CoreClient& c) {
        return FirstRunSetup(c).Run(
            {ServerSession::kLogin, ServerSession::kPassword, "boss", "new-pass", "new-pass"});
    }),
              Outcome::done);
    EXPECT_TRUE(inst.LoginWorks("boss", "new-pass"));
    EXPECT_FALSE(inst.LoginWorks(ServerSession::kLogin, ServerSession::kPassword));
}

TEST(DefaultLoginPath, FollowsTheRegistry) {
    TempDir dir;
    const std::string registry =
        dir.write("registry", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"/opt/pladorn-test\"\n");
    EXPECT_EQ(default_login_path(registry), "/opt/pladorn-test/Data/default-login");
    EXPECT_EQ(default_login_path(dir.write("empty", "")), std::nullopt);
    EXPECT_EQ(default_login_path((dir.path() / "missing").string()), std::nullopt);
}

}  // namespace
