// The schedule page with its list and dialogs against the real server: the administrator's
// edits through the page's buttons and edit box, what the read-only page refuses, and a
// screenshot of the page.

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "client/editors/sched_grid.h"
#include "client/editors/schedule_events.h"
#include "client/editors/schedule_page.h"
#include "client/editors/time_interval_input.h"
#include "common/protocol.h"
#include "editor_server.h"
#include "gui_helpers.h"
#include "tests/client/scripted_prompter.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;

class SchedulePageTest : public EditorServer {
  protected:
    SchedulePageTest() {
        g_core_client = &*core;
        frame = new wxFrame(nullptr, wxID_ANY, "Schedule", wxPoint(20, 20), wxSize(620, 460));
        page = new SchedulePage(frame, frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(page, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
    }
    ~SchedulePageTest() override {
        frame->Destroy();
        RunQueued();
        g_core_client = nullptr;
    }

    wxTextCtrl* Field(int index) {
        int seen = 0;
        return static_cast<wxTextCtrl*>(FindDescendant(
            page, [&](wxWindow* w) { return dynamic_cast<wxTextCtrl*>(w) && seen++ == index; }));
    }
    wxString Label() {
        return FindDescendant(page, [](wxWindow* w) { return dynamic_cast<wxStaticText*>(w); })
            ->GetLabel();
    }
    // The day's intervals as the server holds them now.
    interval_list ServerDay(int day) {
        CoreClient& other = other_client();
        other.get_rule(fixed_rule::of_day(day), true);
        return other.find_rule(fixed_rule::of_day(day))->intervals;
    }
    // Answers the interval dialog with two texts and OK once its modal loop runs.
    void AnswerDialog(TimeIntervalInput* dialog, const char* begin, const char* end) {
        WhenModal(dialog, [=] {
            dialog->BeginText()->SetValue(begin);
            dialog->EndText()->SetValue(end);
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            dialog->ProcessWindowEvent(ok);
            if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
        });
    }

    wxFrame* frame;
    SchedulePage* page;
    ScriptedPrompter prompter;
};

const wxDateTime kWednesday(16, wxDateTime::Dec, 2026);

TEST_F(SchedulePageTest, AdministratorEditsTheDay) {
    log_in();
    page->SetDate(kWednesday);
    EXPECT_EQ(Label(), "Wednesday:");
    page->SetEditable(true);
    RunQueued();
    SchedGrid* grid = page->Grid();
    ASSERT_EQ(grid->GetItemCount(), 1);
    EXPECT_EQ(Field(1)->GetValue(), "00:00");
    EXPECT_EQ(Field(2)->GetValue(), "24:00");

    // Forbid 12:00 to 13:00.
    AnswerDialog(grid->ForbiddenDialog(), "12:00", "13:00");
    Click(FindButton(page, "Add forbidden interval"));
    RunQueued();
    EXPECT_EQ(grid->GetItemCount(), 2);
    EXPECT_EQ(ServerDay(2), (interval_list{time_interval(hours(48), hours(60), "", 0),
                                           time_interval(hours(61), hours(72), "", 0)}));

    // Select the afternoon, change comment and begin, save.
    grid->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    RunQueued();
    EXPECT_EQ(Field(1)->GetValue(), "13:00");
    Field(0)->SetValue("evening");
    Field(1)->SetValue("14:00");
    Click(FindButton(page, "Save"));
    RunQueued();
    EXPECT_EQ(ServerDay(2), (interval_list{time_interval(hours(48), hours(60), "", 0),
                                           time_interval(hours(62), hours(72), "evening", 0)}));
    sent();

    // A begin that is no time, or not before the end: nothing is sent, the texts stay.
    Field(1)->SetValue("25:00");
    Click(FindButton(page, "Save"));
    Field(1)->SetValue("10:00");
    Field(2)->SetValue("10:00");
    Click(FindButton(page, "Save"));
    RunQueued();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(Field(2)->GetValue(), "10:00");

    // An allowed interval touching the morning asks; No changes nothing.
    prompter.answers = {wxNO};
    AnswerDialog(grid->AllowedDialog(), "11:00", "12:30");
    Click(FindButton(page, "Add allowed interval"));
    RunQueued();
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_EQ(prompter.asked[0].text, "This time interval overlap some other. Combine them?");
    EXPECT_TRUE(sent().empty());
    SaveScreen("schedule_page.png");

    // Reset asks with the weekday's name.
    prompter.answers = {wxYES};
    Click(FindButton(page, "Resets schedule"));
    RunQueued();
    ASSERT_EQ(prompter.asked.size(), 2u);
    EXPECT_EQ(prompter.asked[1].text, "Are you sure you wish to reset schedule for Wednesday?");
    EXPECT_EQ(ServerDay(2), (interval_list{time_interval(hours(48), hours(72), "Full day", 0)}));
}

// The edit box shows an interval only while it is in the list and selected: a day with no
// interval left, or no row selected, shows the hint in place of the fields, Remove and Save,
// and a Save that reaches the page all the same brings nothing back.
TEST_F(SchedulePageTest, EditBoxShowsOnlyTheSelectedInterval) {
    log_in();
    page->SetDate(kWednesday);
    page->SetEditable(true);
    RunQueued();
    SchedGrid* grid = page->Grid();
    ASSERT_EQ(grid->GetItemCount(), 1);
    wxWindow* save = FindButton(page, "Save");
    wxWindow* remove = FindButton(page, "Remove");
    wxWindow* hint = FindDescendant(page, [](wxWindow* w) {
        return dynamic_cast<wxStaticText*>(w) &&
               w->GetLabel() == "Select an interval in the list to change or remove it.";
    });
    ASSERT_NE(save, nullptr);
    ASSERT_NE(remove, nullptr);
    ASSERT_NE(hint, nullptr);
    const auto shows_interval = [&] {
        bool fields = true;
        for (wxWindow* w : {save, remove, static_cast<wxWindow*>(Field(0)),
                            static_cast<wxWindow*>(Field(1)), static_cast<wxWindow*>(Field(2))})
            fields = fields && w->IsShownOnScreen();
        EXPECT_NE(fields, hint->IsShownOnScreen());
        return fields;
    };
    EXPECT_TRUE(shows_interval());
    const int box_height =
        FindDescendant(page, [](wxWindow* w) { return dynamic_cast<wxStaticBox*>(w); })
            ->GetSize()
            .y;

    // The whole day forbidden: no rows, and the box no longer shows 00:00 to 24:00.
    AnswerDialog(grid->ForbiddenDialog(), "00:00", "24:00");
    Click(FindButton(page, "Add forbidden interval"));
    RunQueued();
    EXPECT_EQ(grid->GetItemCount(), 0);
    EXPECT_TRUE(ServerDay(2).empty());
    EXPECT_FALSE(shows_interval());
    EXPECT_EQ(Field(1)->GetValue(), "");
    EXPECT_EQ(Field(2)->GetValue(), "");
    EXPECT_EQ(FindDescendant(page, [](wxWindow* w) { return dynamic_cast<wxStaticBox*>(w); })
                  ->GetSize()
                  .y,
              box_height);
    SaveScreen("schedule_page_empty.png");
    sent();
    Click(save);
    Click(remove);
    RunQueued();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(ServerDay(2).empty());

    // A new interval is selected and shown.
    AnswerDialog(grid->AllowedDialog(), "08:00", "20:00");
    Click(FindButton(page, "Add allowed interval"));
    RunQueued();
    ASSERT_EQ(grid->GetItemCount(), 1);
    EXPECT_TRUE(shows_interval());
    EXPECT_EQ(Field(1)->GetValue(), "08:00");

    // A row deselected leaves nothing to save; selected again, it is shown again.
    grid->SetItemState(0, 0, wxLIST_STATE_SELECTED);
    RunQueued();
    EXPECT_FALSE(shows_interval());
    sent();
    Click(save);
    RunQueued();
    EXPECT_TRUE(sent().empty());
    grid->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    RunQueued();
    EXPECT_TRUE(shows_interval());
    EXPECT_EQ(Field(2)->GetValue(), "20:00");

    // Logged out and in again on an empty day, the box shows no fields, at once and after the
    // list has reloaded.
    AnswerDialog(grid->ForbiddenDialog(), "00:00", "24:00");
    Click(FindButton(page, "Add forbidden interval"));
    RunQueued();
    EXPECT_EQ(grid->GetItemCount(), 0);
    page->SetEditable(false);
    RunQueued();
    page->SetEditable(true);
    EXPECT_FALSE(shows_interval());
    RunQueued();
    EXPECT_FALSE(shows_interval());
}

TEST_F(SchedulePageTest, ReadOnlyPageHidesTheBoxAndRefusesEdits) {
    page->SetDate(kWednesday);
    page->SetEditable(false);
    RunQueued();
    wxWindow* box = FindDescendant(page, [](wxWindow* w) { return dynamic_cast<wxStaticBox*>(w); });
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->IsShown());
    EXPECT_FALSE(FindButton(page, "Add allowed interval")->IsEnabled());
    EXPECT_FALSE(FindButton(page, "Resets schedule")->IsEnabled());
    // Even a request that reaches the list is refused.
    sent();
    page->Grid()->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_RESET_SCHEDULE));
    page->Grid()->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_REMOVE_INTERVAL));
    RunQueued();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(prompter.asked.empty());
    EXPECT_EQ(page->Grid()->GetItemCount(), 1);

    page->SetEditable(true);
    EXPECT_TRUE(box->IsShown());
    EXPECT_TRUE(FindButton(page, "Add allowed interval")->IsEnabled());
}

}  // namespace
