// The run history: name table, day ranges over entries stored in end order, the encoding of
// both versions, and repair of a stored next name id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/history.h"
#include "record_bytes.h"

using namespace record_bytes;
using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::minutes;
using boost::posix_time::ptime;

namespace {

ptime at(int day, int hour, int minute = 0) {
    return ptime(date(2030, 9, day), hours(hour) + minutes(minute));
}

// The program names of a history's entries, in order.
std::vector<std::string> names_of(const history& h) {
    std::vector<std::string> out;
    for (const auto& e : h.entries()) out.push_back(h.name_of(e.name_id));
    return out;
}

TEST(History, AddNumbersNamesInOrderOfFirstUse) {
    history h;
    h.add("A", at(1, 1), at(1, 2), 0);
    h.add("B", at(1, 3), at(1, 4), 1);
    h.add("A", at(1, 5), at(1, 6), 0);
    EXPECT_EQ(h.names(), (std::map<std::string, int32_t>{{"A", 0}, {"B", 1}}));
    EXPECT_EQ(h.ids(), (std::map<int32_t, std::string>{{0, "A"}, {1, "B"}}));
    EXPECT_EQ(h.next_name_id(), 2);
    ASSERT_EQ(h.entries().size(), 3u);
    EXPECT_EQ(h.entries()[2], history_entry(at(1, 5), at(1, 6), 0, 0));
    EXPECT_EQ(h.name_of(1), "B");
    EXPECT_EQ(h.name_of(2), "");
    EXPECT_EQ(h.name_of(-1), "");
}

TEST(History, RangeSelectsByStartInStoredOrderEvenWhenRunsOverlap) {
    history h;
    // Stored in the order the runs ended: the long run "Long" started first but ended last,
    // so start times are not sorted.
    h.add("Short", at(10, 9), at(10, 10), 0);
    h.add("Early", at(9, 23, 50), at(10, 11), 1);
    h.add("Long", at(9, 8), at(10, 12), 0);
    h.add("Midnight", at(11, 0), at(11, 1), 2);
    h.add("Late", at(11, 0, 1), at(11, 2), 0);
    h.add("Short", at(10, 0), at(10, 1), 0);

    struct range_case {
        int from, to;
        std::vector<std::string> expected;
    };
    const range_case cases[] = {
        {10, 11, {"Short", "Midnight", "Short"}},  // exactly 00:00 of the last day counts
        {9, 10, {"Early", "Long", "Short"}},       // a run starting at 00:00 of day 10 counts
        {9, 11, {"Short", "Early", "Long", "Midnight", "Short"}},
        {11, 12, {"Midnight", "Late"}},
        {12, 20, {}},
        {11, 10, {}},  // an empty span
    };
    for (const auto& c : cases) {
        const history r = h.range(date(2030, 9, c.from), date(2030, 9, c.to));
        EXPECT_EQ(names_of(r), c.expected) << c.from << ".." << c.to;
        // The result has its own name table, numbered from 0 in order of first use.
        for (size_t i = 0; i < r.names().size(); ++i)
            EXPECT_FALSE(r.name_of(static_cast<int32_t>(i)).empty());
        EXPECT_EQ(r.next_name_id(), static_cast<int32_t>(r.names().size()));
    }
    const history r = h.range(date(2030, 9, 10), date(2030, 9, 11));
    EXPECT_EQ(r.names(), (std::map<std::string, int32_t>{{"Midnight", 1}, {"Short", 0}}));
    EXPECT_EQ(r.entries()[1].user_id, 2);

    const history empty = history().range(date(2030, 1, 1), date(2031, 1, 1));
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_EQ(empty.next_name_id(), 0);
}

TEST(History, EntriesOfBothVersionsAndTheWholeHistoryRoundTrip) {
    memory_stream v1(cat({le32(1), le32(1), le32(2), le32(3), le32(77)}));
    EXPECT_EQ(read_history_entry(v1),
              history_entry(ptime(date(1970, 1, 1), hours(0)) + boost::posix_time::seconds(1),
                            epoch_ptime() + boost::posix_time::seconds(2), 3, 0));
    EXPECT_EQ(read_int32(v1), 77);  // the next value is untouched

    const history_entry e(at(18, 18, 48) + boost::posix_time::seconds(44), at(18, 19), 4, 5);
    EXPECT_EQ(encode(e, write_history_entry),
              cat({le32(2), le32(1915987724), le32(1915988400), le32(4), le32(5)}));

    history h;
    h.add("b", at(1, 1), at(1, 2), 3);
    h.add("a", at(2, 1), at(2, 2), 0);
    memory_stream m;
    write_history(m, h);
    EXPECT_EQ(m.bytes(), cat({le32(1), le32(2), encode(h.entries()[0], write_history_entry),
                              encode(h.entries()[1], write_history_entry), le32(2), le32(2),
                              str("a"), le32(1), str("b"), le32(0)}));
    const history back = read_history(m);
    EXPECT_EQ(back, h);
}

// A history whose stored next name id is missing, equal to an id in use, or absurd; new names
// must still get ids of their own.
// The encoding of a history written out field by field, with no help from the history itself.
std::vector<uint8_t> plain_encoding(const history& h) {
    memory_stream out;
    write_int32(out, history_version);
    write_history_entry_vector(out, h.entries());
    write_int32(out, h.next_name_id());
    write_name_id_map(out, h.names());
    return out.bytes();
}

std::vector<uint8_t> encoding_of(const history& h) {
    memory_stream out;
    write_history(out, h);
    return out.bytes();
}

TEST(History, EncodingStaysExactAcrossSavesAddsClearsAndCopies) {
    // A save encodes only the runs added since the previous one; whatever happened in between,
    // the bytes must be those of the whole history.
    history h;
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    h.add("A", at(1, 1), at(1, 2), 0);
    h.add("B", at(1, 3), at(1, 4), 1);
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    h.add("A", at(2, 5), at(2, 6), 2);
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    EXPECT_EQ(encoding_of(h), plain_encoding(h));  // nothing new

    history copy = h;
    copy.add("C", at(3, 1), at(3, 2), 0);
    EXPECT_EQ(encoding_of(copy), plain_encoding(copy));
    EXPECT_EQ(encoding_of(h), plain_encoding(h));  // the original is untouched

    h.clear_entries();
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    h.add("D", at(4, 1), at(4, 2), 0);
    h.add("E", at(4, 3), at(4, 4), 0);
    h.add("F", at(4, 5), at(4, 6), 0);
    EXPECT_EQ(encoding_of(h), plain_encoding(h));

    h = copy;  // fewer entries than the prefix kept for h
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    memory_stream in(encoding_of(h));
    EXPECT_EQ(read_history(in), copy);
}

// A run that begins within a minute of the end of the previous run of the same program by the
// same user continues that run's record: the record keeps its start, and its end moves on by
// the run's length, so that end minus start is the time played in all.
TEST(History, ARunSoonAfterTheLastOfItsProgramAndUserContinuesItsRecord) {
    using boost::posix_time::seconds;
    const ptime t0 = at(1, 10);
    struct join_case {
        const char* what;
        const char* name;
        int32_t user;
        ptime start;  // the second run; the first is "A" by user 0 from t0 to t0 + 10 s
        bool joins;
    };
    const join_case cases[] = {
        {"at once", "A", 0, t0 + seconds(10), true},
        {"59 s later", "A", 0, t0 + seconds(69), true},
        {"a minute later", "A", 0, t0 + seconds(70), false},
        {"another program", "B", 0, t0 + seconds(11), false},
        {"another user", "A", 3, t0 + seconds(11), false},
        {"before the end (a clock set back)", "A", 0, t0 + seconds(5), false},
    };
    for (const join_case& c : cases) {
        SCOPED_TRACE(c.what);
        history h;
        EXPECT_TRUE(h.add_run("A", t0, t0 + seconds(10), 0));
        EXPECT_EQ(h.add_run(c.name, c.start, c.start + seconds(4), c.user), !c.joins);
        if (c.joins) {
            ASSERT_EQ(h.entries().size(), 1u);
            EXPECT_EQ(h.entries()[0], history_entry(t0, t0 + seconds(14), 0, 0));
        } else {
            ASSERT_EQ(h.entries().size(), 2u);
            EXPECT_EQ(h.entries()[1].start, c.start);
            EXPECT_EQ(h.entries()[1].end, c.start + seconds(4));
        }
    }

    // The minute counts from the real end of the latest run, not from the record's end: runs
    // of 1 s every 30 s stay one record for an hour, whose length is the two minutes played.
    history h;
    for (int i = 0; i < 120; ++i) h.add_run("A", t0 + seconds(30 * i), t0 + seconds(30 * i + 1), 0);
    ASSERT_EQ(h.entries().size(), 1u);
    EXPECT_EQ(h.entries()[0].end - h.entries()[0].start, minutes(2));
}

// Continuing a record that was saved already: the next save writes its new end, also when
// records of other programs came after it, and when "clear log" was undone meanwhile.
TEST(History, EncodingFollowsARecordContinuedAfterASave) {
    using boost::posix_time::seconds;
    const ptime t0 = at(2, 10);
    history h;
    h.add("Old", at(1, 1), at(1, 2), 0);
    h.add_run("A", t0, t0 + seconds(5), 0);
    h.add_run("B", t0 + seconds(1), t0 + seconds(6), 0);
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
    h.add_run("A", t0 + seconds(7), t0 + seconds(9), 0);
    EXPECT_EQ(h.entries().size(), 3u);
    EXPECT_EQ(h.entries()[1].end, t0 + seconds(7));
    EXPECT_EQ(encoding_of(h), plain_encoding(h));

    std::vector<history_entry> taken = h.take_entries();
    h.add_run("B", t0 + seconds(10), t0 + seconds(12), 0);  // a record of its own after a clear
    EXPECT_EQ(h.entries().size(), 1u);
    h.put_back_entries(std::move(taken));
    h.add_run("B", t0 + seconds(13), t0 + seconds(14), 0);  // continues the one just put back
    ASSERT_EQ(h.entries().size(), 4u);
    EXPECT_EQ(h.entries()[3], history_entry(t0 + seconds(10), t0 + seconds(13), 2, 0));
    EXPECT_EQ(encoding_of(h), plain_encoding(h));
}

TEST(History, ReadRepairsTheNextNameId) {
    struct repair_case {
        const char* name;
        int32_t stored_next;
        std::vector<std::pair<std::string, int32_t>> names;
        int32_t expected_next;
    };
    const repair_case cases[] = {
        {"kept when sound", 2, {{"a", 0}, {"b", 1}}, 2},
        {"kept when above", 9, {{"a", 0}}, 9},
        {"raised when equal to an id in use", 1, {{"a", 0}, {"b", 1}}, 2},
        {"raised when negative", -4, {{"a", 5}}, 6},
        {"zero for an empty table", -4, {}, 0},
        {"lowered when absurd", INT32_MAX, {{"a", 3}}, 4},
        {"shared ids", 0, {{"a", 7}, {"b", 7}}, 8},
    };
    for (const auto& c : cases) {
        bytes image = cat(
            {le32(1), le32(0), le32(c.stored_next), le32(static_cast<int64_t>(c.names.size()))});
        for (const auto& [n, id] : c.names) image = cat({image, str(n), le32(id)});
        memory_stream m(image);
        history h = read_history(m);
        EXPECT_EQ(h.next_name_id(), c.expected_next) << c.name;
        h.add("new", at(1, 1), at(1, 2), 0);
        EXPECT_EQ(h.entries().back().name_id, c.expected_next) << c.name;
        EXPECT_EQ(h.name_of(c.expected_next), "new") << c.name;
    }

    // When two names share an id, the first in name order owns it.
    memory_stream shared(
        cat({le32(1), le32(0), le32(8), le32(2), str("a"), le32(7), str("b"), le32(7)}));
    EXPECT_EQ(read_history(shared).name_of(7), "a");

    // No id is left above INT32_MAX: refused rather than handing out a used id.
    memory_stream full(cat({le32(1), le32(0), le32(0), le32(1), str("a"), le32(INT32_MAX)}));
    EXPECT_THROW(read_history(full), decode_error);
}

TEST(History, UpdateUsersKeepsEveryEntryInOrder) {
    history h;
    h.add("a", at(1, 1), at(1, 2), 1);
    h.add("b", at(1, 3), at(1, 4), 2);
    const history before = h;
    h.update_users({2});
    EXPECT_EQ(h, before);
    h.clear_entries();
    EXPECT_TRUE(h.entries().empty());
    EXPECT_EQ(h.next_name_id(), 2);
    EXPECT_EQ(h.name_of(1), "b");
}

}  // namespace
