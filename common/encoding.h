// The value encodings shared by the database file and the control protocol.
//
// Byte order: every multi-byte value is little-endian, built and taken apart with explicit
// shifts. There are no tags, names, alignment or checksums: a reader must know what comes next.
// Decoders are bounded: a negative or oversized length or count throws decode_error before
// anything is allocated, and containers grow only as their elements actually arrive.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mstream.h"

namespace encoding_limits {
/// Longest string a decoder accepts.
inline constexpr uint32_t max_string_bytes = 16u << 20;
/// Most elements or pairs a container decoder accepts.
inline constexpr uint32_t max_count = 16u << 20;
/// Elements reserved ahead at most; beyond that a container grows as elements arrive.
inline constexpr uint32_t max_reserve = 1024;
}  // namespace encoding_limits

// ---- Fixed-width values ------------------------------------------------------------------

/// Flag: one byte, 1 for true and 0 for false; any non-zero byte reads as true.
void write_bool(mstream& s, bool value);
bool read_bool(mstream& s);

/// One byte as it stands.
void write_char(mstream& s, char value);
char read_char(mstream& s);

void write_int16(mstream& s, int16_t value);
int16_t read_int16(mstream& s);
void write_uint16(mstream& s, uint16_t value);
uint16_t read_uint16(mstream& s);

/// Ids, counts, versions, statuses and enumerations: four bytes, two's complement.
void write_int32(mstream& s, int32_t value);
int32_t read_int32(mstream& s);
void write_uint32(mstream& s, uint32_t value);
uint32_t read_uint32(mstream& s);

void write_int64(mstream& s, int64_t value);
int64_t read_int64(mstream& s);
void write_uint64(mstream& s, uint64_t value);
uint64_t read_uint64(mstream& s);

/// Floating-point numbers as their IEEE bit images (4 and 8 bytes).
void write_float(mstream& s, float value);
float read_float(mstream& s);
void write_double(mstream& s, double value);
double read_double(mstream& s);

// ---- Strings -----------------------------------------------------------------------------

/// A 32-bit byte count, then the bytes; no terminator, no character-set conversion.
void write_string(mstream& s, const std::string& value);
/// Reads a string. Throws decode_error for a negative length, a length above
/// encoding_limits::max_string_bytes or one longer than the bytes the stream has left.
std::string read_string(mstream& s);
/// Writes a NUL-terminated text exactly as write_string writes its bytes up to the NUL.
void write_cstring(mstream& s, const char* text);

// ---- Dates and times ---------------------------------------------------------------------

/// 1970-01-01, the day that dates count from.
boost::gregorian::date epoch_date();
/// 1970-01-01 00:00:00 (local wall-clock time), the moment date-times count from.
boost::posix_time::ptime epoch_ptime();

/// Whole seconds as a signed 32-bit count, truncated toward zero (-1.5 s is written as -1);
/// the low 32 bits of a count that does not fit. not-a-date-time and +infinity are written as
/// 2077252342, -infinity as -2077252342.
void write_duration(mstream& s, boost::posix_time::time_duration value);
/// Seconds to a duration; never a special value.
boost::posix_time::time_duration read_duration(mstream& s);

/// Days since 1970-01-01 as a signed 32-bit count. not-a-date is written as -2, +infinity as
/// -1 and -infinity as 0.
void write_date(mstream& s, boost::gregorian::date value);
/// Days since 1970-01-01 to a date. 2147483646, 2147483647 and -2147483648 read as not-a-date,
/// +infinity and -infinity; a count outside the date type's range (1400-01-01 to 9999-12-31)
/// reads as +infinity or -infinity by its sign, so a decoded date never throws later.
boost::gregorian::date read_date(mstream& s);

/// Whole seconds since 1970-01-01 00:00:00 with the duration encoding (specials as there).
void write_ptime(mstream& s, boost::posix_time::ptime value);
/// The epoch date-time plus the seconds read; never a special value.
boost::posix_time::ptime read_ptime(mstream& s);

// ---- Bounds for container and record decoders --------------------------------------------

/// Reads a 32-bit element count and checks it: negative, above encoding_limits::max_count, or
/// needing more than count * min_element_bytes bytes when the stream knows how many are left,
/// throws decode_error naming what. min_element_bytes is the smallest encoding of one element
/// (or key and value pair), at least 1.
uint32_t read_count(mstream& s, uint32_t min_element_bytes, const char* what);

/// Writes a container size as the 32-bit count; a size above INT32_MAX throws
/// std::length_error instead of writing a wrong count.
void write_count(mstream& s, size_t count);

