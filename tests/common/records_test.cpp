// Program, group, user, interval and link records: exact byte images, older versions read and
// written back as the current one, and inputs that are cut short or lie about their counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/encoding.h"
#include "common/record_io.h"
#include "record_bytes.h"

using namespace record_bytes;
using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

namespace {

// Each case carries a name for the failure message, the expected image, and a lambda, so that the
// encoding is produced only inside the checking loop.
struct golden_case {
    const char* name;
    std::function<bytes()> encode;
    bytes expected;
};

// Checks each writer's output byte for byte against a hand-built image. Every record starts with a
// version word, except the user entry.
TEST(Records, GoldenByteImages) {
    program_group pg;
    pg.name = "G";
    pg.groups = {20, 17};
    pg.programs = {16};
    pg.spare = 77;  // never encoded
    locker_group lg;
    lg.name = "L";
    lg.rules = {19, 18};
    program p;
    p.name = "Game";
    p.paths = {"/g/a", "/g/b"};
    p.size = 0x01020304;
    p.checksum = 0xCAFEBABE;
    p.rule_id = 26;
    subrule_link link;
    link.rule_id = 17;
    link.factor = 1;

    // Cases marked [&] capture pg, lg, p and link by reference. Those locals must outlive the
    // vector.
    const std::vector<golden_case> cases = {
        {"interval",
         [] {
             // Traced: version 2, then start 3600 = 0x0E10 and end 7200 = 0x1C20, both
             // little-endian. The empty name is just a zero length with no bytes after it, and
             // user 3 comes last.
             return encode(time_interval(seconds(3600), seconds(7200), "", 3), write_time_interval);
         },
         {0x02, 0, 0, 0, 0x10, 0x0E, 0, 0, 0x20, 0x1C, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0}},
        {"interval drops fractions",
         [] {
             // 90.9 s is written as 90: only whole seconds are encoded, and the fraction is
             // dropped rather than rounded up.
             return encode(time_interval(seconds(90) + milliseconds(900), seconds(91), "x", 0),
                           write_time_interval);
         },
         cat({le32(2), le32(90), le32(91), str("x"), le32(0)})},
        {"link",
         [&] { return encode(link, write_subrule_link); },
         {0x01, 0, 0, 0, 0x11, 0, 0, 0, 0x01, 0, 0, 0}},
        {"program group: member groups first", [&] { return encode(pg, write_program_group); },
         cat({le32(1), str("G"), le32(2), le32(17), le32(20), le32(1), le32(16)})},
        {"locker group: rules first", [&] { return encode(lg, write_locker_group); },
         cat({le32(1), str("L"), le32(2), le32(18), le32(19), le32(0)})},
        {"user entry has no version",
         [] { return encode(user_entry("kid", -5), write_user_entry); },
         cat({str("kid"), le32(-5)})},
        {"program", [&] { return encode(p, write_program); },
         cat({le32(2), str("Game"), le32(2), str("/g/a"), str("/g/b"), le32(0x01020304),
              le32(0xCAFEBABE), le32(26)})},
        {"new program", [] { return encode(program(), write_program); },
         cat({le32(2), str(""), le32(0), le32(0), le32(0), le32(0)})},
        {"user map in id order",
         [] {
             // The map is built with id 3 first, but the image expects the entry for -1 before the
             // one for 3.
             return encode(user_map{{3, user_entry("c")}, {-1, user_entry("a", 1)}},
                           write_user_map);
         },
         cat({le32(2), le32(-1), str("a"), le32(1), le32(3), str("c"), le32(0)})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.encode(), c.expected) << c.name;
}

// Writes a value, reads it back with the reader, and checks it equals the original.
template <class T, class Writer, class Reader>
void expect_round_trip(const T& value, Writer write, Reader read) {
    // One stream serves both the write and the read. The zero bytes_left check shows that the
    // reader consumes exactly what the writer produced, no more and no less.
    memory_stream m;
    write(m, value);
    EXPECT_EQ(read(m), value);
    EXPECT_EQ(m.bytes_left(), 0u);
}

// Uses edge values: size UINT32_MAX, rule_id INT32_MIN, and two paths that differ only in letter
// case, both of which must survive.
TEST(Records, RoundTripsKeepEveryField) {
    program p;
    p.name = "x";
    p.paths = {"/a", "/A"};
    p.size = UINT32_MAX;
    p.checksum = 1;
    p.rule_id = INT32_MIN;
    expect_round_trip(program(), write_program, read_program);
    expect_round_trip(p, write_program, read_program);
    expect_round_trip(program_map{{16, p}, {17, program()}}, write_program_map, read_program_map);

    program_group pg{"root", {1, 2}, {INT32_MAX}, 0};
    expect_round_trip(program_group_map{{0, pg}}, write_program_group_map, read_program_group_map);
    locker_group lg{"root", {16, 17}, {}};
    expect_round_trip(locker_group_map{{0, lg}, {5, locker_group()}}, write_locker_group_map,
                      read_locker_group_map);
    // One name holds non-ASCII bytes; it must come back byte for byte.
    expect_round_trip(user_map{{0, user_entry("")}, {7, user_entry("\xC3\xA9", 9)}}, write_user_map,
                      read_user_map);
    // A negative start, an end beyond a day and a negative user all survive the trip.
    expect_round_trip(std::vector<time_interval>{time_interval(seconds(-5), hours(200), "t", -1)},
                      write_interval_vector, read_interval_vector);

    memory_stream m;
    subrule_link l;
    l.rule_id = 18;
    l.factor = -3;
    write_subrule_vector(m, std::vector<subrule_link>{l, l});
    const std::vector<subrule_link> back = read_subrule_vector(m);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], l);
    // The link's target is not part of the encoding. A freshly read link has a null target until
    // it is resolved against a rule map.
    EXPECT_EQ(back[1].target, nullptr);
}

