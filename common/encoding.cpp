/*
 * Implements the value encodings over an mstream. Every integer passes through put and get, which
 * lay bytes out little-endian by shifting, whatever the host byte order; signed values travel as
 * their unsigned twins and floating-point values as their bit images. Decoders of lengths and
 * counts check the sign, the limit and, when the stream knows it, the bytes left, before anything
 * is allocated. Dates count days from 1970-01-01 and date-times whole seconds from its midnight,
 * with reserved numbers for the special values. Container readers pass the smallest encoding of
 * one element so that read_count can refuse counts the stream cannot hold.
 */
#include "common/encoding.h"

#include <climits>
#include <cstring>
#include <stdexcept>

namespace bpt = boost::posix_time;
namespace bg = boost::gregorian;

namespace {

// What a special duration or date-time is written as: the value the encoding has always had
// on disk for not-a-date-time and the infinities.
constexpr int32_t special_time_seconds = 2077252342;

// The date reader's special counts.
constexpr int32_t not_a_date_count = 2147483646;
// Together with not_a_date_count, these are the counts read_date maps straight to special dates,
// before any range check.
constexpr int32_t pos_infin_count = INT32_MAX;
constexpr int32_t neg_infin_count = INT32_MIN;

// Emits the lowest byte first: put<uint32_t>(s, 0x01020304) writes 04 03 02 01.
template <class U>
void put(mstream& s, U value) {
    uint8_t bytes[sizeof(U)];
    for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    s.write(bytes, sizeof(U));
}

// Reassembles the bytes in put's order, each one widened to U before it is shifted, so all eight
// bytes of a 64-bit value land in place.
template <class U>
U get(mstream& s) {
    uint8_t bytes[sizeof(U)];
    s.read(bytes, sizeof(U));
    U value = 0;
    for (size_t i = 0; i < sizeof(U); ++i)
        value |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    return value;
}

// The earliest and latest day counts the date type can hold.
int32_t first_day_count() {
    // The minimum date lies before the epoch, so this count is negative; like last_day_count it is
    // computed once, on first use, and then reused.
    static const int32_t count =
        static_cast<int32_t>((bg::date(bg::min_date_time) - epoch_date()).days());
    return count;
}
int32_t last_day_count() {
    static const int32_t count =
        static_cast<int32_t>((bg::date(bg::max_date_time) - epoch_date()).days());
    return count;
}

}  // namespace

void write_bool(mstream& s, bool value) {
    put<uint8_t>(s, value ? 1 : 0);
}
bool read_bool(mstream& s) {
    return get<uint8_t>(s) != 0;
}
void write_char(mstream& s, char value) {
    put<uint8_t>(s, static_cast<uint8_t>(value));
}
char read_char(mstream& s) {
    return static_cast<char>(get<uint8_t>(s));
}
// The sign travels through the unsigned cast: -1 is written as FF FF, and read_int16 casts back to
// restore it.
void write_int16(mstream& s, int16_t value) {
    put<uint16_t>(s, static_cast<uint16_t>(value));
}
int16_t read_int16(mstream& s) {
    return static_cast<int16_t>(get<uint16_t>(s));
}
void write_uint16(mstream& s, uint16_t value) {
    put<uint16_t>(s, value);
}
uint16_t read_uint16(mstream& s) {
    return get<uint16_t>(s);
}
void write_int32(mstream& s, int32_t value) {
    put<uint32_t>(s, static_cast<uint32_t>(value));
}
int32_t read_int32(mstream& s) {
    return static_cast<int32_t>(get<uint32_t>(s));
}
void write_uint32(mstream& s, uint32_t value) {
    put<uint32_t>(s, value);
}
uint32_t read_uint32(mstream& s) {
    return get<uint32_t>(s);
}
void write_int64(mstream& s, int64_t value) {
    put<uint64_t>(s, static_cast<uint64_t>(value));
}
int64_t read_int64(mstream& s) {
    return static_cast<int64_t>(get<uint64_t>(s));
}
void write_uint64(mstream& s, uint64_t value) {
    put<uint64_t>(s, value);
}
uint64_t read_uint64(mstream& s) {
    return get<uint64_t>(s);
}

