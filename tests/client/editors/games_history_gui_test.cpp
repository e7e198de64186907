// The games page against the real server and the history page against a scripted one, driven
// through their buttons and choices with the prompter answering every box and file dialog.
// Each test saves a picture of its page in the build folder (when ImageMagick is there).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/editors/games_grid.h"
#include "client/editors/games_model.h"
#include "client/editors/games_page.h"
#include "client/editors/history_grid.h"
#include "client/editors/history_page.h"
#include "client/proxy/core_client.h"
#include "client/ui/prompter.h"
#include "common/record_io.h"
#include "fake_server.h"
#include "temp_dir.h"
#include "tests/client/scripted_prompter.h"

namespace {

namespace greg = boost::gregorian;
namespace pt = boost::posix_time;

// Runs the queued events (the pages and lists talk through them) until none is left.
void Settle() {
    for (int i = 0; i < 20 && wxTheApp->HasPendingEvents(); ++i) wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessPendingEvents();
}

void Click(wxWindow* page, int id) {
    wxCommandEvent click(wxEVT_BUTTON, id);
    click.SetEventObject(page);
    page->ProcessWindowEvent(click);
    Settle();
}

// Shows the page in a frame for a moment and saves the screen as build/<name>.png.
void Picture(wxFrame* frame, const char* name) {
    frame->Show();
    frame->Raise();
    for (int i = 0; i < 30; ++i) {
        wxTheApp->Yield(true);
        wxMilliSleep(10);
    }
    if (std::system("command -v import >/dev/null 2>&1") != 0) return;
    const std::string out = std::string(PLADORN_BUILD_DIR) + "/" + name + ".png";
    std::system(("import -window root '" + out + "' 2>/dev/null").c_str());
}

wxTextCtrl* Field(wxWindow* page, const char* name) {
    return dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(name, page));
}

