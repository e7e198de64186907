/*
 * Pins the client's time texts and the conversions between boost times and the toolkit's date
 * type. parse_time_text reads "hours:minutes" with an optional uppercase AM/PM marker and refuses
 * anything else. The bool argument chooses a limit of 24 or 168 hours. format_time_string and
 * format_time_text must agree on every value, and the time-left formatters add an optional
 * percentage of a reference. Smaller helpers map weekdays, months and names, and split comma lists
 * without trimming. Local-time conversions run under a fixed daylight-saving zone.
 */
#include "client/proxy/time_text.h"
#include "client/ui/wx_time.h"

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/ui/text_conv.h"

namespace pt = boost::posix_time;

namespace {

struct ParseCase {
    const char* text;
    bool week;
    // A negative value works as a sentinel, since no accepted text parses to fewer than zero
    // minutes.
    long expected_minutes;  // -1: the text must fail
};

// TEST_P below runs once for each ParseCase listed in INSTANTIATE_TEST_SUITE_P.
class ParseTimeText : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTimeText, ReadsOrRefuses) {
    const ParseCase& c = GetParam();
    const auto parsed = parse_time_text(std::string_view(c.text), c.week);
    if (c.expected_minutes < 0) {
        EXPECT_FALSE(parsed.has_value()) << '"' << c.text << '"';
    } else {
        ASSERT_TRUE(parsed.has_value()) << '"' << c.text << '"';
        // The result compares as a duration, not a clock time, so "24:00" gives 1440 minutes
        // rather than wrapping to 0.
        EXPECT_EQ(*parsed, pt::minutes(c.expected_minutes)) << '"' << c.text << '"';
    }
}

// Minutes may reach 60, so "0:60" is one hour while "0:61" fails. Leading zeros do not count
// toward overflow: "0000000000000000008:05" is 8*60+5 = 485. Spaces around the fields and after a
// marker are allowed, but a leading tab is not. With a marker the hour must be 1 to 12, and "12:00
// AM" reads as 0 minutes. The week flag lifts the upper bound from 24:00 to 168:00.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTimeText,
    ::testing::Values(
        // Accepted forms.
        ParseCase{"8:05", false, 8 * 60 + 5}, ParseCase{"08:05", false, 8 * 60 + 5},
        ParseCase{"8:5", false, 8 * 60 + 5}, ParseCase{" 8 : 05 ", false, 8 * 60 + 5},
        ParseCase{"0:60", false, 60}, ParseCase{"24:00", false, 24 * 60},
        ParseCase{"168:00", true, 168 * 60}, ParseCase{"0000000000000000008:05", false, 485},
        // Markers.
        ParseCase{"12:00 AM", false, 0}, ParseCase{"12:30 PM", false, 12 * 60 + 30},
        ParseCase{"1:15PM", false, 13 * 60 + 15}, ParseCase{"1:15 PM", false, 13 * 60 + 15},
        ParseCase{"11:59 PM", false, 23 * 60 + 59}, ParseCase{"1:15 PM  ", false, 13 * 60 + 15},
        // Refused forms.
        ParseCase{"", false, -1}, ParseCase{"8", false, -1}, ParseCase{"8:", false, -1},
        ParseCase{":05", false, -1}, ParseCase{"8.05", false, -1}, ParseCase{"8:05x", false, -1},
        ParseCase{"8 5", false, -1}, ParseCase{"8:0 5", false, -1}, ParseCase{"\t8:05", false, -1},
        ParseCase{"1:15 pm", false, -1}, ParseCase{"13:00 PM", false, -1},
        ParseCase{"1:15 P", false, -1}, ParseCase{"1:15 PMM", false, -1},
        ParseCase{"1:15 AM 5", false, -1},
        // Range limits.
        ParseCase{"24:01", false, -1}, ParseCase{"168:01", true, -1}, ParseCase{"0:61", false, -1},
        ParseCase{"25:00", false, -1},
        // Long digit runs saturate instead of wrapping back into range: 2^32 + 1 hours and
        // 2^64 + 5 minutes used to read as 1 and 5.
        ParseCase{"4294967297:00", false, -1}, ParseCase{"0:18446744073709551621", false, -1},
        ParseCase{"99999999999999999999999999999999:00", true, -1},
        // ASCII digits only: a full-width digit (UTF-8) is not a digit.
        ParseCase{"\xEF\xBC\x98:05", false, -1}, ParseCase{"8:\xD9\xA5", false, -1}));

