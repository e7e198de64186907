// Value encodings: exact byte images, round trips over boundary values, special dates, and
// hostile inputs that must fail fast without large allocations.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "record_bytes.h"

namespace bg = boost::gregorian;
namespace bpt = boost::posix_time;

namespace {

using record_bytes::bytes;
using record_bytes::cat;
using record_bytes::le32;
using record_bytes::str;

// Runs one writer against a fresh memory_stream and returns only the bytes it produced, so each
// golden case is compared in isolation.
bytes encode(const std::function<void(mstream&)>& write) {
    memory_stream m;
    write(m);
    return m.bytes();
}

struct golden_case {
    const char* name;
    std::function<void(mstream&)> write;
    bytes expected;
};

// Integers are little-endian, so 0x01020304 is written as 04 03 02 01. A string is a 4-byte length
// followed by its bytes with no terminator. A date is a signed day count from 1970-01-01:
// 2000-01-01 is 10957. Durations are whole seconds cut toward zero, so -1.5 s is -1 and -0.5 s is
// 0. A ptime is seconds since the epoch. Positive and negative infinite dates share the images of
// 1969-12-31 and the epoch.
TEST(Encoding, GoldenByteImages) {
    const bpt::ptime epoch = epoch_ptime();
    const std::vector<golden_case> cases = {
        {"empty string", [](mstream& s) { write_string(s, ""); }, {0, 0, 0, 0}},
        {"abc", [](mstream& s) { write_string(s, "abc"); }, {3, 0, 0, 0, 0x61, 0x62, 0x63}},
        {"cstring", [](mstream& s) { write_cstring(s, "get rule"); }, str("get rule")},
        {"int32 byte order", [](mstream& s) { write_int32(s, 0x01020304); }, {4, 3, 2, 1}},
        {"int32 -2", [](mstream& s) { s << int32_t{-2}; }, {0xfe, 0xff, 0xff, 0xff}},
        {"int16", [](mstream& s) { s << int16_t{-2} << uint16_t{0x0102}; }, {0xfe, 0xff, 2, 1}},
        {"int64", [](mstream& s) { write_int64(s, 0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"bool and char", [](mstream& s) { s << true << false << 'a'; }, {1, 0, 0x61}},
        {"double 1.0", [](mstream& s) { s << 1.0; }, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"date epoch", [](mstream& s) { s << bg::date(1970, 1, 1); }, le32(0)},
        {"date 2000-01-01", [](mstream& s) { s << bg::date(2000, 1, 1); }, le32(10957)},
        {"date 1970-01-02", [](mstream& s) { s << bg::date(1970, 1, 2); }, le32(1)},
        {"date 1969-12-31", [](mstream& s) { s << bg::date(1969, 12, 31); }, le32(-1)},
        {"not-a-date", [](mstream& s) { s << bg::date(bg::not_a_date_time); }, le32(-2)},
        {"+inf date", [](mstream& s) { s << bg::date(bg::pos_infin); }, le32(-1)},
        {"-inf date", [](mstream& s) { s << bg::date(bg::neg_infin); }, le32(0)},
        {"duration 90.9 s", [](mstream& s) { s << bpt::time_duration(bpt::milliseconds(90900)); },
         le32(90)},
        {"duration -0.5 s", [](mstream& s) { s << -bpt::milliseconds(500); }, le32(0)},
        {"duration -1.5 s", [](mstream& s) { s << -bpt::milliseconds(1500); }, le32(-1)},
        {"duration nadt", [](mstream& s) { s << bpt::time_duration(bpt::not_a_date_time); },
         le32(2077252342)},
        {"duration -inf", [](mstream& s) { s << bpt::time_duration(bpt::neg_infin); },
         le32(-2077252342)},
        {"ptime +1 s", [epoch](mstream& s) { s << epoch + bpt::seconds(1); }, le32(1)},
        {"ptime 2030-09-18 18:48:44",
         [](mstream& s) {
             s << bpt::ptime(bg::date(2030, 9, 18),
                             bpt::hours(18) + bpt::minutes(48) + bpt::seconds(44));
         },
         le32(1915987724)},
        {"ptime +inf", [](mstream& s) { s << bpt::ptime(bpt::pos_infin); }, le32(2077252342)},
        {"int map key order",
         [](mstream& s) {
             // A map is written as its count followed by key-value pairs in ascending key order:
             // -3, 16, 25, whatever order the initializer used.
             s << std::map<int32_t, int32_t>{{25, 1}, {-3, 2}, {16, 3}};
         },
         cat({le32(3), le32(-3), le32(2), le32(16), le32(3), le32(25), le32(1)})},
        {"string map byte order",
         [](mstream& s) {
             // String keys sort byte by byte, and a prefix comes first, so the order is "a", "ab",
             // "b".
             s << std::map<std::string, std::string>{{"b", "1"}, {"a", "2"}, {"ab", "3"}};
         },
         cat({le32(3), str("a"), str("2"), str("ab"), str("3"), str("b"), str("1")})},
        {"string keys compare as unsigned bytes",
         [](mstream& s) {
             // Byte 0xE9 sorts after "z" (0x7A) because keys are compared as unsigned bytes. A
             // signed char compare would put it first.
             s << std::map<std::string, int32_t>{{"\xe9", 1}, {"z", 2}};
         },
         cat({le32(2), str("z"), le32(2), str("\xe9"), le32(1)})},
        {"id set ascending",
         [](mstream& s) {
             s << std::set<int32_t>{5, -1, 3};
         },
         cat({le32(3), le32(-1), le32(3), le32(5)})},
        {"id vector keeps order",
         [](mstream& s) {
             s << std::vector<int32_t>{5, -1};
         },
         cat({le32(2), le32(5), le32(-1)})},
        {"flag map",
         [](mstream& s) {
             s << std::map<int32_t, bool>{{0, true}};
         },
         cat({le32(1), le32(0), {1}})},
        {"duration map",
         [](mstream& s) {
             // Duration values use the same seconds image as a lone duration, so one hour becomes
             // 3600.
             s << std::map<int32_t, bpt::time_duration>{{2, bpt::hours(1)}};
         },
         cat({le32(1), le32(2), le32(3600)})},
        {"string vector",
         [](mstream& s) {
             s << std::vector<std::string>{"x", ""};
         },
         cat({le32(2), str("x"), str("")})},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.write), c.expected) << c.name;
}

// Writes a value, then reads it back from the same stream into a value-initialised T. It also
// requires that no bytes are left over, so reader and writer must agree on the encoded size.
template <class T>
T round_trip(const T& value) {
    memory_stream m;
    m << value;
    T out{};
    m >> out;
    EXPECT_EQ(m.bytes_left(), 0u);
    return out;
}

TEST(Encoding, IntegersRoundTripAtTheirLimits) {
    // The values sit on both sides of the one-byte and two-byte boundaries and at the sign limits,
    // where a wrong shift or sign extension would show.
    for (int32_t v : {0, 1, -1, 255, 256, 65535, 65536, INT32_MAX, INT32_MIN})
        EXPECT_EQ(round_trip(v), v);
    for (int64_t v : {int64_t{0}, int64_t{-1}, INT64_MAX, INT64_MIN}) EXPECT_EQ(round_trip(v), v);
    for (uint32_t v : {0u, 0x80000000u, UINT32_MAX}) EXPECT_EQ(round_trip(v), v);
    for (int16_t v : {int16_t{0}, int16_t{-32768}, int16_t{32767}}) EXPECT_EQ(round_trip(v), v);
    // Floating values round-trip exactly, so the encoding must carry their bit image unchanged.
    EXPECT_EQ(round_trip(-0.25), -0.25);
    EXPECT_EQ(round_trip(3.5f), 3.5f);
}

// Only a zero byte reads as false. 1, 2 and 0xFF all read as true, so the reader does not demand
// exactly 1.
TEST(Encoding, AnyNonZeroByteReadsAsTrue) {
    memory_stream m(bytes{0, 1, 2, 0xff});
    EXPECT_FALSE(read_bool(m));
    EXPECT_TRUE(read_bool(m));
    EXPECT_TRUE(read_bool(m));
    EXPECT_TRUE(read_bool(m));
}

TEST(Encoding, StringsKeepEveryByte) {
    // NUL, 0xFF and 0x80 inside the string must survive, which rules out any terminator-based or
    // text-validating read.
    const std::string binary("a\0b\xff\x80", 5);
    EXPECT_EQ(round_trip(binary), binary);
    EXPECT_EQ(round_trip(std::string(100000, 'q')), std::string(100000, 'q'));
}

TEST(Encoding, DatesAndTimesRoundTrip) {
    // 1400-01-01 and 9999-12-31 are the ends of boost's gregorian range. Both must round-trip, as
    // must the day before the epoch.
    for (auto d : {bg::date(1970, 1, 1), bg::date(2000, 1, 1), bg::date(1400, 1, 1),
                   bg::date(9999, 12, 31), bg::date(1969, 12, 31)})
        EXPECT_EQ(round_trip(d), d);
    const bpt::ptime t(bg::date(2026, 3, 29), bpt::hours(2) + bpt::seconds(7));
    EXPECT_EQ(round_trip(t), t);
    EXPECT_EQ(round_trip(bpt::time_duration(bpt::seconds(-86400))), bpt::seconds(-86400));
}

struct date_case {
    int32_t count;
    bg::date expected;
};

// Reading is not the inverse of writing for special dates. INT32_MAX-1 reads as not-a-date,
// INT32_MAX as +infinity and INT32_MIN as -infinity, while -2 is an ordinary date, 1969-12-30.
// Counts past 9999-12-31 or before 1400-01-01 saturate to the matching infinity instead of
// throwing.
TEST(Encoding, DateReaderMapsSpecialAndOutOfRangeCounts) {
    const std::vector<date_case> cases = {
        {2147483646, bg::date(bg::not_a_date_time)}, {INT32_MAX, bg::date(bg::pos_infin)},
        {INT32_MIN, bg::date(bg::neg_infin)},        {-2, bg::date(1969, 12, 30)},
        {3000000, bg::date(bg::pos_infin)},  // past 9999-12-31
        {-300000, bg::date(bg::neg_infin)},  // before 1400-01-01
        {2147483645, bg::date(bg::pos_infin)},       {INT32_MIN + 1, bg::date(bg::neg_infin)},
    };
    for (const auto& c : cases) {
        memory_stream m(le32(c.count));
        bg::date d;
        ASSERT_NO_THROW(d = read_date(m)) << c.count;
        if (c.expected.is_not_a_date())
            EXPECT_TRUE(d.is_not_a_date()) << c.count;
        else
            EXPECT_EQ(d, c.expected) << c.count;
        // A decoded date must be usable without throwing.
        EXPECT_NO_THROW((void)(d + bg::days(1))) << c.count;
    }
}

// The three pairs (7,1), (7,2), (8,3) give {7:1, 8:3}. A later value for an existing key is read
// and then dropped, so every claimed pair is still consumed.
TEST(Encoding, MapKeepsTheFirstValueOfARepeatedKey) {
    memory_stream m(cat({le32(3), le32(7), le32(1), le32(7), le32(2), le32(8), le32(3)}));
    EXPECT_EQ(read_int_map(m), (std::map<int32_t, int32_t>{{7, 1}, {8, 3}}));
    memory_stream p(cat({le32(2), str("k"), str("first"), str("k"), str("second")}));
    EXPECT_EQ(read_property_map(p), (std::map<std::string, std::string>{{"k", "first"}}));
}

// Reading clears the target first. The vector shrinks from five entries to the two decoded ones,
// and the old set and map entries are gone.
TEST(Encoding, ReadingReplacesTheTargetContents) {
    memory_stream m;
    m << std::vector<std::string>{"a", "b"} << std::set<int32_t>{1}
      << std::map<int32_t, int32_t>{{1, 1}};
    std::vector<std::string> v{"1", "2", "3", "4", "5"};
    std::set<int32_t> set{9, 10};
    std::map<int32_t, int32_t> map{{5, 5}};
    m >> v >> set >> map;
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(set, (std::set<int32_t>{1}));
    EXPECT_EQ(map, (std::map<int32_t, int32_t>{{1, 1}}));
}

// read_sequence takes a reader that returns each element. read_map takes readers that fill a key
// or value passed by reference.
TEST(Encoding, GenericContainersAcceptBothReaderShapes) {
    memory_stream m(cat({le32(2), le32(4), le32(5)}));
    std::vector<int32_t> by_value;
    read_sequence(m, by_value, read_int32, 4);
    EXPECT_EQ(by_value, (std::vector<int32_t>{4, 5}));

    memory_stream n(cat({le32(1), str("k"), le32(9)}));
    std::map<std::string, int32_t> by_ref;
    read_map(
        n, by_ref, [](mstream& s, std::string& k) { k = read_string(s); },
        [](mstream& s, int32_t& v) { v = read_int32(s); }, 8);
    EXPECT_EQ(by_ref, (std::map<std::string, int32_t>{{"k", 9}}));
}

// A stream that never ends and does not know its size, like a connection feeding zeros: only
// the fixed caps can stop a decoder here.
class endless_stream final : public mstream {
  public:
    // A stream that yields prefix_ and then zeros forever. Every read reports the full count, and
    // writes are discarded.
    explicit endless_stream(bytes prefix) : prefix_(std::move(prefix)) {}
    int close() override { return 0; }
    void flush() override {}
    int write(const void*, int count) override { return count; }
    int read(void* destination, int count) override {
        auto* to = static_cast<uint8_t*>(destination);
        for (int i = 0; i < count; ++i) {
            // pos_ keeps counting past the prefix, so consumed() shows how many bytes a decoder
            // pulled in total.
            to[i] = pos_ < prefix_.size() ? prefix_[pos_] : 0;
            ++pos_;
        }
        return count;
    }
    uint64_t consumed() const { return pos_; }

  private:
    bytes prefix_;
    uint64_t pos_ = 0;
};

struct hostile_case {
    const char* name;
    bytes input;
    std::function<void(mstream&)> read;
};

// Each input must end in decode_error before any large allocation. Both a negative length and
// INT32_MAX are refused. For a memory_stream, a count or length larger than the bytes left is
// refused too: 1000 pairs would need 8000 bytes, but only 8 follow the count.
TEST(Encoding, HostileInputsFailFastWithADecodeError) {
    const auto string_reader = [](mstream& s) { (void)read_string(s); };
    const std::vector<hostile_case> cases = {
        {"negative string length", le32(-1), string_reader},
        {"huge string length", le32(INT32_MAX), string_reader},
        {"string longer than the bytes left", cat({le32(100), str("ab")}), string_reader},
        {"negative count", le32(-5), [](mstream& s) { (void)read_id_set(s); }},
        {"count of 4 billion", le32(-1), [](mstream& s) { (void)read_string_vector(s); }},
        {"count beyond the cap", le32(0x7fffffff), [](mstream& s) { (void)read_int_map(s); }},
        {"count beyond the bytes left", cat({le32(1000), le32(1), le32(2)}),
         [](mstream& s) { (void)read_int_map(s); }},
        {"map whose values have hostile lengths", cat({le32(1), str("k"), le32(-7)}),
         [](mstream& s) { (void)read_property_map(s); }},
        {"nested count in a sequence of strings", cat({le32(2), str("a"), le32(INT32_MAX)}),
         [](mstream& s) { (void)read_string_vector(s); }},
    };
    for (const auto& c : cases) {
        memory_stream m(c.input);
        EXPECT_THROW(c.read(m), decode_error) << c.name;
    }
}

TEST(Encoding, AMapThatNeverEndsStopsAtTheCountCap) {
    // Unknown size: a claimed count within the cap is read element by element until the cap's
    // worth of pairs has arrived; one above the cap is refused before any element is read.
    endless_stream over_cap(le32(static_cast<int32_t>(encoding_limits::max_count + 1)));
    // Four bytes consumed means only the count was read before the refusal, with no element read.
    EXPECT_THROW(read_duration_map(over_cap), decode_error);
    EXPECT_EQ(over_cap.consumed(), 4u);

    endless_stream huge_string(le32(static_cast<int32_t>(encoding_limits::max_string_bytes + 1)));
    // Likewise a string length one past max_string_bytes is refused after its 4-byte prefix,
    // before any content is read.
    EXPECT_THROW(read_string(huge_string), decode_error);
    EXPECT_EQ(huge_string.consumed(), 4u);
}

TEST(Encoding, DecodeErrorIsAStreamException) {
    memory_stream m(le32(-1));
    // decode_error is caught as stream_exception here, so code that handles stream_exception also
    // catches decoding failures.
    EXPECT_THROW(read_string(m), stream_exception);
}

TEST(Encoding, TruncatedContainerThrowsStreamException) {
    memory_stream m(cat({le32(3), le32(1), le32(1)}));
    std::map<int32_t, int32_t> target{{4, 4}};
    // Three pairs are claimed but only one follows, so the read runs out of bytes midway.
    EXPECT_THROW(m >> target, stream_exception);
    // After the failed read the target still holds its old contents, so a caller never sees a
    // partly decoded map.
    EXPECT_EQ(target, (std::map<int32_t, int32_t>{{4, 4}})) << "an incomplete map is not stored";
}

}  // namespace