// memcpy copies the bit image exactly, so -0.0 and NaN bit patterns come back unchanged from
// read_float.
void write_float(mstream& s, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put<uint32_t>(s, bits);
}
float read_float(mstream& s) {
    const uint32_t bits = get<uint32_t>(s);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
void write_double(mstream& s, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put<uint64_t>(s, bits);
}
double read_double(mstream& s) {
    const uint64_t bits = get<uint64_t>(s);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The limit is INT32_MAX because the count is written signed and read_count refuses negative
// counts; a larger size would wrap to a wrong count.
void write_count(mstream& s, size_t count) {
    if (count > static_cast<size_t>(INT32_MAX))
        throw std::length_error("container too large for a 32-bit count");
    write_int32(s, static_cast<int32_t>(count));
}

// Example: min_element_bytes 4, count 10 and 30 bytes left gives need 40 > 30, so it throws before
// the caller reserves anything. When bytes_left is empty, only the sign and max_count checks
// apply.
uint32_t read_count(mstream& s, uint32_t min_element_bytes, const char* what) {
    const int32_t count = read_int32(s);
    if (count < 0)
        throw decode_error(std::string(what) + " count " + std::to_string(count) + " is negative");
    const auto n = static_cast<uint32_t>(count);
    if (n > encoding_limits::max_count)
        throw decode_error(std::string(what) + " count " + std::to_string(n) +
                           " exceeds the limit");
    if (auto left = s.bytes_left()) {
        // The product is taken in 64 bits, so max_count times any 32-bit element size cannot
        // overflow; a minimum of 0 counts as 1.
        const uint64_t need =
            static_cast<uint64_t>(n) * (min_element_bytes ? min_element_bytes : 1);
        if (need > *left)
            throw decode_error(std::string(what) + " count " + std::to_string(n) +
                               " needs more bytes than are left");
    }
    return n;
}

void write_string(mstream& s, const std::string& value) {
    write_count(s, value.size());
    // The int cast cannot wrap because write_count has already refused sizes above INT32_MAX; an
    // empty string writes only its count.
    if (!value.empty()) s.write(value.data(), static_cast<int>(value.size()));
}

// All three checks run before the string is sized, so a corrupt length allocates at most
// max_string_bytes; length 0 gives an empty string without a read.
std::string read_string(mstream& s) {
    const int32_t length = read_int32(s);
    if (length < 0) throw decode_error("string length " + std::to_string(length) + " is negative");
    if (static_cast<uint32_t>(length) > encoding_limits::max_string_bytes)
        throw decode_error("string length " + std::to_string(length) + " exceeds the limit");
    if (auto left = s.bytes_left(); left && static_cast<uint64_t>(length) > *left)
        throw decode_error("string length " + std::to_string(length) +
                           " is more than the bytes left");
    std::string value(static_cast<size_t>(length), '\0');
    if (length > 0) s.read(value.data(), length);
    return value;
}

// A null pointer is written as the empty string, a count of 0.
void write_cstring(mstream& s, const char* text) {
    write_string(s, text ? std::string(text) : std::string());
}

bg::date epoch_date() {
    return bg::date(1970, 1, 1);
}
bpt::ptime epoch_ptime() {
    return bpt::ptime(epoch_date());
}

// Integer division truncates toward zero: -1.5 s is -1500000 microsecond ticks, divided by 1000000
// to give -1.
void write_duration(mstream& s, bpt::time_duration value) {
    if (value.is_special()) {
        write_int32(s, value.is_neg_infinity() ? -special_time_seconds : special_time_seconds);
        return;
    }
    // Truncation toward zero; a count that does not fit keeps its low 32 bits.
    const int64_t seconds = value.ticks() / bpt::time_duration::ticks_per_second();
    // The casts keep the low 32 bits: 4294967301 seconds (2^32 + 5) is written as 5.
    write_int32(s, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds))));
}

// Every 32-bit count becomes an ordinary duration, including 2077252342 and -2077252342.
bpt::time_duration read_duration(mstream& s) {
    return bpt::seconds(read_int32(s));
}

// Days relative to the epoch: 1970-01-02 is written as 1 and 1969-12-31 as -1.
void write_date(mstream& s, bg::date value) {
    if (value.is_not_a_date()) return write_int32(s, -2);
    if (value.is_pos_infinity()) return write_int32(s, -1);
    if (value.is_neg_infinity()) return write_int32(s, 0);
    write_int32(s, static_cast<int32_t>((value - epoch_date()).days()));
}

