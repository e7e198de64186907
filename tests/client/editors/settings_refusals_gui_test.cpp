// The sound and start-up pages of the settings dialog when the server refuses to store: each
// says so with the refusal's cause, and the sound page keeps its choices to send them again.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/frame.h>

#include "client/editors/settings_sound_page.h"
#include "client/editors/settings_startup_page.h"
#include "client/proxy/core_client.h"
#include "fake_server.h"
#include "tests/client/scripted_prompter.h"

namespace {

Step get(const std::string& key, const std::string& def, const std::string& value) {
    // The expected request is built by get_property_request from the key and the default, rather
    // than assembled byte by byte.
    return ok(get_property_request(key, def), string_bytes(value));
}

Step set(const std::string& key, const std::string& value, int32_t code = 0) {
    const std::string expect = request("set property") + string_bytes(key) + string_bytes(value);
    return code == 0 ? ok(expect) : refuse(expect, code);
}

// Returns the index-th direct child of type T, counting only children of that type, or null when
// there are fewer. Grandchildren are not searched.
template <class T>
T* child(wxWindow* parent, size_t index = 0) {
    for (wxWindow* w : parent->GetChildren())
        if (auto* t = dynamic_cast<T*>(w); t && index-- == 0) return t;
    return nullptr;
}

class SettingsRefusals : public ::testing::Test {
  protected:
    // Each page is created as a child of frame, so destroying the frame also destroys the page.
    ~SettingsRefusals() override { frame->Destroy(); }

    // The pages' message boxes are recorded here, with caption and text, in the order they are
    // asked.
    ScriptedPrompter prompts;
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "settings");
};

TEST_F(SettingsRefusals, SoundPageSaysSoAndSendsItsChoicesAgain) {
    ScriptedSession session(reload_steps(0, 0, 0, 0) +
                            std::vector<Step>{
                                get("sounds", "<None>,Alarm", "<None>,Alarm,Alarm2,Siren,Phone"),
                                get("user.5_min_warning", "Alarm", "Alarm"),
                                get("user.1_min_warning", "Alarm2", "Alarm2"),
                                get("user.10_sec_warning", "Siren", "Siren"),
                                set("user.5_min_warning", "Alarm", 1),
                                set("user.1_min_warning", "Alarm2", 1),
                                set("user.10_sec_warning", "<None>", 1),
                                set("user.5_min_warning", "Alarm"),
                                set("user.1_min_warning", "Alarm2"),
                                set("user.10_sec_warning", "<None>"),
                            });
    auto* page = new SettingsSoundPage(frame, session.start());
    // The third wxChoice is the ten-second row. The choice event is processed as well, so the
    // page's handler sees the pick as it would from a user.
    wxChoice* ten_seconds = child<wxChoice>(page, 2);
    ASSERT_NE(ten_seconds, nullptr);
    ten_seconds->SetSelection(0);
    wxCommandEvent chosen(wxEVT_CHOICE, ten_seconds->GetId());
    chosen.SetInt(0);
    chosen.SetEventObject(ten_seconds);
    ten_seconds->GetEventHandler()->ProcessEvent(chosen);

    // All three sets are refused with code 1. This gives a single Error message with the
    // not-logged-in cause, and no count of stored sounds since none were stored.
    page->Save();
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].caption, "Error");
    EXPECT_EQ(prompts.asked[0].text,
              "The server did not store all of the warning sounds: those it did not store keep "
              "the melody they had.\nThe administrator is not logged in: log in and try again.");
    EXPECT_EQ(ten_seconds->GetStringSelection(), "<None>") << "the choice is kept";
    // The second save resends the same three values, and the script accepts them. The third has
    // nothing left to send, and no further message appears.
    page->Save();
    page->Save();  // stored: nothing more to send
    EXPECT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(session.finish(), "");
}

TEST_F(SettingsRefusals, StartupPageSaysSo) {
    ScriptedSession session(reload_steps(0, 0, 0, 0) + std::vector<Step>{
                                                           get("user.load.minimized", "n", "n"),
                                                           set("user.load.minimized", "y", 4),
                                                       });
    // Load reads "n". Checking the box and saving sends "y", which the script refuses with code 4,
    // the not-stored cause.
    auto* page = new SettingsStartupPage(frame, session.start());
    page->Load();
    child<wxCheckBox>(page)->SetValue(true);
    page->Save();
    ASSERT_EQ(prompts.asked.size(), 1u);
    EXPECT_EQ(prompts.asked[0].caption, "Error");
    EXPECT_EQ(prompts.asked[0].text,
              "The server did not store the start-up setting.\nNothing was changed. Perhaps the "
              "server could not write its database: is its disk full?");
    // After the refusal the box stays checked; the page does not reset it.
    EXPECT_TRUE(child<wxCheckBox>(page)->GetValue());
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