TEST(Records, ReadingAGroupKeepsTheTargetsSpareField) {
    memory_stream m(encode(program_group{"g", {1}, {2}, 5}, write_program_group));
    program_group target;
    target.spare = 9;
    // Reading into an existing group replaces the encoded fields but leaves spare as the target
    // had it: 9, not the 5 that was written.
    read_program_group_into(m, target);
    EXPECT_EQ(target, (program_group{"g", {1}, {2}, 9}));
}

TEST(Records, Version1IntervalReadsUserZeroAndIsWrittenBackAsVersion2) {
    // A version-1 interval has no user field, so the 99 that follows must not be consumed as one.
    memory_stream m(cat({le32(1), le32(10), le32(20), str("old"), le32(99)}));
    const time_interval i = read_time_interval(m);
    EXPECT_EQ(i, time_interval(seconds(10), seconds(20), "old", 0));
    EXPECT_EQ(read_int32(m), 99);  // the next value is untouched
    // Writing always uses version 2, so an old record gains a user field of 0 when saved again.
    EXPECT_EQ(encode(i, write_time_interval),
              cat({le32(2), le32(10), le32(20), str("old"), le32(0)}));
}

// Creates a three-byte temporary file whose path goes into the program images. The process id in
// the name keeps concurrent test runs apart, and TearDown deletes the file.
class ProgramFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (std::filesystem::temp_directory_path() /
                 ("pladorn_records_" + std::to_string(::getpid()) + ".exe"))
                    .string();
        std::ofstream(path_, std::ios::binary) << "abc";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(ProgramFile, OldVersionsAreOnlyMarkedWhileDecoding) {
    // The same image is decoded as versions 0, 1 and 2. Size 1234 and checksum 42 do not match the
    // three-byte file, yet they are kept as read.
    for (int32_t version : {0, 1, 2}) {
        SCOPED_TRACE(version);
        memory_stream m(
            cat({le32(version), str("P"), le32(1), str(path_), le32(1234), le32(42), le32(30)}));
        program_map programs;
        programs[16] = read_program(m);
        // Decoding never touches the file, whatever the version.
        EXPECT_EQ(programs[16].size, 1234u);
        EXPECT_EQ(programs[16].checksum, 42u);
        // Only versions below 2 are flagged as having a stale identity.
        EXPECT_EQ(programs[16].identity_stale, version < 2);
        const program& p = programs[16];
        // Whatever version was read, the write-back is version 2 with the decoded size and
        // checksum unchanged.
        EXPECT_EQ(encode(p, write_program), cat({le32(2), str("P"), le32(1), str(path_),
                                                 le32(p.size), le32(p.checksum), le32(30)}));
    }
}

// add_path drops only exact byte duplicates. A case variant and a prefix of an existing path are
// both kept, in the order they were added.
TEST(Records, AddPathComparesBytesExactly) {
    program p;
    p.add_path("C:\\Games\\a.exe");
    p.add_path("C:\\Games\\a.exe");
    p.add_path("c:\\games\\A.EXE");
    p.add_path("C:\\Games\\a.ex");
    EXPECT_EQ(p.paths, (std::vector<std::string>{"C:\\Games\\a.exe", "c:\\games\\A.EXE",
                                                 "C:\\Games\\a.ex"}));
}