// The games page in a frame, with the client's proxy on a scripted server installed as the
// client's one proxy.
class GamesPageTest : public ::testing::Test {
  protected:
    void Start(std::vector<Step> script) {
        session.emplace(std::move(script));
        g_core_client = &session->start();
        frame = new wxFrame(nullptr, wxID_ANY, "Games", wxDefaultPosition, wxSize(700, 420));
        page = new GamesPage(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(page, 1, wxEXPAND);
        frame->SetSizer(sizer);
        page->SetEditable(false);
        Settle();
    }
    // Closes the page and returns the script's differences.
    std::string Finish() {
        frame->Destroy();
        Settle();
        g_core_client = nullptr;
        session->client.reset();
        return session->finish();
    }
    ~GamesPageTest() override { g_core_client = nullptr; }

    std::string Executable(const std::string& name) {
        const std::string path = dir.write(name, "#!/bin/sh\nsleep 1\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }

    TempDir dir;
    ScriptedPrompter prompts;
    std::optional<ScriptedSession> session;
    wxFrame* frame = nullptr;
    GamesPage* page = nullptr;
};

TEST_F(GamesPageTest, AddSaveRemoveAndTheRefusals) {
    enum { BROWSE = 0, ADD = 1, REMOVE = 2, SAVE = 3 };
    const std::string sol = Executable("sol.sh");
    const std::string other = Executable("solitaire");

    // What an addition of sol.sh sends: its own rule, then the program.
    const rule own = added_game_rule();
    program sent;
    sent.name = "sol";
    sent.add_path(sol);
    sent.rule_id = 30;
    program stored = sent;
    stored.size = 20;
    stored.checksum = 7;
    const program edited = edited_program(stored, "Solitaire", other);
    // The server takes the new file's size and checksum itself; the cache holds what it stored.
    program stored_edit = edited;
    stored_edit.size = 33;
    stored_edit.checksum = 9;

    std::vector<Step> script = reload_steps(0, 0, 0, 0);
    script.push_back(ok(request("add rule") + rule_bytes(own), i32(30)));
    script.push_back(ok(request_ids("get rule", {30}), rule_bytes(own)));
    script.push_back(ok(request_ids("add locker to group", {0, 30})));
    script.push_back(ok(request_ids("add subrule", {30}) + bytes([](mstream& s) {
                            write_subrule_link(s, subrule_link{16, 1});
                        })));
    script.push_back(ok(request("add prog") + program_bytes(sent), i32(16)));
    script.push_back(ok(request_ids("get prog", {16}), program_bytes(stored)));
    script.push_back(refuse(request_ids("set prog", {16}) + program_bytes(edited), 1));
    script.push_back(ok(request_ids("set prog", {16}) + program_bytes(edited)));
    script.push_back(ok(request_ids("get prog", {16}), program_bytes(stored_edit)));
    script.push_back(ok(request_ids("del prog", {16})));
    script.push_back(ok(request_ids("del rule", {30})));
    Start(script);

    wxTextCtrl* name = Field(page, "gameName");
    wxTextCtrl* path = Field(page, "gamePath");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(path, nullptr);

    // Without the login nothing is asked and nothing changes.
    prompts.files = {sol};
    Click(page, ADD);
    EXPECT_TRUE(prompts.asked.empty());
    prompts.files.clear();
    Picture(frame, "games_page_readonly");

    page->SetEditable(true);
    Settle();
    // An empty list: the box with the Add button only.
    EXPECT_FALSE(name->IsShown());
    EXPECT_TRUE(wxWindow::FindWindowById(ADD, page)->IsShown());
    EXPECT_FALSE(wxWindow::FindWindowById(SAVE, page)->IsShown());
    Picture(frame, "games_page_empty");

    // Our own programs and files that are not programs are refused before the server hears.
    const struct {
        std::string file;
        const char* message;
    } refused[] = {
        {Executable("PDSERVER.EXE"), "You can't control pladorn programs"},
        {Executable("pdserver-kestrin"), "You can't control pladorn programs"},
        {dir.write("notes.txt", "text"),
         "Please choose a program: a regular file that may be executed"},
    };
    for (const auto& r : refused) {
        prompts.asked.clear();
        prompts.files = {r.file};
        Click(page, ADD);
        ASSERT_EQ(prompts.asked.size(), 2u) << r.file;
        EXPECT_EQ(prompts.asked[1].text, r.message);
        EXPECT_EQ(page->GetGrid()->GetItemCount(), 0);
    }
    // Cancel changes nothing and says nothing.
    prompts.asked.clear();
    Click(page, ADD);
    EXPECT_EQ(prompts.asked.size(), 1u);

    prompts.files = {sol};
    Click(page, ADD);
    ASSERT_EQ(page->GetGrid()->GetItemCount(), 1);
    EXPECT_EQ(name->GetValue(), "sol");
    EXPECT_EQ(path->GetValue(), sol);
    EXPECT_TRUE(name->IsShown());
    EXPECT_TRUE(wxWindow::FindWindowById(SAVE, page)->IsShown());

    // The same file again: already added, with the warning icon, and nothing sent.
    prompts.asked.clear();
    prompts.files = {sol};
    Click(page, ADD);
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[1].text, "You already added this program");
    EXPECT_TRUE(prompts.asked[1].style & wxICON_EXCLAMATION);
    EXPECT_EQ(page->GetGrid()->GetItemCount(), 1);

    // Browse refuses our programs and keeps the field; a typed path of ours is not saved.
    prompts.asked.clear();
    prompts.files = {Executable("Pladorn.exe")};
    Click(page, BROWSE);
    EXPECT_EQ(path->GetValue(), sol);
    path->SetValue("/usr/sbin/pdserver-kestrin");
    Click(page, SAVE);
    EXPECT_EQ(prompts.asked.back().text, "You can't control pladorn programs");

    // A save the server refuses is reported with its cause, and the fields show the program
    // as it stands.
    name->SetValue("Solitaire");
    path->SetValue(other);
    Click(page, SAVE);
    EXPECT_EQ(prompts.asked.back().text,
              "The server did not save this program.\nThe administrator is not logged in: log in "
              "and try again.");
    EXPECT_EQ(name->GetValue(), "sol");

    // Browse then Save: the typed name stays, the program keeps exactly the one path.
    prompts.files = {other};
    name->SetValue("Solitaire");
    Click(page, BROWSE);
    EXPECT_EQ(name->GetValue(), "Solitaire");
    EXPECT_EQ(path->GetValue(), other);
    Click(page, SAVE);
    ASSERT_NE(g_core_client->find_prog(16), nullptr);
    EXPECT_EQ(*g_core_client->find_prog(16), stored_edit);
    EXPECT_EQ(page->GetGrid()->GetItemText(0, 0), "Solitaire");
    Picture(frame, "games_page");

    // Remove asks about the listed name, whatever the field holds.
    name->SetValue("typed");
    prompts.asked.clear();
    prompts.answers = {wxNO};
    Click(page, REMOVE);
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].text,
              "Are you sure you wish to remove \"Solitaire\" from games list?");
    EXPECT_EQ(page->GetGrid()->GetItemCount(), 1);
    prompts.answers = {wxYES};
    Click(page, REMOVE);
    EXPECT_EQ(page->GetGrid()->GetItemCount(), 0);
    EXPECT_FALSE(name->IsShown());
    EXPECT_EQ(Finish(), "");
}