// Special counts are checked first, then the count is clamped to the date type's range, so adding
// the days below never throws; a count of 3000000, past 9999-12-31, reads as +infinity.
bg::date read_date(mstream& s) {
    const int32_t count = read_int32(s);
    if (count == not_a_date_count) return bg::date(bg::not_a_date_time);
    if (count == pos_infin_count) return bg::date(bg::pos_infin);
    if (count == neg_infin_count) return bg::date(bg::neg_infin);
    if (count > last_day_count()) return bg::date(bg::pos_infin);
    if (count < first_day_count()) return bg::date(bg::neg_infin);
    return epoch_date() + bg::days(count);
}

// Specials are written directly because they have no distance from the epoch; ordinary values go
// through write_duration, with its truncation and 32-bit wrap.
void write_ptime(mstream& s, bpt::ptime value) {
    if (value.is_special()) {
        write_int32(s, value.is_neg_infinity() ? -special_time_seconds : special_time_seconds);
        return;
    }
    static const bpt::ptime epoch = epoch_ptime();  // made once: every history entry has two
    write_duration(s, value - epoch);
}

// Example: 86400 seconds reads as 1970-01-02 00:00:00.
bpt::ptime read_ptime(mstream& s) {
    static const bpt::ptime epoch = epoch_ptime();
    return epoch + read_duration(s);
}

// ---- Containers ----------------------------------------------------------------------------

namespace {
// Smallest encodings, for the bounds on counts.
constexpr uint32_t string_min = 4;
// Four bytes is the exact size of an int32, and string_min is also 4 because even an empty string
// carries its 4-byte length.
constexpr uint32_t int32_size = 4;
}  // namespace

void write_string_vector(mstream& s, const std::vector<std::string>& values) {
    write_sequence(s, values, write_string);
}
// Each reader passes the smallest encoding of one element, so read_count can refuse a count larger
// than the bytes left could hold.
std::vector<std::string> read_string_vector(mstream& s) {
    std::vector<std::string> values;
    read_sequence(s, values, read_string, string_min);
    return values;
}
void write_id_vector(mstream& s, const std::vector<int32_t>& values) {
    write_sequence(s, values, write_int32);
}
std::vector<int32_t> read_id_vector(mstream& s) {
    std::vector<int32_t> values;
    read_sequence(s, values, read_int32, int32_size);
    return values;
}
void write_id_set(mstream& s, const std::set<int32_t>& values) {
    write_set(s, values, write_int32);
}
std::set<int32_t> read_id_set(mstream& s) {
    std::set<int32_t> values;
    read_set(s, values, read_int32, int32_size);
    return values;
}
void write_property_map(mstream& s, const std::map<std::string, std::string>& values) {
    write_map(s, values, write_string, write_string);
}
std::map<std::string, std::string> read_property_map(mstream& s) {
    std::map<std::string, std::string> values;
    // A pair of strings needs at least two length prefixes, 8 bytes.
    read_map(s, values, read_string, read_string, 2 * string_min);
    return values;
}
void write_name_id_map(mstream& s, const std::map<std::string, int32_t>& values) {
    write_map(s, values, write_string, write_int32);
}
std::map<std::string, int32_t> read_name_id_map(mstream& s) {
    std::map<std::string, int32_t> values;
    read_map(s, values, read_string, read_int32, string_min + int32_size);
    return values;
}
void write_duration_map(mstream& s, const std::map<int32_t, bpt::time_duration>& values) {
    write_map(s, values, write_int32, write_duration);
}
std::map<int32_t, bpt::time_duration> read_duration_map(mstream& s) {
    std::map<int32_t, bpt::time_duration> values;
    read_map(s, values, read_int32, read_duration, 2 * int32_size);
    return values;
}
void write_flag_map(mstream& s, const std::map<int32_t, bool>& values) {
    write_map(s, values, write_int32, write_bool);
}
std::map<int32_t, bool> read_flag_map(mstream& s) {
    std::map<int32_t, bool> values;
    // An int32 key plus a one-byte flag: 5 bytes a pair.
    read_map(s, values, read_int32, read_bool, int32_size + 1);
    return values;
}
void write_int_map(mstream& s, const std::map<int32_t, int32_t>& values) {
    write_map(s, values, write_int32, write_int32);
}
std::map<int32_t, int32_t> read_int_map(mstream& s) {
    std::map<int32_t, int32_t> values;
    read_map(s, values, read_int32, read_int32, 2 * int32_size);
    return values;
}
