// The users page's requests against a scripted server: the next id stays above the ids in the
// history, ids -1 and INT32_MAX are harmless, and a refused table is reloaded.

#include <limits>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/editors/settings_users_page.h"
#include "client/proxy/core_client.h"
#include "common/encoding.h"
#include "fake_server.h"
#include "tests/client/scripted_prompter.h"

namespace {

constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

std::string table_bytes(const user_map& users) {
    return bytes([&](mstream& s) { write_user_map(s, users); });
}

// What Load asks: the table (while the proxy holds none) and the current user.
std::vector<Step> load_steps(const user_map& users, int32_t current, bool table_cached = false) {
    std::vector<Step> steps;
    if (!table_cached) steps.push_back(ok(request("get users"), table_bytes(users)));
    steps.push_back(ok(request("get current user"), i32(current)));
    return steps;
}

// What the first Add after a load asks: every run.
Step log_step(const history& runs) {
    return ok(request("get log") + bytes([](mstream& s) {
                  write_date(s, boost::gregorian::date(1901, 1, 1));
                  write_date(s, boost::gregorian::date(2038, 12, 31));
              }),
              bytes([&](mstream& s) { write_history(s, runs); }));
}

history runs_of(int32_t user) {
    history h;
    const auto t = boost::posix_time::time_from_string("2026-12-01 10:00:00");
    h.add("game", t, t + boost::posix_time::minutes(5), user);
    return h;
}

class UsersPage : public ::testing::Test {
  protected:
    ~UsersPage() override { frame->Destroy(); }

    SettingsUsersPage* page_on(CoreClient& core) { return new SettingsUsersPage(frame, core); }
    static wxListBox* list(SettingsUsersPage* page) {
        for (wxWindow* child : page->GetChildren())
            if (auto* l = dynamic_cast<wxListBox*>(child)) return l;
        return nullptr;
    }

    ScriptedPrompter prompts;
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "users");
};

TEST_F(UsersPage, NewUserGetsAnIdAboveARemovedUsersRuns) {
    const user_map users{{0, user_entry("All users")}, {1, user_entry("Ann")}};
    const user_map sent{
        {0, user_entry("All users")}, {1, user_entry("Ann")}, {8, user_entry("Kim")}};
    ScriptedSession session(reload_steps(0, 0, 0, 0) + load_steps(users, 0) +
                            std::vector<Step>{
                                log_step(runs_of(7)),
                                ok(request("set users") + table_bytes(sent)),
                                ok(request("get all rules"), i32(0)),
                            });
    SettingsUsersPage* page = page_on(session.start());
    page->Load();
    prompts.texts = {"Kim"};
    page->AddUser();
    page->Save();
    page->Save();  // the server holds the list now: nothing more is sent
    prompts.texts = {"Lou"};
    page->AddUser();  // the runs were counted already: no second request
    EXPECT_EQ(session.finish(), "");
}

TEST_F(UsersPage, NegativeAndLargestIdsAreSafe) {
    const user_map users{
        {-1, user_entry("Odd")}, {0, user_entry("x")}, {int32_max, user_entry("Max")}};
    ScriptedSession session(reload_steps(0, 0, 0, 0) + load_steps(users, -1) +
                            std::vector<Step>{log_step(history())});
    SettingsUsersPage* page = page_on(session.start());
    page->Load();
    EXPECT_EQ(list(page)->GetCount(), 2u);
    page->AddUser();  // no id is left: says so and asks for no name
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].caption, "Error");
    EXPECT_NE(prompts.asked[0].text.find("2147483647"), std::string::npos);
    page->Save();  // nothing changed: no "set users"
    EXPECT_EQ(list(page)->GetCount(), 2u);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(UsersPage, RefusedTableIsReloadedAndReported) {
    const user_map users{{0, user_entry("All users")}, {3, user_entry("J\xF6rg")}};
    const user_map sent{
        {0, user_entry("All users")}, {3, user_entry("J\xF6rg")}, {4, user_entry("Lee")}};
    ScriptedSession session(reload_steps(0, 0, 0, 0) + load_steps(users, 0) +
                            std::vector<Step>{log_step(history()),
                                              refuse(request("set users") + table_bytes(sent), 1)} +
                            load_steps(users, 0, true));
    SettingsUsersPage* page = page_on(session.start());
    page->Load();
    // A name that is not UTF-8 is shown through Latin-1 and sent back with its own bytes.
    EXPECT_EQ(list(page)->GetString(0), wxString::FromUTF8("J\xC3\xB6rg"));
    prompts.texts = {"Lee"};
    page->AddUser();
    EXPECT_EQ(list(page)->GetCount(), 2u);
    page->Save();
    ASSERT_EQ(prompts.asked.size(), 2u);
    EXPECT_EQ(prompts.asked[1].caption, "Error");
    EXPECT_EQ(list(page)->GetCount(), 1u);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(UsersPage, ANameAlreadyListedIsRefusedWithAMessage) {
    const user_map users{{0, user_entry("All users")}, {1, user_entry("Ann")}};
    ScriptedSession session(reload_steps(0, 0, 0, 0) + load_steps(users, 0) +
                            std::vector<Step>{log_step(history())});
    SettingsUsersPage* page = page_on(session.start());
    page->Load();
    prompts.texts = {"ANN"};
    page->AddUser();
    ASSERT_EQ(prompts.asked.size(), 2u);  // the name, then the refusal
    EXPECT_EQ(prompts.asked[1].caption, "Error");
    EXPECT_EQ(prompts.asked[1].text,
              "The list already has a user named \"ANN\".\nNames that differ only in capital and "
              "small letters count as the same.");
    EXPECT_EQ(list(page)->GetCount(), 1u);
    page->Save();  // nothing changed: no "set users"
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
