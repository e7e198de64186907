// The login dialog against the real server: login mode, first-run mode, and a program on the
// port that is not the server.

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/textctrl.h>

#include "client/shell/login_dlg.h"
#include "fake_server.h"
#include "shell_session.h"
#include "tests/client/scripted_prompter.h"

namespace {

// Runs the dialog modally and, inside its loop, one step after another: each types into the
// fields and presses a button. Returns what Run returned.
bool RunWithSteps(LoginDlg& dialog, std::vector<std::function<void()>> steps) {
    auto next = std::make_shared<std::function<void(size_t)>>();
    *next = [&dialog, steps, next](size_t i) {
        if (i < steps.size()) {
            steps[i]();
            dialog.CallAfter([next, i] { (*next)(i + 1); });
        } else if (dialog.IsModal()) {
            // A step list that did not end the dialog: end it so the test never hangs.
            dialog.EndModal(0);
        }
    };
    dialog.CallAfter([next] { (*next)(0); });
    const bool result = dialog.Run();
    *next = nullptr;
    return result;
}

void Type(LoginDlg& d, const char* login, const char* password, const char* again = nullptr) {
    d.LoginField()->ChangeValue(login);
    d.PasswordField()->ChangeValue(password);
    if (again != nullptr) d.ConfirmationField()->ChangeValue(again);
}

void Press(LoginDlg& d, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(&d);
    d.ProcessWindowEvent(click);
}

TEST(LoginDlg, WrongPasswordStaysOpenThenRightOneLogsIn) {
    ShellSession session;
    ScriptedPrompter prompter;
    auto* d = new LoginDlg(nullptr, false);
    EXPECT_EQ(d->GetTitle(), "Authorization");
    EXPECT_EQ(d->ConfirmationField(), nullptr);
    wxString password_after_failure = "?";
    const bool ok =
        RunWithSteps(*d, {[&] {
                              EXPECT_TRUE(d->LoginField()->IsEmpty());
                              Type(*d, kLogin, "wrong");
                              Press(*d, wxID_OK);
                              password_after_failure = d->PasswordField()->GetValue();
                          },
                          [&] {
                              EXPECT_TRUE(d->IsModal());  // still open after the failure
                              Type(*d, kLogin, kPassword);
                              Press(*d, wxID_OK);
                          }});
    EXPECT_TRUE(ok);
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].text, "Login failed");
    EXPECT_EQ(prompter.asked[0].caption, "Error");
    EXPECT_EQ(password_after_failure, "");
    EXPECT_EQ(d->PasswordField()->GetValue(), "");  // nothing typed stays behind
    // The connection is logged in: a login-only request now succeeds.
    EXPECT_TRUE(session.client->set_property("first_run", "y"));
    // Cancel ends a login-mode dialog with failure, and the next showing starts empty.
    EXPECT_FALSE(RunWithSteps(*d, {[&] {
        EXPECT_TRUE(d->LoginField()->IsEmpty());
        Press(*d, wxID_CANCEL);
    }}));
    d->Destroy();
}

// PLADORN_REGISTRY set for a scope, as the client's environment sets it.
class RegistryOverride {
  public:
    explicit RegistryOverride(const std::string& file) {
        const char* old = std::getenv("PLADORN_REGISTRY");
        if (old != nullptr) previous_ = old;
        ::setenv("PLADORN_REGISTRY", file.c_str(), 1);
    }
    ~RegistryOverride() {
        if (previous_)
            ::setenv("PLADORN_REGISTRY", previous_->c_str(), 1);
        else
            ::unsetenv("PLADORN_REGISTRY");
    }

  private:
    std::optional<std::string> previous_;
};

// What a connection of its own finds: "user.username" as stored ("<none>" while the database
// holds none), and whether a login works.
std::string StoredName(const ShellSession& session) {
    smstream other(platform::loopback_address(session.server.port()));
    other.open();
    CoreClient c(other);
    std::string name = c.get_property("user.username", "<none>", true);
    other.close();
    return name;
}

bool LoginWorks(const ShellSession& session, const char* name, const char* password) {
    smstream other(platform::loopback_address(session.server.port()));
    other.open();
    CoreClient c(other);
    const bool ok = c.auth(name, password);
    other.close();
    return ok;
}

