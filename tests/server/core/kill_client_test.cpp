// The kill message: next play time search, texts, translations and the thread that shows it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "enforcement_fixture.h"
#include "platform/testing/fake_message_box.h"
#include "server/core/kill_client.h"
#include "server/core/server_globals.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const char* const k_never = "You never can play anywere";

// Tuesday 2024-01-02 14:05, the core installed as g_core with the default rules.
class KillMessageTest : public ::testing::Test {
  protected:
    // The clock is fixed at Tuesday 14:05. The raw pointer is taken before the move, because after
    // `std::move` the local `made` no longer holds the core.
    KillMessageTest() : fakes(ptime(date(2024, 1, 2), hours(14) + minutes(5))) {
        auto made = fakes.make_core();
        install_default_rules(*made);
        core = made.get();
        g_core = std::move(made);
    }
    // g_core is reset so that no later test finds this core; from here on, `core` points at
    // nothing.
    ~KillMessageTest() override { g_core.reset(); }

    // Day rules are found as offsets from monday_rule, with 0 for Monday. `at` throws if a test
    // deleted that rule.
    rule& weekday(int monday_based) { return *core->rule_map.at(monday_rule + monday_based); }

    // Gives a weekday rule one window of user 0 from `from` to `to` (times of that day).
    void window(int monday_based, time_duration from, time_duration to) {
        // Window times are offsets from the start of the Monday-based week. For example, a Tuesday
        // (1) window from 16:00 to 18:00 is stored as 40:00 to 42:00.
        const time_duration day = hours(24 * monday_based);
        // This replaces the day's windows rather than adding one. The window belongs to user 0
        // with an empty text and 0.
        weekday(monday_based).intervals = {time_interval(day + from, day + to, "", 0)};
    }

    // With every day rule emptied, no day of the week allows play unless a test adds a window
    // back.
    void clear_all_windows() {
        for (int d = 0; d < 7; ++d) weekday(d).intervals.clear();
    }

    // Rules are re-evaluated first so that the blocked flags follow the limits and windows the
    // test just set. short_form chooses the one-line text; the long form opens with "You can't
    // play now." and a line break.
    std::string text(bool short_form) {
        core->reevaluate_rules();
        return kill_message_text(*core, short_form, fakes.clock->now());
    }

    // Members are built in declaration order, so log exists before fakes and the core, and the
    // lines written while the core is made are already captured.
    log_capture log;
    fake_core_services fakes;
    zr_core* core = nullptr;
};

TEST(Weekdays, RuleOfEachWeekday) {
    // Index wd is the weekday with Sunday as 0: Sunday maps to 25 and Monday through Saturday to
    // 19 through 24. Values 7 and 8 fall outside that range and give 0, as does 65535.
    const int expected[] = {25, 19, 20, 21, 22, 23, 24, 0, 0};
    for (std::uint16_t wd = 0; wd < 9; ++wd) EXPECT_EQ(day_rule_of_weekday(wd), expected[wd]) << wd;
    EXPECT_EQ(day_rule_of_weekday(65535), 0);
}

TEST_F(KillMessageTest, WeekdayNamesComeFromPropertiesWithEnglishDefaults) {
    // Only indexes 0 to 6 name a day. Once the name has been read, the property holds the English
    // default, because a fallback of "x" comes back as "Sunday".
    EXPECT_EQ(weekday_name(*core, 7), "");
    EXPECT_EQ(weekday_name(*core, -1), "");
    EXPECT_EQ(weekday_name(*core, 0), "Sunday");
    EXPECT_EQ(core->get_property("killmsg.translation.sunday", "x"), "Sunday");
    core->set_property("killmsg.translation.monday", "Montag");
    EXPECT_EQ(weekday_name(*core, 1), "Montag");
}

TEST_F(KillMessageTest, LaterWindowToday) {
    // At 14:05 the 16:00 window is still ahead, so the search names today. The search writes "This
    // day" lines to the log while it looks at today.
    window(1, hours(16), hours(18));
    EXPECT_EQ(text(false),
              "You can't play now. Next time you can play:\nTuesday starting from 16:00");
    EXPECT_EQ(text(true), "Next time you can play: Tuesday starting from 16:00");
    const std::string logged = log.text();
    EXPECT_NE(logged.find("This day\n"), std::string::npos);
    EXPECT_NE(logged.find("This day: 02:00:00-845960\n"), std::string::npos) << logged;
}

TEST_F(KillMessageTest, NoLaterWindowTodayGivesMidnight) {
    // Today's only window has already begun at 14:05, so the text names today from midnight. Hours
    // are printed without a leading zero.
    window(1, hours(8), hours(20));
    EXPECT_EQ(text(true), "Next time you can play: Tuesday starting from 0:00");
}