TEST(GamesGrid, EveryAddResultHasItsOwnText) {
    EXPECT_FALSE(NoticeOfAddition({add_game_result::added}));
    const add_game_result failures[] = {add_game_result::file_missing,
                                        add_game_result::already_added,
                                        add_game_result::server_error};
    std::set<std::string> texts;
    for (add_game_result r : failures) {
        const std::optional<AddGameNotice> notice = NoticeOfAddition({r});
        ASSERT_TRUE(notice);
        texts.insert(notice->text.utf8_string());
    }
    EXPECT_EQ(texts.size(), 3u);
    EXPECT_EQ(NoticeOfAddition({add_game_result::already_added})->icon, wxICON_EXCLAMATION);
}

// A Save that gets no answer shows no box of its own: the client ends with the one message
// about the lost connection, which tells that the program may or may not have been saved.
TEST_F(GamesPageTest, ASaveWithoutAnAnswerWaitsForTheLostConnectionsMessage) {
    enum { SAVE = 3 };
    program stored;
    stored.name = "sol";
    stored.add_path("/games/sol");
    stored.rule_id = 30;
    const program edited = edited_program(stored, "Solitaire", "/games/sol");
    program_map all{{16, stored}};
    std::vector<Step> script = reload_steps(1, 0, 0, 0);
    script.push_back(
        ok(request("get all progs"), bytes([&](mstream& s) { write_program_map(s, all); })));
    Step unanswered{request_ids("set prog", {16}) + program_bytes(edited), "", true};
    script.push_back(unanswered);
    Start(script);
    page->SetEditable(true);
    Settle();
    wxTextCtrl* name = Field(page, "gameName");
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(name->GetValue(), "sol");

    name->SetValue("Solitaire");
    Click(page, SAVE);
    EXPECT_TRUE(g_core_client->connection_lost());
    EXPECT_TRUE(prompts.asked.empty()) << prompts.asked.front().text;
    EXPECT_EQ(TakeLostChangeNote(),
              "The server did not answer, so the change may or may not have been stored.");
    EXPECT_EQ(TakeLostChangeNote(), "") << "taken once";
    EXPECT_EQ(Finish(), "");
}

pt::ptime at(int y, int m, int d, int hh, int mm, int ss = 0) {
    return pt::ptime(greg::date(y, m, d), pt::hours(hh) + pt::minutes(mm) + pt::seconds(ss));
}

std::string key_value(const std::string& key, const std::string& value) {
    return bytes([&](mstream& s) {
        write_string(s, key);
        write_string(s, value);
    });
}

