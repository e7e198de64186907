// The main window's layout against the real server: every label of the window and of its dialogs
// is whole in its own font, and the window fits a 1024 x 768 screen whatever the user names.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>

#include "client/editors/time_wizard.h"
#include "client/proxy/add_game.h"
#include "client/shell/login_dlg.h"
#include "client/shell/my_frame.h"
#include "client/ui/text_conv.h"
#include "shell_session.h"

namespace {

// The width and height that a text needs in the window's own font, line by line.
wxSize TextNeed(wxWindow* window, const wxString& text) {
    wxSize need;
    for (const wxString& line : wxSplit(text, '\n', '\0')) {
        const wxSize extent = window->GetTextExtent(line.empty() ? wxString(" ") : line);
        need.x = std::max(need.x, extent.x);
        need.y += extent.y;
    }
    return need;
}

// Walks the windows below `root` (dialogs and frames left out; each page of a notebook shown in
// turn) and records every static text on the screen that is narrower than its text.
struct LabelWalk {
    void Below(wxWindow* root) {
        for (wxWindow* child : root->GetChildren()) {
            if (child->IsTopLevel()) continue;
            if (auto* book = dynamic_cast<wxBookCtrlBase*>(child)) {
                for (size_t page = 0; page < book->GetPageCount(); ++page) {
                    book->SetSelection(page);
                    Pump();
                    Below(book->GetPage(page));
                }
                continue;
            }
            if (auto* text = dynamic_cast<wxStaticText*>(child); text && text->IsShownOnScreen()) {
                ++checked;
                const wxSize need = TextNeed(text, text->GetLabelText());
                if (text->GetSize().x < need.x)
                    cut.push_back(bytes_from_wx(text->GetLabelText()) + " in " +
                                  bytes_from_wx(wxGetTopLevelParent(text)->GetLabel()) + ": " +
                                  std::to_string(text->GetSize().x) + " < " +
                                  std::to_string(need.x));
            }
            Below(child);
        }
    }
    int checked = 0;
    std::vector<std::string> cut;
};

// Every dialog that the window made, at any depth.
void DialogsBelow(wxWindow* root, std::vector<wxDialog*>& found) {
    for (wxWindow* child : root->GetChildren()) {
        if (auto* dialog = dynamic_cast<wxDialog*>(child)) found.push_back(dialog);
        DialogsBelow(child, found);
    }
}

TEST(FrameLayout, EveryLabelOfTheWindowAndItsDialogsIsWholeInItsOwnFont) {
    ShellSession session;
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    // A game, so that the games page shows its fields; the schedule shows the whole day.
    const std::string game = session.server.installation().dir() + "/patience";
    std::ofstream(game) << "#!/bin/sh\n";
    ASSERT_EQ(add_game_by_path(*session.client, game, "patience", game_dirs{}).result,
              add_game_result::added);
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    Pump();
    f->SetLoggedIn(true);
    Pump();

    LabelWalk walk;
    walk.Below(f);
    const int in_window = walk.checked;
    // The day label, the edit boxes' labels, the games and history headers, the statistics.
    EXPECT_GE(in_window, 25);

    std::vector<wxDialog*> dialogs;
    DialogsBelow(f, dialogs);
    auto* first_run = new LoginDlg(f, true);
    dialogs.push_back(first_run);
    // Limits, settings, login, log, About, two interval inputs and the first-run login.
    EXPECT_GE(dialogs.size(), 8u);
    for (wxDialog* dialog : dialogs) {
        dialog->Show();
        Pump();
        walk.Below(dialog);
        dialog->Hide();
    }
    first_run->Destroy();
    EXPECT_GE(walk.checked, in_window + 30);
    EXPECT_TRUE(walk.cut.empty()) << ::testing::PrintToString(walk.cut);
}

TEST(FrameLayout, FitsASmallScreenWhateverTheUserNames) {
    ShellSession session;
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    std::string long_name;
    while (long_name.size() < 200) long_name += "Maximiliane Wolkenstein ";
    long_name.resize(200);
    ASSERT_TRUE(session.client->set_users(
        {{0, user_entry("")}, {3, user_entry(long_name)}, {7, user_entry("Ann")}}));
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    f->SetLoggedIn(true);
    Pump();

    // On a 1024 x 768 screen room stays for a desktop's panel and the window's decorations.
    const wxSize most(990, 670);
    for (const wxSize& size : {f->GetMinSize(), f->GetBestSize(), f->GetSize()}) {
        EXPECT_LE(size.x, most.x) << size.x << " x " << size.y;
        EXPECT_LE(size.y, most.y) << size.x << " x " << size.y;
    }

    // The long name is listed whole but shown shortened, and choosing it chooses its user.
    wxChoice* choice = f->GetUserChoice();
    const std::vector<int32_t>& ids = f->GetUserIds();
    ASSERT_EQ(ids, (std::vector<int32_t>{0, 3, 7}));
    EXPECT_EQ(choice->GetString(1), wx_from_bytes(long_name));
    EXPECT_LT(choice->GetSize().x, choice->GetTextExtent(choice->GetString(1)).x);
    choice->SetSelection(1);
    wxCommandEvent chosen(wxEVT_CHOICE, choice->GetId());
    chosen.SetEventObject(choice);
    chosen.SetInt(1);
    choice->ProcessWindowEvent(chosen);
    EXPECT_EQ(f->GetLimitsDialog()->SelectedUser(), 3);
    EXPECT_EQ(choice->GetToolTipText(), wx_from_bytes(long_name));
    // A short name needs no tooltip.
    choice->SetSelection(2);
    EXPECT_EQ(choice->GetToolTipText(), "");
}

// A user added while the window is open widens the choice up to its bound, as it is at start.
TEST(FrameLayout, UserChoiceWidensForAUserAddedMeanwhile) {
    ShellSession session;
    ASSERT_TRUE(session.client->auth(kLogin, kPassword));
    FrameUnderTest t;
    MyFrame* f = t.frame;
    f->Show();
    f->SetLoggedIn(true);
    Pump();
    wxChoice* choice = f->GetUserChoice();
    const int before = choice->GetSize().x;
    ASSERT_TRUE(session.client->set_users({{0, user_entry("")}, {3, user_entry("Child-account")}}));
    f->RefreshUsers();
    Pump();
    EXPECT_GT(choice->GetSize().x, before);
    EXPECT_EQ(choice->GetSize().x, choice->GetBestSize().x);
}

}  // namespace
