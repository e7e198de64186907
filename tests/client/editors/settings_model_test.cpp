// The login, start-up and sound decisions of the settings dialog, checked by the exact requests
// that reach a scripted server.

#include <gtest/gtest.h>

#include "client/editors/settings_model.h"
#include "client/proxy/core_client.h"
#include "common/encoding.h"
#include "fake_server.h"

namespace {

// Expects one "get property" request carrying the key and the default, and answers it with the
// value's bytes. The default is part of the expected bytes, so code that asks with another default
// breaks the script.
Step get(const std::string& key, const std::string& def, const std::string& value) {
    return ok(request("get property") + string_bytes(key) + string_bytes(def), string_bytes(value));
}

// A zero code accepts the "set property" request. Any other code refuses it, and the tests below
// read that code as the cause: 1 means not logged in, 4 means not stored.
Step set(const std::string& key, const std::string& value, int32_t code = 0) {
    const std::string expect = request("set property") + string_bytes(key) + string_bytes(value);
    return code == 0 ? ok(expect) : refuse(expect, code);
}

Step play(const std::string& name) {
    return ok(request("play") + string_bytes(name));
}

// Puts reload_steps(0, 0, 0, 0) before the given steps, so each test lists only the requests of
// the code it checks.
std::vector<Step> script(std::vector<Step> steps) {
    return reload_steps(0, 0, 0, 0) + steps;
}

// An empty string from session.finish means the requests that arrived matched the script, in
// order, with no step left over.
TEST(LoginSettings, SendsTheNameAndOnlyATypedPassword) {
    ScriptedSession session(script({
        get("user.username", "admin", "boss"),
        set("user.username", "boss"),
        set("user.username", "chief"),
        set("user.password", "n3w"),
    }));
    LoginSettings login(session.start());
    EXPECT_EQ(login.Load(), "boss");
    // Nothing typed: the name again, no password.
    EXPECT_EQ(login.Save(std::nullopt, "", ""), LoginSettings::Outcome::sent);
    // A typed name and matching passwords send two requests, the name before the password. With
    // nothing typed, the Save above still resends the loaded name "boss" and sends no password.
    EXPECT_EQ(login.Save("chief", "n3w", "n3w"), LoginSettings::Outcome::sent);
    EXPECT_EQ(session.finish(), "");
}

TEST(LoginSettings, MismatchAndAnImpostorSendNothing) {
    ScriptedSession session(script({get("user.username", "admin", "boss")}));
    CoreClient& client = session.start();
    LoginSettings login(client);
    login.Load();
    // Each pair differs, even if only in letter case or with one side empty. Each gives mismatch
    // without sending anything, since the script holds only the load.
    const struct {
        const char* password;
        const char* again;
    } mismatches[] = {{"secret", ""}, {"Secret", "secret"}, {"", "x"}};
    for (const auto& m : mismatches)
        EXPECT_EQ(login.Save("boss", m.password, m.again), LoginSettings::Outcome::mismatch);

    // With the credential check failing, even matching passwords give not_genuine, and no request
    // is sent.
    client.set_credential_check([] { return false; });
    EXPECT_EQ(login.Save("boss", "p", "p"), LoginSettings::Outcome::not_genuine);
    EXPECT_EQ(session.finish(), "");
}

TEST(LoginSettings, NameThatIsNotUtf8KeepsItsBytesAndARefusalIsReported) {
    // Bytes that are not UTF-8 must come back from Load unchanged and go out unchanged in the
    // name's set request.
    const std::string latin1 = "J\xF6rg";
    ScriptedSession session(script({
        get("user.username", "admin", latin1),
        set("user.username", latin1),
        set("user.password", "pw", 1),
    }));
    LoginSettings login(session.start());
    EXPECT_EQ(login.Load(), latin1);
    // With no name typed, the loaded name is sent again. The password's refusal with code 1 makes
    // the outcome refused and the cause not_logged_in.
    EXPECT_EQ(login.Save(std::nullopt, "pw", "pw"), LoginSettings::Outcome::refused);
    EXPECT_EQ(login.failure().cause, change_failure::not_logged_in);
    EXPECT_EQ(session.finish(), "");
}

TEST(StartupSettings, CheckedForAnythingButNAndAlwaysSaved) {
    const struct {
        const char* stored;
        bool minimized;
    } cases[] = {{"n", false}, {"y", true}, {"Y", true}, {"", true}};
    for (const auto& c : cases) {
        ScriptedSession session(script({
            get("user.load.minimized", "n", c.stored),
            set("user.load.minimized", c.minimized ? "y" : "n"),
        }));
        // Each case scripts a single get, so the value is fetched once. A save the server accepts
        // returns no failure.
        CoreClient& core = session.start();
        EXPECT_EQ(LoadMinimized(core), c.minimized) << c.stored;
        EXPECT_FALSE(SaveLoadMinimized(core, LoadMinimized(core)));  // second read: cached
        EXPECT_EQ(session.finish(), "") << c.stored;
    }
}

TEST(SoundSettings, EachRowOnItsOwnAndSavedOnlyWhenChanged) {
    ScriptedSession session(script({
        get("sounds", "<None>,Alarm", "<None>,Alarm,Alarm2,Siren,Phone"),
        get("user.5_min_warning", "Alarm", "alarm"),  // no such entry: letter case counts
        get("user.1_min_warning", "Alarm2", "Phone"),
        get("user.10_sec_warning", "Siren", "Siren"),
        play("Alarm2"),  // the unsaved choice
        set("user.5_min_warning", "alarm"),
        set("user.1_min_warning", "Alarm2"),
        set("user.10_sec_warning", "Siren"),
    }));
    SoundSettings sounds(session.start());
    ASSERT_EQ(sounds.melodies().size(), 5u);
    sounds.Load();
    // The stored "alarm" matches no entry because matching counts letter case, so row 0 has no
    // selection. "Phone" is index 4 and "Siren" is index 3 in the five-name list.
    EXPECT_EQ(sounds.selection(0), std::nullopt);
    EXPECT_EQ(sounds.selection(1), 4u);
    EXPECT_EQ(sounds.selection(2), 3u);
    sounds.Save();  // nothing chosen: nothing sent
    // Index 2 picks "Alarm2" for row 1, and Test(1) plays that choice before it is saved.
    sounds.Choose(1, 2);
    sounds.Choose(1, 99);  // outside the list: ignored
    sounds.Test(1);
    // The row without a match keeps its stored name rather than an empty one.
    sounds.Save();
    // The first Save sends all three rows, with the unmatched row sent as "alarm". This second
    // Save sends nothing, since the script has no steps left.
    sounds.Save();
    EXPECT_FALSE(sounds.modified());
    EXPECT_EQ(session.finish(), "");
}

// Each cause the page can meet, and what it says: a refusal names its cause; a change without an
// answer is not called refused.
TEST(StartupSettings, EachCauseHasItsMessage) {
    const std::string refused = "The server did not store the start-up setting.\n";
    const std::string expect =
        request("set property") + string_bytes("user.load.minimized") + string_bytes("y");
    const struct {
        Step step;
        change_failure cause;
        std::string message;
    } cases[] = {
        {refuse(expect, 4), change_failure::not_stored,
         refused + "Nothing was changed. Perhaps the server could not write its database: is its "
                   "disk full?"},
        {refuse(expect, 1), change_failure::not_logged_in,
         refused + "The administrator is not logged in: log in and try again."},
        {Step{expect, "", true}, change_failure::no_answer,
         "The server did not answer, so the change may or may not have been stored."},
    };
    // The third case's step gets no reply. Only there, with cause no_answer, does the proxy report
    // its connection lost, and the message avoids calling the change refused.
    for (const auto& c : cases) {
        ScriptedSession session(script({c.step}));
        CoreClient& core = session.start();
        const std::optional<failed_change> failed = SaveLoadMinimized(core, true);
        ASSERT_TRUE(failed) << c.message;
        EXPECT_EQ(failed->cause, c.cause);
        EXPECT_EQ(failed->message, c.message);
        EXPECT_EQ(core.connection_lost(), c.cause == change_failure::no_answer);
        EXPECT_EQ(session.finish(), "");
    }
}

// A refused name keeps the settings modified, so the next save sends the choices again rather
// than forgetting them.
TEST(SoundSettings, ARefusalKeepsTheChoicesToBeSentAgain) {
    ScriptedSession session(script({
        get("sounds", "<None>,Alarm", "<None>,Alarm,Alarm2,Siren,Phone"),
        get("user.5_min_warning", "Alarm", "Alarm"),
        get("user.1_min_warning", "Alarm2", "Alarm2"),
        get("user.10_sec_warning", "Siren", "Siren"),
        set("user.5_min_warning", "Phone"),
        set("user.1_min_warning", "Alarm2", 1),
        set("user.10_sec_warning", "Siren"),
        set("user.5_min_warning", "Phone"),
        set("user.1_min_warning", "Alarm2"),
        set("user.10_sec_warning", "Siren"),
    }));
    SoundSettings sounds(session.start());
    sounds.Load();
    sounds.Choose(0, 4);
    // The save sends all three rows although only row 0 changed. Row 1 is refused with code 1, so
    // the message reports 2 of 3 stored and names the cause.
    EXPECT_FALSE(sounds.Save());
    EXPECT_EQ(sounds.failure().cause, change_failure::not_logged_in);
    EXPECT_EQ(sounds.failure().message,
              "The server did not store all of the warning sounds: those it did not store keep "
              "the melody they had.\n2 of the 3 warning sounds were stored.\nThe administrator is "
              "not logged in: log in and try again.");
    EXPECT_TRUE(sounds.modified());
    EXPECT_EQ(sounds.name(0), "Phone");
    // After the refusal the settings stay modified and row 0 keeps "Phone", so this save repeats
    // all three requests. Once they are stored, a save with nothing to send also returns true.
    EXPECT_TRUE(sounds.Save());
    EXPECT_FALSE(sounds.modified());
    EXPECT_TRUE(sounds.Save()) << "nothing to send";
    EXPECT_EQ(session.finish(), "");
}

TEST(SoundSettings, MissingSoundsListOffersTheDefaults) {
    // The server answers the sounds list with the default itself, so melodies holds just those two
    // names.
    ScriptedSession session(script({get("sounds", "<None>,Alarm", "<None>,Alarm")}));
    SoundSettings sounds(session.start());
    EXPECT_EQ(sounds.melodies(), (std::vector<std::string>{"<None>", "Alarm"}));
    EXPECT_EQ(session.finish(), "");
}

}  // namespace