TEST(LoginDlg, FirstRunChecksThenStoresTheLoginAndLogsIn) {
    ShellSession session(ShellSession::Start::first_run);
    ASSERT_EQ(session.client->get_property("first_run", "y", true), "y");
    ScriptedPrompter prompter;
    // The dialog names the file of the installation that the registry names.
    const RegistryOverride registry(session.server.installation().registry_file());
    auto* d = new LoginDlg(nullptr, true);
    EXPECT_EQ(d->GetTitle(), "Administration information");
    EXPECT_EQ(d->FindWindow(wxID_CANCEL), nullptr);
    // Escape must not press the only button (which would store an empty password).
    EXPECT_EQ(d->GetEscapeId(), wxID_NONE);
    ASSERT_NE(d->InstallationPasswordField(), nullptr);
    const auto installation = [&](const char* password) {
        d->InstallationPasswordField()->ChangeValue(password);
    };
    const bool ok = RunWithSteps(
        *d, {[&] {
                 EXPECT_EQ(d->LoginField()->GetValue(), "admin");
                 EXPECT_TRUE(d->InstallationPasswordField()->IsEmpty());
                 // The installation's login name is asked only once its login was refused.
                 EXPECT_FALSE(d->InstallationLoginField()->IsShown());
                 installation(kPassword);
                 Type(*d, "", "one", "two");  // mismatch is reported before the empty login
                 Press(*d, wxID_OK);
             },
             [&] {
                 Type(*d, "", "pw", "pw");
                 Press(*d, wxID_OK);
             },
             [&] {
                 // Return pressed at once: the offered name and no password.
                 installation("");
                 Type(*d, "admin", "", "");
                 Press(*d, wxID_OK);
             },
             [&] {
                 Press(*d, wxID_CANCEL);  // does nothing in this mode
                 wxCloseEvent close(wxEVT_CLOSE_WINDOW, d->GetId());
                 close.SetCanVeto(true);
                 d->ProcessWindowEvent(close);
                 EXPECT_TRUE(close.GetVeto());
                 EXPECT_TRUE(d->IsModal());
                 EXPECT_EQ(StoredName(session), "<none>") << "nothing was sent";
             },
             [&] {
                 installation("guess");
                 Type(*d, "boss", "new-pass", "new-pass");
                 Press(*d, wxID_OK);
             },
             [&] {
                 EXPECT_TRUE(d->IsModal());
                 EXPECT_TRUE(d->InstallationLoginField()->IsShown());
                 EXPECT_EQ(d->InstallationLoginField()->GetValue(), "admin");
                 EXPECT_TRUE(d->InstallationPasswordField()->IsEmpty());
                 EXPECT_EQ(StoredName(session), "<none>") << "nothing was stored";
                 // Another client meanwhile, without the installation's password, cannot set
                 // either key.
                 smstream other(platform::loopback_address(session.server.port()));
                 other.open();
                 CoreClient second(other);
                 EXPECT_FALSE(second.set_property("user.username", "kid"));
                 EXPECT_FALSE(second.set_property("user.password", "kid-pass"));
                 other.close();
                 installation(kPassword);
                 Type(*d, "boss", "new-pass", "new-pass");
                 Press(*d, wxID_OK);
             }});
    EXPECT_TRUE(ok);
    ASSERT_EQ(prompter.asked.size(), 4u);
    EXPECT_EQ(prompter.asked[0].text, "Password and confirmation password must match");
    EXPECT_EQ(prompter.asked[1].text, "You must input administrator login");
    EXPECT_EQ(prompter.asked[2].text, "You must input administrator password");
    EXPECT_NE(prompter.asked[3].text.find("The installation password was not accepted"),
              std::string::npos)
        << prompter.asked[3].text;
    EXPECT_NE(prompter.asked[3].text.find(session.server.installation().default_login_path()),
              std::string::npos)
        << prompter.asked[3].text;
    for (const auto& asked : prompter.asked) EXPECT_EQ(asked.caption, "Error");
    EXPECT_EQ(d->PasswordField()->GetValue(), "");
    EXPECT_EQ(d->ConfirmationField()->GetValue(), "");
    EXPECT_EQ(d->InstallationPasswordField()->GetValue(), "");
    d->Destroy();
    EXPECT_TRUE(session.client->logged_in());
    EXPECT_EQ(StoredName(session), "boss");
    EXPECT_TRUE(LoginWorks(session, "boss", "new-pass"));
    EXPECT_EQ(session.client->get_property("first_run", "?", true), "n");
    EXPECT_FALSE(LoginWorks(session, kLogin, kPassword)) << "the default login stops working";
}

TEST(LoginDlg, AnImpostorOnThePortGetsNoCredentials) {
    // The script ends after the proxy's reload: any credential byte would be a difference.
    ScriptedSession fake(reload_steps(0, 0, 0, 0));
    CoreClient& client = fake.start();
    // This process owns the fake's socket and the installation alike, so a socket table that
    // names another owner stands in for another user's program.
    client.set_credential_check([] { return false; });
    g_core_client = &client;
    ScriptedPrompter prompter;
    for (bool first_run : {false, true}) {
        auto* d = new LoginDlg(nullptr, first_run);
        EXPECT_FALSE(RunWithSteps(*d, {[&] {
                                           Type(*d, kLogin, kPassword,
                                                first_run ? kPassword : nullptr);
                                           Press(*d, wxID_OK);
                                       },
                                       [&] {
                                           if (d->IsModal()) d->EndModal(0);
                                       }}));
        d->Destroy();
    }
    g_core_client = nullptr;
    ASSERT_EQ(prompter.asked.size(), 2u);
    for (const auto& asked : prompter.asked) {
        EXPECT_NE(asked.text.find("is not the Pladorn server"), std::string::npos) << asked.text;
        EXPECT_EQ(asked.caption, "Error");
    }
    EXPECT_EQ(fake.finish(), "");
}

}  // namespace