namespace encoding_detail {
/// Calls a reader in either shape: T f(mstream&) or void f(mstream&, T&) (which then fills a
/// value-initialised T).
template <class T, class Reader>
T read_with(mstream& s, Reader& reader) {
    if constexpr (std::is_invocable_v<Reader&, mstream&, T&>) {
        T value{};
        reader(s, value);
        return value;
    } else {
        return reader(s);
    }
}
inline size_t reserve_for(uint32_t count) {
    return count < encoding_limits::max_reserve ? count : encoding_limits::max_reserve;
}
}  // namespace encoding_detail

// ---- Generic containers (records reuse these) --------------------------------------------

/// Writes the count, then each element in sequence order with write_element(s, element).
template <class T, class WriteElement>
void write_sequence(mstream& s, const std::vector<T>& values, WriteElement write_element) {
    write_count(s, values.size());
    for (const T& v : values) write_element(s, v);
}

/// Reads a bounded count, then that many elements with read_element (either reader shape);
/// the result replaces target's contents only once every element has been read.
template <class T, class ReadElement>
void read_sequence(mstream& s, std::vector<T>& target, ReadElement read_element,
                   uint32_t min_element_bytes = 1) {
    const uint32_t count = read_count(s, min_element_bytes, "sequence");
    std::vector<T> result;
    result.reserve(encoding_detail::reserve_for(count));
    for (uint32_t i = 0; i < count; ++i)
        result.push_back(encoding_detail::read_with<T>(s, read_element));
    target = std::move(result);
}

/// Writes the count, then the members in ascending order.
template <class T, class Compare, class WriteElement>
void write_set(mstream& s, const std::set<T, Compare>& values, WriteElement write_element) {
    write_count(s, values.size());
    for (const T& v : values) write_element(s, v);
}

/// Reads a bounded count and that many members; a repeated member is stored once.
template <class T, class Compare, class ReadElement>
void read_set(mstream& s, std::set<T, Compare>& target, ReadElement read_element,
              uint32_t min_element_bytes = 1) {
    const uint32_t count = read_count(s, min_element_bytes, "set");
    std::set<T, Compare> result;
    for (uint32_t i = 0; i < count; ++i)
        result.insert(encoding_detail::read_with<T>(s, read_element));
    target = std::move(result);
}

/// Writes the count, then every key and value in ascending key order (std::map's order: 32-bit
/// keys numerically, string keys byte-wise as unsigned bytes).
template <class K, class V, class Compare, class WriteKey, class WriteValue>
void write_map(mstream& s, const std::map<K, V, Compare>& values, WriteKey write_key,
               WriteValue write_value) {
    write_count(s, values.size());
    for (const auto& [k, v] : values) {
        write_key(s, k);
        write_value(s, v);
    }
}

/// Reads a bounded count and that many pairs; when a key repeats, the first value stays.
/// min_pair_bytes is the smallest encoding of one key and value.
template <class K, class V, class Compare, class ReadKey, class ReadValue>
void read_map(mstream& s, std::map<K, V, Compare>& target, ReadKey read_key, ReadValue read_value,
              uint32_t min_pair_bytes = 2) {
    const uint32_t count = read_count(s, min_pair_bytes, "map");
    std::map<K, V, Compare> result;
    for (uint32_t i = 0; i < count; ++i) {
        K key = encoding_detail::read_with<K>(s, read_key);
        V value = encoding_detail::read_with<V>(s, read_value);
        result.emplace(std::move(key), std::move(value));
    }
    target = std::move(result);
}

// ---- The containers of plain values ------------------------------------------------------

void write_string_vector(mstream& s, const std::vector<std::string>& values);
std::vector<std::string> read_string_vector(mstream& s);
/// Group-id lists of the protocol.
void write_id_vector(mstream& s, const std::vector<int32_t>& values);
std::vector<int32_t> read_id_vector(mstream& s);
void write_id_set(mstream& s, const std::set<int32_t>& values);
std::set<int32_t> read_id_set(mstream& s);
/// Properties: string to string.
void write_property_map(mstream& s, const std::map<std::string, std::string>& values);
std::map<std::string, std::string> read_property_map(mstream& s);
/// The history's name table: string to 32-bit id.
void write_name_id_map(mstream& s, const std::map<std::string, int32_t>& values);
std::map<std::string, int32_t> read_name_id_map(mstream& s);
/// User id to duration (4 + 4 bytes a pair).
void write_duration_map(mstream& s,
                        const std::map<int32_t, boost::posix_time::time_duration>& values);
std::map<int32_t, boost::posix_time::time_duration> read_duration_map(mstream& s);
/// User id to flag (4 + 1 bytes a pair).
void write_flag_map(mstream& s, const std::map<int32_t, bool>& values);
std::map<int32_t, bool> read_flag_map(mstream& s);
/// User id to 32-bit integer (4 + 4 bytes a pair).
void write_int_map(mstream& s, const std::map<int32_t, int32_t>& values);
std::map<int32_t, int32_t> read_int_map(mstream& s);