// The toolkit-string overload decodes as UTF-8 before parsing. So 7:30 PM gives 19 h 30 min, and a
// full-width digit passed in through wx_from_bytes is still refused, as in the table.
TEST(ParseTimeTextWx, ToolkitStringIsReadAsUtf8) {
    EXPECT_EQ(parse_time_text(wxString("7:30 PM"), false), pt::hours(19) + pt::minutes(30));
    EXPECT_FALSE(parse_time_text(wx_from_bytes("\xEF\xBC\x98:05"), false).has_value());
}

struct FormatCase {
    pt::time_duration value;
    bool with_seconds;
    const char* expected;
};

// Seconds are cut off, never rounded. 59 s without seconds shows "00:00", and 3 h 0 min 59.999 s
// shows "03:00:59". Hours do not wrap at 24, so a week reads "168:00". A not-a-date-time duration
// gives an empty string.
TEST(FormatTimeText, Table) {
    const FormatCase cases[] = {
        {pt::minutes(90), false, "01:30"},
        {pt::minutes(90), true, "01:30:00"},
        {pt::seconds(59), false, "00:00"},
        {pt::seconds(59), true, "00:00:59"},
        {pt::hours(24 * 7), false, "168:00"},
        {pt::seconds(3 * 3600 + 59) + pt::milliseconds(999), true, "03:00:59"},
        {-pt::minutes(90), false, "-1:-30"},
        {pt::time_duration(pt::not_a_date_time), true, ""},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(format_time_string(c.value, c.with_seconds), c.expected);
        // The toolkit overload is read back through bytes_from_wx, so both overloads must produce
        // the same bytes.
        EXPECT_EQ(bytes_from_wx(format_time_text(c.value, c.with_seconds)), c.expected);
    }
}

struct LeftCase {
    pt::time_duration value;
    pt::time_duration reference;
    bool check;
    const char* left;
    // Expected output of format_time_left_percent: the left text followed by the percentage in
    // parentheses.
    const char* percent;
};

// The percentage is value over reference, truncated and capped at 100, with no lower bound. 90 min
// of 24 h is 6.25, shown as 6%. 30 h of 24 h shows 100%, and -6 h of 24 h shows -25%. A reference
// of 500 ms gives 0%. Hours are not zero-padded here, unlike format_time_text. With check set and
// value equal to reference, the text is "Unlimited" with no percentage.
TEST(FormatTimeLeft, Table) {
    const pt::time_duration day = pt::hours(24);
    const LeftCase cases[] = {
        {pt::hours(25) + pt::minutes(3) + pt::seconds(7), day, false, "25:03:07",
         "25:03:07 (100%)"},
        {pt::hours(12), day, false, "12:00:00", "12:00:00 (50%)"},
        {pt::hours(30), day, false, "30:00:00", "30:00:00 (100%)"},
        {pt::seconds(1), day, false, "0:00:01", "0:00:01 (0%)"},
        {pt::minutes(90), day, false, "1:30:00", "1:30:00 (6%)"},
        {day, day, true, "Unlimited", "Unlimited"},
        {day, day, false, "24:00:00", "24:00:00 (100%)"},
        {pt::hours(1), pt::milliseconds(500), false, "1:00:00", "1:00:00 (0%)"},
        {-pt::hours(6), day, false, "-6:00:00", "-6:00:00 (-25%)"},
        // Beyond about 248 days a 32-bit product of seconds and 100 overflowed; 300 days of
        // 3650 are 8%.
        {pt::hours(24 * 300), pt::hours(24 * 3650), false, "7200:00:00", "7200:00:00 (8%)"},
        {pt::hours(24 * 3650), pt::hours(24 * 3650), false, "87600:00:00", "87600:00:00 (100%)"},
        {pt::hours(24 * 3650), pt::hours(24 * 3000), false, "87600:00:00", "87600:00:00 (100%)"},
    };
    // In the 300-day case the seconds times 100 come to 7200*3600*100 = 2,592,000,000, above
    // 2,147,483,647, the largest 32-bit signed value.
    for (const LeftCase& c : cases) {
        EXPECT_EQ(format_time_left(c.value, c.reference, c.check), c.left);
        EXPECT_EQ(format_time_left_percent(c.value, c.reference, c.check), c.percent);
    }
}

