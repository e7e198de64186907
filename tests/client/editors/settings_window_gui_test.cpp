// The settings dialog and its four pages against the real server program, through a relay that
// records every request; message boxes are answered by the scripted prompter.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/html/helpctrl.h>
#include <wx/listbox.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "client/editors/settings_login_page.h"
#include "client/editors/settings_model.h"
#include "client/editors/settings_sound_page.h"
#include "client/editors/settings_startup_page.h"
#include "client/editors/settings_users_page.h"
#include "client/editors/settings_window.h"
#include "client/proxy/core_client.h"
#include "client/ui/help.h"
#include "common/encoding.h"
#include "fake_server.h"
#include "server_session.h"
#include "tests/client/scripted_prompter.h"

namespace {

// Records the sections asked for instead of opening a help window.
class RecordingHelp : public wxHtmlHelpController {
  public:
    bool DisplaySection(const wxString& section) override {
        sections.push_back(section.utf8_string());
        return true;
    }
    std::vector<std::string> sections;
};

template <class T>
std::vector<T*> children(wxWindow* parent) {
    std::vector<T*> found;
    for (wxWindow* child : parent->GetChildren())
        if (auto* t = dynamic_cast<T*>(child)) found.push_back(t);
    return found;
}

std::string set_request(const std::string& key) {
    return request("set property") + string_bytes(key);
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Lets the toolkit lay out and paint what is shown.
void settle() {
    for (int i = 0; i < 25; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
}

// Saves what the screen shows of a window as a PNG in the build folder, for a person to look at
// (ImageMagick's import reads the X server's screen; the toolkit's screen copy is stale on GTK 3).
void snap(wxWindow* window, const std::string& name) {
    window->Refresh();
    window->Update();
    settle();
    const wxRect r = window->GetScreenRect();
    const std::string command = "import -window root -crop " + std::to_string(r.width) + "x" +
                                std::to_string(r.height) + "+" + std::to_string(r.x) + "+" +
                                std::to_string(r.y) + " settings_" + name + ".png";
    wxExecute(wxString::FromUTF8(command), wxEXEC_SYNC);
}

class SettingsDialog : public ::testing::Test, public ServerSession {
  protected:
    ~SettingsDialog() override {
        if (dialog) dialog->Destroy();
        settle();
    }

    // A logged-in proxy and the dialog on it (loaded at construction). Logged in, it is past the
    // first run, as an administrator is, so that only the stored login works.
    void open(bool logged_in = true) {
        if (logged_in) {
            ASSERT_TRUE(end_first_run());
        }
        dialog = new SettingsWindow(nullptr, *core);
        since_mark();
    }

    // Runs the dialog modally; `act` runs inside the modal loop and presses a button (by id)
    // at its end. Returns the dialog's end code.
    int run(std::function<void()> act, int button) {
        dialog->CallAfter([this, act, button] {
            act();
            if (!dialog->IsModal()) return;
            wxCommandEvent press(wxEVT_BUTTON, button);
            press.SetEventObject(dialog->FindWindow(button));
            dialog->GetEventHandler()->ProcessEvent(press);
            if (dialog->IsModal()) dialog->EndModal(-1);  // never hang the test
        });
        return dialog->Run();
    }

    std::vector<wxTextCtrl*> login_fields() { return children<wxTextCtrl>(dialog->login_page()); }
    std::vector<wxChoice*> choices() { return children<wxChoice>(dialog->sound_page()); }
    wxCheckBox* minimized_box() { return children<wxCheckBox>(dialog->startup_page()).at(0); }
    wxListBox* users_list() { return children<wxListBox>(dialog->users_page()).at(0); }

    void choose(size_t row, int index) {
        wxChoice* choice = choices().at(row);
        choice->SetSelection(index);
        wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
        event.SetInt(index);
        event.SetEventObject(choice);
        choice->GetEventHandler()->ProcessEvent(event);
    }

    // True when a new connection logs in with the password.
    bool logs_in(const std::string& password) {
        return on_new_connection([&](CoreClient& c) { return c.auth(kLogin, password); });
    }

    // The server's value of a property, read on a fresh connection.
    std::string stored(const std::string& key) {
        return on_new_connection([&](CoreClient& c) { return c.get_property(key, "?", true); });
    }

    user_map stored_users() {
        return on_new_connection([](CoreClient& c) { return c.get_users(); });
    }

    ScriptedPrompter prompts;
    SettingsWindow* dialog = nullptr;
};

TEST_F(SettingsDialog, ShowsTheServersValuesOnEveryPage) {
    open();
    ASSERT_EQ(login_fields().size(), 3u);
    EXPECT_EQ(login_fields()[0]->GetValue(), kLogin);
    EXPECT_EQ(login_fields()[1]->GetValue(), "");
    ASSERT_EQ(choices().size(), 3u);
    EXPECT_EQ(choices()[0]->GetCount(), 5u);
    EXPECT_EQ(choices()[0]->GetStringSelection(), "Alarm");
    EXPECT_EQ(choices()[1]->GetStringSelection(), "Alarm2");
    EXPECT_EQ(choices()[2]->GetStringSelection(), "Siren");
    EXPECT_FALSE(minimized_box()->GetValue());
    EXPECT_EQ(users_list()->GetCount(), 0u);

    // Something to see on the users page.
    prompts.texts = {"Ann", "Bob"};
    dialog->users_page()->AddUser();
    dialog->users_page()->AddUser();
    dialog->Show();
    auto* notebook = children<wxNotebook>(dialog).at(0);
    const char* const names[] = {"login", "sound", "startup", "users"};
    for (size_t page = 0; page < notebook->GetPageCount(); ++page) {
        notebook->SetSelection(page);
        snap(dialog, names[page]);
    }
    dialog->Hide();
    EXPECT_EQ(prompts.asked.size(), 2u);
}

TEST_F(SettingsDialog, PasswordChangedInSettingsLogsIn) {
    open();
    const int code = run(
        [&] {
            login_fields()[1]->SetValue("brand-new");
            login_fields()[2]->SetValue("brand-new");
        },
        wxID_OK);
    EXPECT_EQ(code, wxID_OK);
    const std::string sent = since_mark();
    EXPECT_TRUE(contains(sent, set_request("user.username") + string_bytes(kLogin)));
    EXPECT_TRUE(contains(sent, set_request("user.password") + string_bytes("brand-new")));
    // Both password fields are emptied after use.
    EXPECT_EQ(login_fields()[1]->GetValue(), "");
    EXPECT_EQ(login_fields()[2]->GetValue(), "");
    EXPECT_TRUE(prompts.asked.empty());
    EXPECT_TRUE(logs_in("brand-new"));
    EXPECT_FALSE(logs_in(kPassword));
}

TEST_F(SettingsDialog, MismatchSendsNoPasswordSaysSoAndTheOtherPagesSave) {
    open();
    prompts.texts = {"Ann"};
    const int code = run(
        [&] {
            login_fields()[1]->SetValue("one");
            login_fields()[2]->SetValue("two");
            choose(0, 4);  // Phone
            minimized_box()->SetValue(true);
            dialog->users_page()->AddUser();
        },
        wxID_OK);
    EXPECT_EQ(code, wxID_OK);
    ASSERT_EQ(prompts.asked.size(), 2u);  // the name of the new user, then the mismatch
    EXPECT_EQ(prompts.asked[1].text, "Password and confirmation password must match");
    EXPECT_EQ(prompts.asked[1].caption, "Error");
    const std::string sent = since_mark();
    EXPECT_FALSE(contains(sent, set_request("user.password")));
    EXPECT_FALSE(contains(sent, set_request("user.username")));
    EXPECT_EQ(login_fields()[1]->GetValue(), "");
    EXPECT_TRUE(logs_in(kPassword));
    EXPECT_EQ(stored("user.5_min_warning"), "Phone");
    EXPECT_EQ(stored("user.1_min_warning"), "Alarm2");
    EXPECT_EQ(stored("user.load.minimized"), "y");
    const user_map users = stored_users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users.at(0).name(), "All users");
    EXPECT_EQ(users.at(1).name(), "Ann");
}

// Only what was changed is sent: a value sent again that the server could not store would be
// reported as a change the administrator never made.
TEST_F(SettingsDialog, OkWithNothingChangedSendsNothing) {
    open();
    EXPECT_EQ(run([] {}, wxID_OK), wxID_OK);
    const std::string sent = since_mark();
    for (const char* key : {"user.username", "user.password", "user.load.minimized",
                            "user.5_min_warning", "user.1_min_warning", "user.10_sec_warning"})
        EXPECT_FALSE(contains(sent, set_request(key))) << key;
    EXPECT_FALSE(contains(sent, request("set users")));
}

TEST_F(SettingsDialog, TestSoundPlaysTheUnsavedChoice) {
    open();
    choose(1, 4);
    auto buttons = children<wxButton>(dialog->sound_page());
    ASSERT_EQ(buttons.size(), 3u);
    wxCommandEvent press(wxEVT_BUTTON, buttons[1]->GetId());
    press.SetEventObject(buttons[1]);
    buttons[1]->GetEventHandler()->ProcessEvent(press);
    EXPECT_EQ(since_mark(), request("play") + string_bytes("Phone"));
}

TEST_F(SettingsDialog, ResetAndCloseThrowEditsAway) {
    open();
    prompts.texts = {"Ann"};
    dialog->users_page()->AddUser();
    choose(2, 0);
    minimized_box()->SetValue(true);
    login_fields()[0]->SetValue("someone");
    wxCommandEvent reset(wxEVT_BUTTON);
    for (wxButton* b : children<wxButton>(dialog))
        if (b->GetLabel() == "Reset") reset.SetId(b->GetId());
    dialog->GetEventHandler()->ProcessEvent(reset);
    EXPECT_EQ(users_list()->GetCount(), 0u);
    EXPECT_EQ(choices()[2]->GetStringSelection(), "Siren");
    EXPECT_FALSE(minimized_box()->GetValue());
    EXPECT_EQ(login_fields()[0]->GetValue(), kLogin);

    const int code = run(
        [&] {
            dialog->users_page()->AddUser();
            minimized_box()->SetValue(true);
        },
        wxID_CANCEL);
    EXPECT_EQ(code, wxID_CANCEL);
    EXPECT_EQ(users_list()->GetCount(), 0u);
    // The close box does the same and keeps the dialog for the next run.
    EXPECT_EQ(run([&] { dialog->Close(); }, wxID_CANCEL), wxID_CANCEL);
    for (const char* command : {"set property", "set users"})
        EXPECT_FALSE(contains(since_mark(), request(command))) << command;
}

TEST_F(SettingsDialog, UsersRemoveAndAddNeverReuseAnId) {
    open();
    prompts.texts = {"Ann", "Bob", "Cid"};
    prompts.answers = {wxNO, wxYES};
    SettingsUsersPage* page = dialog->users_page();
    page->AddUser();
    page->AddUser();
    page->RemoveUser();  // nothing selected: no question
    users_list()->SetSelection(1);
    page->RemoveUser();  // declined
    EXPECT_EQ(users_list()->GetCount(), 2u);
    page->RemoveUser();
    EXPECT_EQ(users_list()->GetCount(), 1u);
    dialog->SavePages();
    EXPECT_EQ(prompts.asked.size(), 4u);  // two names, two questions
    // Reopened: Bob (id 2) is gone from the server, yet Cid gets 3.
    dialog->LoadPages();
    page->AddUser();
    dialog->SavePages();
    const user_map users = stored_users();
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users.at(1).name(), "Ann");
    EXPECT_EQ(users.at(3).name(), "Cid");
}

TEST_F(SettingsDialog, RefusedUsersReloadTheListAndSaySo) {
    open(false);
    prompts.texts = {"Ann"};
    dialog->users_page()->AddUser();
    EXPECT_EQ(users_list()->GetCount(), 1u);
    dialog->users_page()->Save();
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[1].caption, "Error");
    EXPECT_EQ(users_list()->GetCount(), 0u);
    EXPECT_EQ(core->get_users().size(), 1u);
    EXPECT_EQ(stored_users().size(), 1u);
}

TEST_F(SettingsDialog, ImpostorCheckKeepsThePassword) {
    open();
    core->set_credential_check([] { return false; });
    login_fields()[1]->SetValue("stolen");
    login_fields()[2]->SetValue("stolen");
    dialog->SavePages();
    core->set_credential_check(nullptr);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].caption, "Error");
    EXPECT_FALSE(contains(since_mark(), set_request("user.password")));
    EXPECT_TRUE(logs_in(kPassword));
}

TEST_F(SettingsDialog, HelpButtonAndF1OpenProgramSettings) {
    open();
    RecordingHelp help;
    g_help_controller = &help;
    for (wxEventType type : {wxEVT_BUTTON, wxEVT_MENU}) {
        wxCommandEvent event(type, wxID_HELP);
        dialog->GetEventHandler()->ProcessEvent(event);
    }
    g_help_controller = nullptr;
    EXPECT_EQ(help.sections, (std::vector<std::string>{"Program settings", "Program settings"}));
}

}  // namespace
