// The limits dialog against the real server: the selected user's limits shown and saved, the
// user choice kept in step with the limits shown, the linked sliders and fields, the totals,
// and the administrator state.

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "client/editors/time_wizard.h"
#include "common/protocol.h"
#include "editor_server.h"
#include "gui_helpers.h"
#include "tests/client/scripted_prompter.h"

namespace {

constexpr int kMonday = 0;
constexpr int kWeek = 7;

class TimeWizardTest : public EditorServer {
  protected:
    TimeWizardTest() {
        g_core_client = &*core;
        frame = new wxFrame(nullptr, wxID_ANY, "Main", wxPoint(0, 0), wxSize(300, 200));
    }
    ~TimeWizardTest() override {
        if (wizard) wizard->Destroy();
        frame->Destroy();
        RunQueued();
        g_core_client = nullptr;
    }

    // Users 1 "kid" and 2 "teen"; Monday lists 3599 s for the kid and 2 hours for the teen.
    void MakeUsers() {
        ASSERT_TRUE(core->set_users(
            {{0, user_entry("")}, {1, user_entry("kid")}, {2, user_entry("teen")}}));
        rule monday = *core->find_rule(fixed_rule::monday);
        monday.limits[1] = 3599;
        monday.limits[2] = 7200;
        ASSERT_TRUE(core->set_rule(fixed_rule::monday, monday));
    }
    int32_t ServerLimit(int32_t rule_id, int32_t user) {
        CoreClient& other = other_client();
        other.get_rule(rule_id, true);
        const auto& limits = other.find_rule(rule_id)->limits;
        const auto entry = limits.find(user);
        return entry == limits.end() ? -1 : entry->second;
    }
    void Type(int slot, const char* text) { wizard->Text(slot)->SetValue(text); }

    wxFrame* frame;
    TimeWizard* wizard = nullptr;
    ScriptedPrompter prompter;
};

TEST_F(TimeWizardTest, ShowsAndSavesTheSelectedUsersLimits) {
    log_in();
    MakeUsers();
    wizard = new TimeWizard(frame, false);
    wizard->FillUsers();
    ASSERT_EQ(wizard->UserChoice()->GetCount(), 3u);
    EXPECT_EQ(wizard->UserChoice()->GetString(0), "Default");
    EXPECT_EQ(wizard->UserChoice()->GetString(1), "kid");

    wizard->SelectUser(1);
    EXPECT_EQ(wizard->Text(kMonday)->GetValue(), "00:59");
    EXPECT_EQ(wizard->Slider(kMonday)->GetValue(), 59);

    // Changing the selected user from the main window shows that user's limits at once, so a
    // save stores each user's own values.
    wizard->SelectUser(2);
    EXPECT_EQ(wizard->Text(kMonday)->GetValue(), "02:00");
    wizard->Show(true);
    Click(FindButton(wizard, "Save"));
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 2), 7200);
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 1), 3599);

    // An unknown user leaves the first entry selected, and its limits shown.
    wizard->SelectUser(9);
    EXPECT_EQ(wizard->SelectedUser(), 0);
    EXPECT_EQ(wizard->Model()->user(), 0);

    // Only a limit that the dialog changed is sent, cut to whole minutes.
    wizard->SelectUser(1);
    Click(FindButton(wizard, "Save"));
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 1), 3599) << "00:59 as read: not sent";
    Type(kMonday, "0:58");
    Click(FindButton(wizard, "Save"));
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 1), 3480);
    EXPECT_TRUE(prompter.asked.empty());
}