TEST_F(KillMessageTest, TimeUsedUpSearchesFromTomorrowWithoutLeadingZeroHours) {
    // A limit of 0 uses up today, so the search starts on Wednesday, and 09:05 is printed as
    // "9:05".
    window(1, hours(8), hours(20));
    weekday(1).limits[0] = 0;
    window(2, hours(9) + minutes(5), hours(10));
    EXPECT_EQ(text(true), "Next time you can play: Wednesday starting from 9:05");
}

TEST_F(KillMessageTest, WeekBlockedSkipsToNextWeek) {
    clear_all_windows();
    window(1, hours(16), hours(18));  // today would still have time
    window(3, hours(7), hours(9));    // Thursday
    core->reevaluate_rules();
    // The flag is set after reevaluate_rules, and the text is then made without re-evaluating, so
    // the flag stays set. Calling text() here would re-evaluate and could reset it.
    core->rule_map.at(week_rule)->blocked[0] = true;
    // Only the search runs: no "This day" lines, and the coming Monday has no window, so the
    // first day found is Tuesday again.
    const std::string result = kill_message_text(*core, true, fakes.clock->now());
    EXPECT_EQ(result, "Next time you can play: Tuesday starting from 16:00");
    EXPECT_EQ(log.text().find("This day"), std::string::npos);
}

struct used_up_week_case {
    const char* name;
    date today;
};

class UsedUpWeekTest : public KillMessageTest,
                       public ::testing::WithParamInterface<used_up_week_case> {};

// The week's limit starts again on the coming Monday, so that is the day to name when Monday
// allows play, whatever the weekday the week ran out on.
TEST_P(UsedUpWeekTest, NamesTheComingMondayOrTheFirstAllowedDayAfterIt) {
    // The cases cover every weekday of one week, from Monday 2024-01-01 to Sunday 2024-01-07, each
    // at 14:05.
    fakes.clock->set(ptime(GetParam().today, hours(14) + minutes(5)));
    window(0, hours(8), hours(10));
    window(1, hours(9) + minutes(30), hours(11));
    // The other days keep their whole-day windows, today's too: only the week stops play.
    rule& week = *core->rule_map.at(week_rule);
    week.limits[0] = 0;
    week.used[0] = 60;
    EXPECT_EQ(text(true), "Next time you can play: Monday starting from 8:00");
    ASSERT_TRUE(week.blocked.at(0));
    // With Monday's window gone, the first allowed day after the coming Monday is that week's
    // Tuesday at 9:30.
    weekday(0).intervals.clear();
    EXPECT_EQ(text(true), "Next time you can play: Tuesday starting from 9:30");
}

