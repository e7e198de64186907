// The prompter seam that every window test relies on, and the toolkit started by the GUI main.

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>

#include "client/ui/prompter.h"
#include "client/ui/translation.h"
#include "tests/client/scripted_prompter.h"

TEST(Prompter, QuestionsAndErrorsReachTheInstalledPrompter) {
    ScriptedPrompter script;
    script.answers = {wxYES, wxNO};
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "test");
    EXPECT_TRUE(AskYesNo("First?", frame, wxICON_QUESTION));
    EXPECT_FALSE(AskYesNo("Second?", frame, wxICON_QUESTION));
    ShowError("Broken", frame);
    ASSERT_EQ(script.asked.size(), 3u);
    EXPECT_EQ(script.asked[0].caption, "Question");
    EXPECT_EQ(script.asked[2].caption, "Error");
    EXPECT_TRUE(script.asked[2].style & wxICON_ERROR);
    frame->Destroy();
}

TEST(Translation, RejectedFormatFallsBackToEnglish) {
    // No catalog is loaded, so the English text is used; a malformed one must not throw.
    const wxString text = format_translated("%1% of %2%", [](boost::format& f) { f % 3 % 4; });
    EXPECT_EQ(text, "3 of 4");
}
