// The first-run set-up of the administrator login against the real server program: typed
// entries that are refused before anything is sent, the installation's password, the order of
// the requests, and an installation whose default login the server made.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "client/proxy/core_client.h"
#include "client/proxy/first_run_setup.h"
#include "fake_server.h"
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

TEST(DefaultLoginPath, FollowsTheRegistry) {
    TempDir dir;
    const std::string registry =
        dir.write("registry", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"/opt/pladorn-test\"\n");
    EXPECT_EQ(default_login_path(registry), "/opt/pladorn-test/Data/default-login");
    EXPECT_EQ(default_login_path(dir.write("empty", "")), std::nullopt);
    EXPECT_EQ(default_login_path((dir.path() / "missing").string()), std::nullopt);
}

}  // namespace
