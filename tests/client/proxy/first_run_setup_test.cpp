// The first-run set-up of the administrator login against the real server program: a new
// database on an installation with a default login (and one whose default login the server
// made), typed entries that are refused before anything is sent, the installation's password,
// and a second client at the same time.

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
    // "user.username" as stored, or "<none>" while the database holds none.
    std::string StoredName() {
        return on_new_connection([](CoreClient& c) {
            return std::string(c.get_property("user.username", "<none>", true));
        });
    }
};

FirstRunSetup::Entry Typed(const std::string& installation_password, const std::string& login,
                           const std::string& password, const std::string& confirmation) {
    return {ServerSession::kLogin, installation_password, login, password, confirmation};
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
    EXPECT_EQ(StoredName(), "<none>");
}

TEST_F(FirstRun, OnlyTheInstallationsPasswordLetsTheNewLoginBeStored) {
    {
        // A second client at the same time, without the installation's password. (The server
        // serves two connections at a time: this one ends before the checks open another.)
        smstream stream2(platform::loopback_address(server.port()));
        stream2.open();
        CoreClient second(stream2);
        for (const std::string& wrong : {std::string("guess"), std::string()}) {
            EXPECT_EQ(FirstRunSetup(second).Run(Typed(wrong, "kid", "kid-pass", "kid-pass")),
                      Outcome::wrong_installation_login)
                << wrong;
            EXPECT_FALSE(second.logged_in());
        }
        // The same without the set-up: a connection without the login sets neither key.
        EXPECT_FALSE(second.set_property("user.username", "kid"));
        EXPECT_FALSE(second.set_property("user.password", "kid-pass"));
        stream2.close();
    }
    EXPECT_EQ(StoredName(), "<none>");
    EXPECT_FALSE(LoginWorks("kid", "kid-pass"));

    since_mark();
    EXPECT_EQ(FirstRunSetup(*core).Run(Typed(kPassword, "boss", "new-pass", "new-pass")),
              Outcome::done);
    // The installation's login first, then the new pair on that connection, then a login with
    // it.
    const std::string sent = since_mark();
    const size_t first_auth = sent.find(request("auth") + string_bytes(kLogin));
    const size_t name = sent.find(request("set property") + string_bytes("user.username"));
    const size_t password = sent.find(request("set property") + string_bytes("user.password"));
    const size_t new_auth = sent.find(request("auth") + string_bytes("boss"));
    EXPECT_EQ(first_auth, 0u);
    EXPECT_LT(first_auth, name);
    EXPECT_LT(name, password);
    EXPECT_LT(password, new_auth);
    EXPECT_NE(new_auth, std::string::npos);
    EXPECT_TRUE(core->logged_in());

    EXPECT_EQ(StoredName(), "boss");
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
