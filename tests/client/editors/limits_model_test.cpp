// The limits behind the limits dialog, against the real server: what is read, the requests of a
// save (only the changed limits), minutes cut, entries created, the texts of the total and
// average; and against a scripted server, what a failed save says for each cause.

#include <gtest/gtest.h>

#include "client/editors/limits_model.h"
#include "client/proxy/time_text.h"
#include "common/protocol.h"
#include "editor_server.h"
#include "fake_server.h"

namespace {

using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::seconds;

using LimitsServer = EditorServer;

// Only what the dialog changed is sent: a rule the administrator did not touch is never sent
// back, however its time left moved since it was read.
TEST_F(LimitsServer, SaveSendsOnlyTheChangedLimitsCutToMinutes) {
    log_in();
    // User 1 exists; Monday lists 3599 s for it, Tuesday has no entry for it.
    ASSERT_TRUE(core->set_users({{0, user_entry("")}, {1, user_entry("kid")}}));
    // Monday gets 3599 s for user 1, one second short of an hour and not a whole minute, so the
    // model later shows 00:59 while the server keeps 3599.
    rule monday = *core->find_rule(fixed_rule::monday);
    monday.limits[1] = 3599;
    ASSERT_TRUE(core->set_rule(fixed_rule::monday, monday));
    // Tuesday's entry for user 1 is erased, so the model has no stored value for that day.
    rule tuesday = *core->find_rule(fixed_rule::of_day(1));
    tuesday.limits.erase(1);
    ASSERT_TRUE(core->set_rule(fixed_rule::of_day(1), tuesday));
    // This drains the requests recorded so far, so the checks below see only what the model sends;
    // the later empty checks show that each call clears the record.
    sent();

    LimitsModel limits(*core);
    limits.set_user(1);
    limits.read();
    EXPECT_TRUE(sent().empty()) << "the rules are cached";
    EXPECT_EQ(limits.day_limit(0), seconds(3599));
    EXPECT_EQ(format_time_string(limits.day_limit(0), false), "00:59");
    // A day with no entry for the user reads as one hour.
    EXPECT_EQ(limits.day_limit(1), hours(1));
    limits.set_day_limit(5, minutes(150) + seconds(30));  // Saturday
    limits.set_week_limit(hours(30));
    // Monday's field still shows the 00:59 it was read as, so the day is unchanged and never sent;
    // the server's 3599 survives, as checked further down.
    EXPECT_FALSE(limits.changed(0)) << "00:59 as read";
    EXPECT_TRUE(limits.changed(1)) << "no entry: the one hour shown is stored";
    EXPECT_TRUE(limits.changed(5));

    const LimitsModel::save_result saved = limits.save();
    EXPECT_TRUE(saved.ok());
    // The slots are 0 to 6 for Monday to Sunday and 7 for the week limit, so this is Tuesday,
    // Saturday and the week.
    EXPECT_EQ(saved.stored, (std::vector<int>{1, 5, 7}));
    const std::vector<SentRequest> requests = sent();
    // Each changed limit fetches its rule fresh and then sets it, in slot order: rule 20 is
    // Tuesday, 24 Saturday and 18 the week, matching the day ids 19 to 25 and 18 used in the
    // scripted test below.
    EXPECT_EQ(request_names(requests),
              (std::vector<std::string>{"get rule 20", "set rule 20", "get rule 24", "set rule 24",
                                        "get rule 18", "set rule 18"}));
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1].record->limits.at(1), 3600) << "the missing entry is created";
    // 150 min 30 s is 9030 s; the 30 s are dropped, so 9000 s is stored.
    EXPECT_EQ(requests[3].record->limits.at(1), 150 * 60) << "cut to whole minutes";
    EXPECT_EQ(requests[5].record->limits.at(1), 30 * 3600);
    // Only the user's entry changes.
    rule saturday = *other_client().find_rule(fixed_rule::of_day(5));
    // The fresh copy keeps user 0's limit and all intervals as the server had them; only user 1's
    // entry is replaced.
    EXPECT_EQ(requests[3].record->limits.at(0), saturday.limits.at(0));
    EXPECT_EQ(requests[3].record->intervals, saturday.intervals);

    CoreClient* other = &other_client();
    ASSERT_TRUE(other->get_rule(fixed_rule::monday, true));
    EXPECT_EQ(other->find_rule(fixed_rule::monday)->limits.at(1), 3599) << "not sent";
    // After the save the model holds the stored value, the 150 minutes without the 30 s, and the
    // slot no longer counts as changed.
    EXPECT_EQ(limits.day_limit(5), minutes(150));
    EXPECT_FALSE(limits.changed(5)) << "read again";
    EXPECT_TRUE(limits.save().stored.empty());
    EXPECT_TRUE(sent().empty()) << "nothing changed, nothing sent";
}

