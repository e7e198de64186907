// The time validators on real controls, and the interval dialog that uses them.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/slider.h>
#include <wx/textctrl.h>

#include "client/editors/time_interval_input.h"
#include "client/editors/time_validators.h"
#include "gui_helpers.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

class Validators : public ::testing::Test {
  protected:
    Validators() : frame(new wxFrame(nullptr, wxID_ANY, "validators")) {}
    ~Validators() override { frame->Destroy(); }
    wxFrame* frame;
};

TEST_F(Validators, TextShowsAndTakesHoursAndMinutes) {
    time_duration value;
    auto* text = new wxTextCtrl(frame, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0,
                                TimeValidator_text(&value, false));
    wxValidator* v = text->GetValidator();
    for (const auto& [shown, expected] :
         {std::pair{time_duration(), "00:00"}, std::pair{time_duration(hours(24 * 7)), "168:00"},
          std::pair{minutes(90) + seconds(30), "01:30"}}) {
        value = shown;
        ASSERT_TRUE(v->TransferToWindow());
        EXPECT_EQ(text->GetValue(), expected);
    }

    struct Case {
        bool week;
        const char* text;
        bool passes;
    };
    for (const Case& c :
         {Case{false, "24:00", true}, Case{false, "24:01", false}, Case{true, "168:00", true},
          Case{true, "168:01", false}, Case{false, "", false}, Case{false, "8:05", true}}) {
        SCOPED_TRACE(c.text);
        time_duration bound = minutes(7);
        auto* field = new wxTextCtrl(frame, wxID_ANY, c.text, wxDefaultPosition, wxDefaultSize, 0,
                                     TimeValidator_text(&bound, c.week));
        EXPECT_EQ(field->GetValidator()->Validate(frame), c.passes);
        EXPECT_EQ(bound, minutes(7)) << "validation never changes the value";
        EXPECT_EQ(field->GetValidator()->TransferFromWindow(), c.passes);
        if (!c.passes) {
            EXPECT_EQ(bound, minutes(7)) << "a failed transfer keeps the value";
        }
        EXPECT_EQ(field->GetValue(), c.text);
    }
}

TEST_F(Validators, SliderCountsWholeMinutesWithinItsRange) {
    time_duration value = minutes(90) + seconds(30);
    auto* slider = new wxSlider(frame, wxID_ANY, 0, 0, 1440, wxDefaultPosition, wxDefaultSize,
                                wxSL_HORIZONTAL, TimeValidator_slider(&value));
    wxValidator* v = slider->GetValidator();
    ASSERT_TRUE(v->TransferToWindow());
    EXPECT_EQ(slider->GetValue(), 90);
    ASSERT_TRUE(v->TransferFromWindow());
    EXPECT_EQ(value, minutes(90));

    // Values from the server beyond the range put the slider at its end and stay as they are.
    value = hours(30);
    v->TransferToWindow();
    EXPECT_EQ(slider->GetValue(), 1440);
    value = -hours(5);
    v->TransferToWindow();
    EXPECT_EQ(slider->GetValue(), 0);
    EXPECT_EQ(value, -hours(5));
}

// Once the dialog's modal loop runs: checks the texts shown, types the two texts and presses OK;
// a dialog left open by a refused field is then ended as Cancel would.
void AnswerLater(TimeIntervalInput* dialog, const char* shown_begin, const char* shown_end,
                 const char* begin, const char* end) {
    WhenModal(dialog, [=] {
        EXPECT_EQ(dialog->BeginText()->GetValue(), shown_begin);
        EXPECT_EQ(dialog->EndText()->GetValue(), shown_end);
        dialog->BeginText()->SetValue(begin);
        dialog->EndText()->SetValue(end);
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        dialog->ProcessWindowEvent(ok);
        if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
    });
}

TEST_F(Validators, IntervalDialogKeepsTheLastAcceptedEntry) {
    auto* dialog = new TimeIntervalInput(frame, "Input of time interval", "When?");
    AnswerLater(dialog, "00:00", "00:00", "8:00", "9:30");
    EXPECT_EQ(dialog->ShowModal(), wxID_OK);
    EXPECT_EQ(dialog->m_begin, hours(8));
    EXPECT_EQ(dialog->m_end, hours(9) + minutes(30));

    // 25:00 keeps the dialog open; the values stay those of the last OK.
    AnswerLater(dialog, "08:00", "09:30", "8:00", "25:00");
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    EXPECT_EQ(dialog->m_end, hours(9) + minutes(30));

    // A begin after the end is returned as typed; 24:00 is a valid end.
    AnswerLater(dialog, "08:00", "09:30", "10:00", "24:00");
    EXPECT_EQ(dialog->ShowModal(), wxID_OK);
    EXPECT_EQ(dialog->m_begin, hours(10));
    EXPECT_EQ(dialog->m_end, hours(24));
}

}  // namespace