TEST_F(TimeWizardTest, FieldsSlidersAndTotals) {
    log_in();
    wizard = new TimeWizard(frame, false);
    wizard->FillUsers();
    wizard->Show(true);

    // A day accepts 24:00 and refuses 24:01; the week 168:00 and not 168:01.
    Type(kMonday, "24:00");
    EXPECT_EQ(wizard->Slider(kMonday)->GetValue(), 1440);
    Type(kMonday, "24:01");
    EXPECT_EQ(wizard->Slider(kMonday)->GetValue(), 1440);
    Type(kWeek, "168:00");
    EXPECT_EQ(wizard->Slider(kWeek)->GetValue(), 10080);
    EXPECT_EQ(wizard->AverageLabel()->GetLabel(), "24 hours 00 minutes");
    Type(kWeek, "168:01");
    EXPECT_EQ(wizard->Slider(kWeek)->GetValue(), 10080);
    Type(kWeek, "1:00");
    EXPECT_EQ(wizard->AverageLabel()->GetLabel(), "00 hours 08 minutes");

    for (int day = 0; day < 7; ++day) Type(day, "1:00");
    EXPECT_EQ(wizard->TotalLabel()->GetLabel(), "007 hours 00 minutes");

    // A slider moved rewrites every field from its slider, the half-typed one included.
    Type(3, "5:");
    wizard->Slider(2)->SetValue(90);
    wxScrollEvent scroll(wxEVT_SCROLL_THUMBTRACK, wizard->Slider(2)->GetId(), 90);
    scroll.SetEventObject(wizard->Slider(2));
    wizard->Slider(2)->ProcessWindowEvent(scroll);
    EXPECT_EQ(wizard->Text(2)->GetValue(), "01:30");
    EXPECT_EQ(wizard->Text(3)->GetValue(), "01:00");
    EXPECT_EQ(wizard->TotalLabel()->GetLabel(), "007 hours 30 minutes");
    SaveScreen("time_wizard.png");

    // Reset drops what was not saved.
    Click(FindButton(wizard, "Reset"));
    EXPECT_EQ(wizard->Text(2)->GetValue(), "24:00");
}

TEST_F(TimeWizardTest, FollowsTheLoginAndSaysWhenASaveIsRefused) {
    log_in();
    wizard = new TimeWizard(frame, true);
    wizard->FillUsers();
    wizard->Show(true);
    wizard->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(wizard->Slider(kMonday)->IsEnabled());
    EXPECT_TRUE(FindButton(wizard, "Save")->IsEnabled());

    ASSERT_TRUE(core->logout());
    wizard->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_FALSE(wizard->Slider(kMonday)->IsEnabled());
    EXPECT_FALSE(wizard->Text(kWeek)->IsEnabled());
    EXPECT_FALSE(FindButton(wizard, "Save")->IsEnabled());

    // Nothing changed: nothing to send, nothing to say.
    Click(FindButton(wizard, "Save"));
    EXPECT_TRUE(prompter.asked.empty());
    // A change that still reaches the server is refused, and says why.
    Type(kMonday, "2:00");
    Click(FindButton(wizard, "Save"));
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].caption, "Error");
    EXPECT_EQ(prompter.asked[0].text,
              "The server did not save these limits: Monday. The dialog shows the values the "
              "server holds.\nThe administrator is not logged in: log in and try again.");
}

TEST_F(TimeWizardTest, SaveWithAFieldThatIsNotATimeStoresNothingAndSaysWhich) {
    log_in();
    MakeUsers();
    wizard = new TimeWizard(frame, false);
    wizard->SelectUser(2);
    wizard->Show(true);
    Type(kMonday, "3:00");
    Type(2, "2h");  // Wednesday
    sent();
    Click(FindButton(wizard, "Save"));
    EXPECT_TRUE(sent().empty()) << "nothing stored";
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].caption, "Error");
    EXPECT_EQ(prompter.asked[0].text,
              "The limits were not saved:\nWednesday: \"2h\" is not a time from 00:00 to 24:00");
    // The typed texts stay to be mended; the server keeps its values.
    EXPECT_EQ(wizard->Text(2)->GetValue(), "2h");
    EXPECT_EQ(wizard->Text(kMonday)->GetValue(), "3:00");
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 2), 7200);

    Type(2, "2:30");
    Click(FindButton(wizard, "Save"));
    EXPECT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(ServerLimit(fixed_rule::monday, 2), 3 * 3600);
    EXPECT_EQ(ServerLimit(fixed_rule::of_day(2), 2), 2 * 3600 + 30 * 60);
    EXPECT_EQ(wizard->Text(2)->GetValue(), "02:30");
}

}  // namespace