TEST(WeekdayHelpers, DayIndexMonthAndNames) {
    // Index by wxDateTime weekday, where 0 is Sunday. Monday maps to 0 and Sunday to 6, so days
    // count from Monday. Out-of-range weekdays below fall back to 0.
    const int expected_index[] = {6, 0, 1, 2, 3, 4, 5};
    for (int wd = 0; wd < 7; ++wd) EXPECT_EQ(day_index_of_weekday(wd), expected_index[wd]);
    EXPECT_EQ(day_index_of_weekday(wxDateTime::Inv_WeekDay), 0);
    EXPECT_EQ(day_index_of_weekday(-1), 0);

    EXPECT_EQ(month_to_wxmonth(1), wxDateTime::Jan);
    EXPECT_EQ(month_to_wxmonth(2), wxDateTime::Feb);
    EXPECT_EQ(month_to_wxmonth(12), wxDateTime::Dec);
    // Months 1 to 12 map to Jan to Dec, and anything outside that range falls back to January.
    EXPECT_EQ(month_to_wxmonth(0), wxDateTime::Jan);
    EXPECT_EQ(month_to_wxmonth(13), wxDateTime::Jan);

    EXPECT_EQ(translated_weekday_name(0), "Sunday");
    EXPECT_EQ(translated_weekday_name(6), "Saturday");
    // Names are indexed with Sunday as 0, and an index past Saturday yields an empty string.
    EXPECT_EQ(translated_weekday_name(7), "");
}

TEST(SplitCommaList, KeepsPiecesExactly) {
    using V = std::vector<std::string>;
    // Pieces are split at every comma with no trimming. Adjacent and trailing commas yield empty
    // pieces, and an empty input yields one empty piece, not none.
    EXPECT_EQ(split_comma_pieces("<None>,Alarm"), (V{"<None>", "Alarm"}));
    EXPECT_EQ(split_comma_pieces("a,,b,"), (V{"a", "", "b", ""}));
    EXPECT_EQ(split_comma_pieces(""), (V{""}));
    EXPECT_EQ(split_comma_pieces(" a , b"), (V{" a ", " b"}));

    // Each piece is turned into a toolkit string, so a piece that is not UTF-8 still shows up
    // instead of dropping out of the list.
    const wxArrayString list = split_comma_list("<None>,Alarm,Sir\xE8ne");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "<None>");
    EXPECT_EQ(list[2], wxString::FromUTF8("Sir\xC3\xA8ne"));  // Latin-1 fallback, not empty
}

class LocalTimeConversion : public ::testing::Test {
  protected:
    void SetUp() override {
        // A zone with daylight saving time, so local fields are really exercised.
        setenv("TZ", "Europe/Berlin", 1);
        // tzset makes the C library reread TZ, so the local-time conversions in these tests use
        // this zone.
        tzset();
    }
};

TEST_F(LocalTimeConversion, RoundTripKeepsLocalFields) {
    const pt::ptime when(boost::gregorian::date(2006, 3, 4), pt::time_duration(7, 8, 9));
    // The fields read back must be the local fields that went in, with no zone shift applied by
    // the conversion.
    const wxDateTime wx = ptime_to_wxdatetime(when);
    EXPECT_EQ(wx.GetYear(), 2006);
    EXPECT_EQ(wx.GetMonth(), wxDateTime::Mar);
    EXPECT_EQ(wx.GetDay(), 4);
    EXPECT_EQ(wx.GetHour(), 7);
    EXPECT_EQ(wx.GetMinute(), 8);
    EXPECT_EQ(wx.GetSecond(), 9);
    EXPECT_EQ(wx.GetMillisecond(), 0);
    EXPECT_EQ(wxdatetime_to_ptime(wx), when);

    // The last second of a year checks that the conversion carries no rollover into the next day
    // or year.
    const pt::ptime year_end(boost::gregorian::date(2024, 12, 31), pt::time_duration(23, 59, 59));
    EXPECT_EQ(wxdatetime_to_ptime(ptime_to_wxdatetime(year_end)), year_end);
}

TEST_F(LocalTimeConversion, InvalidValuesAreClearErrors) {
    // An invalid value on either side throws invalid_argument. A toolkit date in the year 1200
    // lies before boost's gregorian range, which starts at 1400, and throws out_of_range instead.
    EXPECT_THROW(ptime_to_wxdatetime(pt::ptime(pt::not_a_date_time)), std::invalid_argument);
    EXPECT_THROW(wxdatetime_to_ptime(wxDateTime()), std::invalid_argument);
    wxDateTime old(1, wxDateTime::Jan, 1200, 0, 0, 0);
    EXPECT_THROW(wxdatetime_to_ptime(old), std::out_of_range);
}

}  // namespace