TEST(Records, IntervalContainsAndTimePerUser) {
    // The interval covers [0 s, 3600 s) for user 5 only. The cases test both ends, a negative
    // offset, another user, and the three special durations, all of which must be outside.
    const time_interval i(seconds(0), seconds(3600), "", 5);
    struct contains_case {
        time_duration offset;
        int32_t user;
        bool expected;
    };
    const contains_case cases[] = {
        {seconds(0), 5, true},
        {seconds(3599), 5, true},
        {seconds(3600), 5, false},
        {seconds(-1), 5, false},
        {seconds(10), 0, false},
        {time_duration(boost::posix_time::not_a_date_time), 5, false},
        {time_duration(boost::posix_time::pos_infin), 5, false},
        {time_duration(boost::posix_time::neg_infin), 5, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(i.contains(c.offset, c.user), c.expected)
            << boost::posix_time::to_simple_string(c.offset) << " user " << c.user;
    // An interval whose end comes before its start contains nothing.
    EXPECT_FALSE(time_interval(hours(2), hours(1), "", 0).contains(hours(1), 0));

    const std::vector<time_interval> list = {time_interval(hours(0), hours(1), "", 0),
                                             time_interval(hours(2), hours(3), "", 1),
                                             time_interval(hours(5), hours(6), "", 0)};
    // The sum is per user. User 0 owns 0–1 h and 5–6 h, giving 2 h; user 7 owns nothing and gets
    // 0.
    EXPECT_EQ(interval_time_for_user(list, 0), hours(2));
    EXPECT_EQ(interval_time_for_user(list, 1), hours(1));
    EXPECT_EQ(interval_time_for_user(list, 7), hours(0));
}

// Every record, cut at every length short of its full encoding, fails with the stream's
// exception instead of producing a half-read value or crashing.
TEST(Records, TruncatedRecordsFailCleanly) {
    program p;
    p.name = "n";
    p.paths = {"/p"};
    const std::vector<std::pair<const char*, bytes>> images = {
        {"program map", encode(program_map{{1, p}}, write_program_map)},
        {"program group map",
         encode(program_group_map{{0, program_group{"g", {1}, {2}, 0}}}, write_program_group_map)},
        {"locker group map",
         encode(locker_group_map{{0, locker_group{"l", {1}, {2}}}}, write_locker_group_map)},
        {"user map", encode(user_map{{1, user_entry("u", 2)}}, write_user_map)},
        {"intervals", encode(std::vector<time_interval>{time_interval()}, write_interval_vector)},
        {"links", encode(std::vector<subrule_link>{subrule_link()}, write_subrule_vector)},
    };
    // readers[k] must decode images[k]: the two vectors are paired by index, so their orders must
    // stay in step.
    const std::vector<std::function<void(mstream&)>> readers = {
        [](mstream& s) { read_program_map(s); },      [](mstream& s) { read_program_group_map(s); },
        [](mstream& s) { read_locker_group_map(s); }, [](mstream& s) { read_user_map(s); },
        [](mstream& s) { read_interval_vector(s); },  [](mstream& s) { read_subrule_vector(s); },
    };
    for (size_t k = 0; k < images.size(); ++k) {
        const bytes& full = images[k].second;
        // Every prefix from empty up to one byte short must throw stream_exception.
        for (size_t cut = 0; cut < full.size(); ++cut) {
            memory_stream m(bytes(full.begin(), full.begin() + cut));
            EXPECT_THROW(readers[k](m), stream_exception) << images[k].first << " cut " << cut;
        }
        memory_stream whole(full);
        // The full image must read without throwing, which shows the failures above came from the
        // cuts and not from a bad image.
        EXPECT_NO_THROW(readers[k](whole)) << images[k].first;
    }
}

// Counts that promise more elements than the input could hold fail before anything is
// allocated for them.
TEST(Records, HugeCountsFailFast) {
    const std::vector<std::function<void(mstream&)>> readers = {
        [](mstream& s) { read_program_map(s); },      [](mstream& s) { read_user_map(s); },
        [](mstream& s) { read_locker_group_map(s); }, [](mstream& s) { read_interval_vector(s); },
        [](mstream& s) { read_subrule_vector(s); },
    };
    // INT32_MAX, a negative count and 1000 are each followed by only 64 zero bytes. The expected
    // error is decode_error rather than the stream's end-of-input exception, so the count is
    // rejected before any elements are read.
    for (int32_t count : {INT32_MAX, -1, 1000}) {
        for (const auto& read : readers) {
            memory_stream m(cat({le32(count), bytes(64, 0)}));
            EXPECT_THROW(read(m), decode_error) << count;
        }
    }
}

}  // namespace