// Without log_in the server refuses the set.
TEST_F(LimitsServer, RefusedSaveSaysWhyAndShowsTheServersValues) {
    LimitsModel limits(*core);
    limits.read();
    // The failed slot falls back to the server's value, so the dialog never shows a limit the
    // server does not hold.
    const auto before = limits.day_limit(3);
    limits.set_day_limit(3, hours(2));
    const LimitsModel::save_result saved = limits.save();
    EXPECT_EQ(saved.failed, std::vector<int>{3});
    EXPECT_EQ(saved.cause, change_failure::not_logged_in);
    EXPECT_EQ(limits.day_limit(3), before);
}

// The save against a scripted server, each cause of a failure: one changed limit (Saturday), or
// two (Monday stored first, Saturday failing), and the message that each comes to.
TEST(LimitsCauses, EachCauseHasItsMessage) {
    // All fetched rules give user 0 one hour; the expected set bodies differ only in that limit,
    // two hours for Saturday and three for Monday.
    rule day("", period_kind::day);
    day.limits[0] = 3600;
    rule saturday = day;
    saturday.limits[0] = 2 * 3600;
    rule monday = day;
    monday.limits[0] = 3 * 3600;
    const std::string refused_saturday =
        "The server did not save these limits: Saturday. The dialog shows the values the "
        "server holds.";
    const std::string disk = "Perhaps the server could not write its database: is its disk full?";
    struct Case {
        const char* name;
        bool monday_too;
        std::vector<Step> save;  // Saturday's requests
        change_failure cause;
        std::string message;
    };
    // The request bytes include the rule body, so the scripted server also checks that the rule
    // sent carries Saturday's two hours on top of the fetched copy.
    const std::string set_saturday = request_ids("set rule", {24}) + rule_bytes(saturday);
    // A refused fetch ends as not_found before any set is tried; a refused set ends as not_stored
    // or not_logged_in depending on its code; a set with no answer gives no_answer, and its
    // message leaves out the line naming Saturday.
    const Case cases[] = {
        {"NotStored",
         false,
         {ok(request_ids("get rule", {24}), rule_bytes(day)), refuse(set_saturday, 4)},
         change_failure::not_stored,
         refused_saturday + "\nNothing was changed. " + disk},
        {"PartNotStored",
         true,
         {ok(request_ids("get rule", {24}), rule_bytes(day)), refuse(set_saturday, 4)},
         change_failure::not_stored,
         refused_saturday + "\nThese were saved: Monday.\n" + disk},
        {"RuleNotFound",
         false,
         {refuse(request_ids("get rule", {24}), 4)},
         change_failure::not_found,
         "The server did not save these limits: Saturday.\nThe server no longer has it: it may "
         "have been removed meanwhile."},
        {"NotLoggedIn",
         false,
         {ok(request_ids("get rule", {24}), rule_bytes(day)), refuse(set_saturday, 1)},
         change_failure::not_logged_in,
         refused_saturday + "\nThe administrator is not logged in: log in and try again."},
        {"NoAnswer",
         true,
         {ok(request_ids("get rule", {24}), rule_bytes(day)), Step{set_saturday, "", true}},
         change_failure::no_answer,
         "These were saved: Monday.\nThe server did not answer, so the change may or may not "
         "have been stored."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session opens with the reload steps, then the read fetches Monday to Sunday (19 to
        // 25) and the week rule (18), in that order.
        std::vector<Step> script = reload_steps(0, 10, 0, 0);
        for (int32_t id : {19, 20, 21, 22, 23, 24, 25, 18})
            script.push_back(ok(request_ids("get rule", {id}), rule_bytes(day)));
        // Monday is slot 0, so its fetch and set come before Saturday's; a later failure therefore
        // leaves Monday in stored.
        if (c.monday_too) {
            script.push_back(ok(request_ids("get rule", {19}), rule_bytes(day)));
            script.push_back(ok(request_ids("set rule", {19}) + rule_bytes(monday)));
        }
        script = script + c.save;
        ScriptedSession session(script);
        LimitsModel limits(session.start());
        limits.read();
        if (c.monday_too) limits.set_day_limit(0, hours(3));
        limits.set_day_limit(5, hours(2));
        const LimitsModel::save_result saved = limits.save();
        EXPECT_EQ(saved.failed, std::vector<int>{5});
        EXPECT_EQ(saved.stored, c.monday_too ? std::vector<int>{0} : std::vector<int>{});
        EXPECT_EQ(saved.cause, c.cause);
        EXPECT_EQ(LimitsModel::failure_text(saved), c.message);
        // An empty text means the model sent exactly the scripted requests, no more and no fewer.
        EXPECT_EQ(session.finish(), "");
    }
}

TEST(LimitsTexts, TotalAndAverage) {
    // No server is needed here: the texts come from the values set, and no read or save is done.
    smstream unconnected(platform::loopback_address(1));
    CoreClient core(unconnected);
    LimitsModel limits(core);
    struct Case {
        int day_minutes;
        int week_minutes;
        const char* total;
        const char* average;
    };
    // The total is the sum of the seven day limits with three-digit hours. The average is the week
    // limit divided by seven and cut to minutes: 60 min / 7 is 8.57, shown as 08 minutes. With
    // 1441 min per day, 7 × 1441 = 10087 min, which is 168 h 07 min.
    for (const Case& c :
         {Case{24 * 60, 168 * 60, "168 hours 00 minutes", "24 hours 00 minutes"},
          Case{60, 60, "007 hours 00 minutes", "00 hours 08 minutes"},
          Case{0, 0, "000 hours 00 minutes", "00 hours 00 minutes"},
          Case{1441, 7 * 200 * 60, "168 hours 07 minutes", "200 hours 00 minutes"}}) {
        for (int d = 0; d < 7; ++d) limits.set_day_limit(d, minutes(c.day_minutes));
        limits.set_week_limit(minutes(c.week_minutes));
        EXPECT_EQ(limits.total_text(), c.total);
        EXPECT_EQ(limits.average_text(), c.average);
    }
    // Seconds stored: cut to whole minutes, within the map's 32-bit range.
    EXPECT_EQ(LimitsModel::stored_seconds(seconds(3599)), 3540);
    EXPECT_EQ(LimitsModel::stored_seconds(seconds(-61)), -60);
    EXPECT_EQ(LimitsModel::stored_seconds(hours(24 * 365 * 100)), INT32_MAX);
}

// A field that is not a time of hours and minutes within its range changes nothing and is named;
// a field that still shows its value as read keeps it, even beyond the range.
TEST(LimitsTexts, FieldsThatAreNotTimesAreNamedAndChangeNothing) {
    smstream unconnected(platform::loopback_address(1));
    CoreClient core(unconnected);
    LimitsModel limits(core);
    for (int d = 0; d < 7; ++d) limits.set_day_limit(d, hours(1));
    // A day over 24 hours, which lies outside a field's range.
    limits.set_day_limit(1, hours(30));  // beyond a day, as a server may hold it
    limits.set_week_limit(hours(10));
    // The "good" texts show what take_texts accepts: spaces around the parts, a single-digit hour,
    // an upper-case PM that adds twelve hours, 24:00 for a day and 168:00 for the week. "30:00"
    // for Tuesday is accepted only because it matches the value held.
    const LimitsModel::field_texts good = {"2:00", "30:00", " 3 : 15 ", "24:00",
                                           "0:00", "01:00", "1:15 PM",  "168:00"};

    struct Case {
        int slot;
        const char* text;
    };
    // These are rejected: a unit suffix, one minute past either range, an empty field, a changed
    // over-range value, a negative time and a lower-case pm.
    for (const Case& c : {Case{0, "2h"}, Case{3, "24:01"}, Case{6, ""}, Case{7, "168:01"},
                          Case{1, "31:00"}, Case{2, "-1:00"}, Case{5, "1:00 pm"}}) {
        SCOPED_TRACE(c.text);
        LimitsModel::field_texts texts = good;
        texts[c.slot] = c.text;
        // One bad field keeps every field from being taken: day 0's valid "2:00" is ignored too.
        EXPECT_EQ(limits.take_texts(texts), std::vector<int>{c.slot});
        EXPECT_EQ(limits.day_limit(0), hours(1)) << "nothing taken";
        EXPECT_EQ(limits.week_limit(), hours(10));
    }
    LimitsModel::field_texts texts = good;
    texts[0] = "2h";
    texts[7] = "x";
    const std::vector<int> both = limits.take_texts(texts);
    EXPECT_EQ(both, (std::vector<int>{0, 7}));
    // Each unparsed slot gets one line with its day name, or "Week time", and the range that
    // applies to it.
    EXPECT_EQ(LimitsModel::unparsed_message(both, texts),
              "The limits were not saved:\n"
              "Monday: \"2h\" is not a time from 00:00 to 24:00\n"
              "Week time: \"x\" is not a time from 00:00 to 168:00");
    // The message is built only from the slots and texts passed in, so slot 6 can be named without
    // a take_texts call.
    texts[6] = "?";
    EXPECT_EQ(LimitsModel::unparsed_message({6}, texts),
              "The limits were not saved:\nSunday: \"?\" is not a time from 00:00 to 24:00");

    EXPECT_TRUE(limits.take_texts(good).empty());
    EXPECT_EQ(limits.day_limit(0), hours(2));
    EXPECT_EQ(limits.day_limit(1), hours(30)) << "shown as read: kept beyond the range";
    EXPECT_EQ(limits.day_limit(2), hours(3) + minutes(15));
    // "1:15 PM" is read as 13:15.
    EXPECT_EQ(limits.day_limit(6), hours(13) + minutes(15));
    EXPECT_EQ(limits.week_limit(), hours(168));
}

}  // namespace