std::string log_request(greg::date from, greg::date to) {
    return request("get log") + bytes([&](mstream& s) {
               write_date(s, from);
               write_date(s, to);
           });
}

TEST(HistoryPage, DateChoicesAndPollReachTheServerAsTheyShould) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    history log;
    log.add("Solitaire", at(2026, 12, 14, 9, 0), at(2026, 12, 14, 9, 45, 30), 1);
    log.add("Chess", at(2026, 12, 14, 13, 5), at(2026, 12, 14, 14, 0), 0);
    log.add("Minesweeper", at(2026, 12, 14, 18, 20), at(2026, 12, 14, 19, 2, 10), 2);
    log.add("Late", at(2026, 12, 15, 0, 0), at(2026, 12, 15, 0, 10), 2);  // the next day's
    const std::string log_bytes = bytes([&](mstream& s) { write_history(s, log); });
    user_map users;
    users[0] = user_entry("Default");
    users[1] = user_entry("Anna");
    users[2] = user_entry("Ben");
    const greg::date day(2026, 12, 14);

    std::vector<Step> script = reload_steps(0, 0, 0, 0);
    script.push_back(ok(log_request(day, day + greg::days(1)), log_bytes));
    script.push_back(
        ok(request("get users"), bytes([&](mstream& s) { write_user_map(s, users); })));
    // The week around Monday 14 December, by game.
    script.push_back(ok(log_request(day, day + greg::days(7)), log_bytes));
    script.push_back(ok(log_request(day, day + greg::days(7)), log_bytes));
    // A poll that reads "n", then one that reads "y".
    script.push_back(ok(request("get property") + key_value("history updated", "y"),
                        bytes([](mstream& s) { write_string(s, "n"); })));
    script.push_back(ok(request("get property") + key_value("history updated", "y"),
                        bytes([](mstream& s) { write_string(s, "y"); })));
    script.push_back(ok(request("set property") + key_value("history updated", "n")));
    script.push_back(ok(log_request(day, day + greg::days(7)), log_bytes));
    // A date the calendar library cannot hold keeps the previous one.
    script.push_back(ok(log_request(day, day + greg::days(7)), log_bytes));
    ScriptedSession session(script);
    g_core_client = &session.start();

    auto* frame = new wxFrame(nullptr, wxID_ANY, "History", wxDefaultPosition, wxSize(700, 360));
    auto* page = new HistoryPage(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(page, 1, wxEXPAND);
    frame->SetSizer(sizer);
    page->SetDate(wxDateTime(14, wxDateTime::Dec, 2026, 12, 0, 0));
    HistoryGrid* grid = page->GetGrid();
    ASSERT_EQ(grid->GetItemCount(), 3);
    EXPECT_EQ(grid->GetItemText(0, 3), "Anna");
    EXPECT_EQ(grid->GetItemText(1, 3), "Unknown");
    EXPECT_EQ(grid->GetItemText(2, 0), "14.12 18:20:00");
    EXPECT_EQ(grid->GetItemText(2, 2), "00:42:10");
    EXPECT_EQ(page->GetSummaryText(), "02:22:40");

    page->GetPeriodChoice()->SetSelection(1);
    wxCommandEvent choice(wxEVT_CHOICE, page->GetPeriodChoice()->GetId());
    page->ProcessWindowEvent(choice);
    page->GetSortChoice()->SetSelection(3);
    page->ProcessWindowEvent(choice);
    ASSERT_EQ(grid->GetItemCount(), 4);
    EXPECT_EQ(grid->GetItemText(0, 4), "Chess");
    EXPECT_EQ(grid->GetItemText(3, 4), "Solitaire");

    page->Poll();
    page->Poll();
    EXPECT_EQ(grid->GetItemCount(), 4);
    page->SetDate(wxDateTime(1, wxDateTime::Jan, 1300));
    EXPECT_EQ(grid->GetItemCount(), 4);
    Picture(frame, "history_page");
    frame->Destroy();
    Settle();
    g_core_client = nullptr;
    session.client.reset();
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