INSTANTIATE_TEST_SUITE_P(Weekdays, UsedUpWeekTest,
                         ::testing::Values(used_up_week_case{"Monday", date(2024, 1, 1)},
                                           used_up_week_case{"Tuesday", date(2024, 1, 2)},
                                           used_up_week_case{"Wednesday", date(2024, 1, 3)},
                                           used_up_week_case{"Thursday", date(2024, 1, 4)},
                                           used_up_week_case{"Friday", date(2024, 1, 5)},
                                           used_up_week_case{"Saturday", date(2024, 1, 6)},
                                           used_up_week_case{"Sunday", date(2024, 1, 7)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KillMessageTest, NoDayWithTimeGivesTheNoPlayTextInBothForms) {
    clear_all_windows();
    EXPECT_EQ(text(true), k_never);
    EXPECT_EQ(text(false), k_never);
    // next_play_time is called directly. When no day has time, it gives "Never" and a zero amount.
    const next_play r = next_play_time(*core, date(2024, 1, 2), fakes.clock->now());
    EXPECT_EQ(r.day_text, "Never");
    EXPECT_EQ(r.amount, time_duration(0, 0, 0));
}

struct missing_case {
    const char* name;
    std::int32_t rule_id;
    const char* short_text;
};

class MissingRuleTest : public KillMessageTest,
                        public ::testing::WithParamInterface<missing_case> {};

TEST_P(MissingRuleTest, TextIsStillMade) {
    window(1, hours(16), hours(18));
    window(2, hours(10), hours(12));
    core->reevaluate_rules();
    // The rule is deleted after re-evaluation. The size check that follows shows that looking up
    // the missing rule does not put it back.
    core->delete_rule(GetParam().rule_id);
    const std::size_t rules = core->rule_map.size();
    EXPECT_EQ(kill_message_text(*core, true, fakes.clock->now()), GetParam().short_text);
    EXPECT_EQ(core->rule_map.size(), rules);  // the lookup created nothing
}

// If today's Tuesday rule is missing, the search moves on to Wednesday 10:00. If the main, week or
// tomorrow's rule is missing, today's 16:00 is still found.
INSTANTIATE_TEST_SUITE_P(
    Rules, MissingRuleTest,
    ::testing::Values(
        missing_case{"Main", main_rule, "Next time you can play: Tuesday starting from 16:00"},
        missing_case{"Week", week_rule, "Next time you can play: Tuesday starting from 16:00"},
        missing_case{"Today", monday_rule + 1,
                     "Next time you can play: Wednesday starting from 10:00"},
        missing_case{"Tomorrow", monday_rule + 2,
                     "Next time you can play: Tuesday starting from 16:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the week rule, not even Wednesday's window is found, so the text becomes the no-play
// text.
TEST_F(KillMessageTest, MissingWeekRuleLeavesNoDayInTheSearch) {
    clear_all_windows();
    window(2, hours(10), hours(12));
    core->delete_rule(week_rule);
    EXPECT_EQ(text(true), k_never);
}

struct template_case {
    const char* name;
    const char* small_base;
    const char* expected;
};

class TemplateTest : public KillMessageTest, public ::testing::WithParamInterface<template_case> {};

TEST_P(TemplateTest, TranslatedTemplate) {
    window(1, hours(16), hours(18));
    core->set_property("killmsg.translation.small_base", GetParam().small_base);
    EXPECT_EQ(text(true), GetParam().expected);
}

const char* const k_english = "Next time you can play: Tuesday starting from 16:00";

// In these templates %1% is the day, %2% the hour and %3$02d the minutes, and %% gives a literal
// percent sign. Using fewer placeholders is accepted, while too many, a truncated directive or an
// unknown one falls back to the English text.
INSTANTIATE_TEST_SUITE_P(
    Templates, TemplateTest,
    ::testing::Values(template_case{"Translated", "Ab %1% um %2%:%3$02d (100%%)",
                                    "Ab Tuesday um 16:00 (100%)"},
                      template_case{"FewerPlaceholders", "Wieder am %1%", "Wieder am Tuesday"},
                      template_case{"ArgumentMissing", "%1% %2% %3% %4%", k_english},
                      template_case{"Malformed", "%1% %2$", k_english},
                      template_case{"BadDirective", "%1% %3$q %", k_english}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KillMessageTest, MalformedNoPlayTextFallsBackToEnglish) {
    clear_all_windows();
    // This no-play template has a placeholder that nothing fills, so the English text is used. A
    // template with only %% is kept, with the %% turned into a single percent sign.
    core->set_property("killmsg.translation.noplay", "Nie %1%");
    EXPECT_EQ(text(true), k_never);
    core->set_property("killmsg.translation.noplay", "Nie (100%%)");
    EXPECT_EQ(text(true), "Nie (100%)");
}

TEST_F(KillMessageTest, CheckShowsTheMessageOnceWhenTheMainRuleBlocks) {
    platform::FakeMessageBox box;
    Kill_Client client(box, *fakes.clock);
    window(1, hours(16), hours(18));
    core->reevaluate_rules();
    core->message_pending = true;
    core->rule_map.at(main_rule)->blocked[0] = false;
    // Nothing is shown while the main rule does not block, and message_pending stays set for a
    // later check.
    EXPECT_FALSE(client.check_once());
    EXPECT_TRUE(core->message_pending);

    core->rule_map.at(main_rule)->blocked[0] = true;
    // Once the main rule blocks, the message is shown in its long form and message_pending is
    // cleared. The short form is stored in killmsg.next_time, and the cleared flag makes the next
    // check return false.
    EXPECT_TRUE(client.check_once());
    EXPECT_FALSE(core->message_pending);
    ASSERT_EQ(box.shown().size(), 1u);
    EXPECT_EQ(box.shown()[0].caption, "Warning");
    EXPECT_EQ(box.shown()[0].text,
              "You can't play now. Next time you can play:\nTuesday starting from 16:00");
    EXPECT_EQ(core->get_property("killmsg.next_time", ""), k_english);
    EXPECT_FALSE(client.check_once());
}

TEST_F(KillMessageTest, ThreadPollsAndStopsPromptly) {
    platform::FakeMessageBox box;
    {
        Kill_Client client(box, *fakes.clock);
        client.start();
        {
            // g_mutex is held while the core is changed, because the started thread polls the core
            // at the same time.
            std::lock_guard<std::mutex> lock(g_mutex);
            core->reevaluate_rules();
            core->message_pending = true;
            core->rule_map.at(main_rule)->blocked[0] = true;
        }
        // The wait is capped at ten seconds, so a thread that never shows the message fails the
        // test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (box.shown().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }  // the destructor stops and joins the thread
    // The check comes after the join, so exactly one message means it was shown once and not again
    // before the thread stopped.
    EXPECT_EQ(box.shown().size(), 1u);
}

}  // namespace
