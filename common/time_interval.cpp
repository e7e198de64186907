/*
 * Decides whether a time offset falls in one user's interval and sums one user's interval time. It
 * also writes and reads intervals and subrule links, and vectors of them, on an mstream. Each
 * element starts with a version number. Interval readers handle the older layout without a user
 * field, while link readers ignore the version. The vector readers pass read_sequence the smallest
 * element encoding.
 */
#include "common/time_interval.h"

#include <utility>

#include "common/encoding.h"

using boost::posix_time::time_duration;

namespace {
// Smallest encodings, for the bounded sequence readers: a version-1 interval (version, start,
// end, empty text) and a link.
constexpr uint32_t min_interval_bytes = 16;
constexpr uint32_t min_link_bytes = 12;
}  // namespace

time_interval::time_interval() : start(0, 0, 0), end(0, 0, 0) {}

time_interval::time_interval(time_duration start, time_duration end, std::string text, int32_t user)
    : start(start), end(end), text(std::move(text)), user(user) {}

bool time_interval::contains(time_duration offset, int32_t u) const {
    // A special offset, such as an infinite or not-a-date-time duration, is never inside any
    // interval.
    if (offset.is_special()) return false;
    // The interval is half-open. With start 08:00 and end 09:00, an offset of 08:00 is inside and
    // 09:00 is not.
    return u == user && !(offset < start) && offset < end;
}

time_duration interval_time_for_user(const std::vector<time_interval>& intervals, int32_t user) {
    time_duration sum(0, 0, 0);
    for (const time_interval& i : intervals)
        if (i.user == user) sum += i.end - i.start;
    return sum;
}

void write_time_interval(mstream& s, const time_interval& value) {
    write_int32(s, time_interval_version);
    write_duration(s, value.start);
    write_duration(s, value.end);
    write_string(s, value.text);
    write_int32(s, value.user);
}

time_interval read_time_interval(mstream& s) {
    const auto version = static_cast<uint32_t>(read_int32(s));
    time_duration start = read_duration(s);
    time_duration end = read_duration(s);
    std::string text = read_string(s);
    // Version 1 encodings carry no user field, so those intervals are read as belonging to user 0.
    const int32_t user = version > 1 ? read_int32(s) : 0;
    return time_interval(start, end, std::move(text), user);
}

void write_subrule_link(mstream& s, const subrule_link& value) {
    write_int32(s, subrule_link_version);
    write_int32(s, value.rule_id);
    write_int32(s, value.factor);
}

subrule_link read_subrule_link(mstream& s) {
    // The version is read only to move past it.
    read_int32(s);  // the version; every version has the same layout
    subrule_link link;
    link.rule_id = read_int32(s);
    link.factor = read_int32(s);
    return link;
}

void write_interval_vector(mstream& s, const std::vector<time_interval>& values) {
    write_sequence(s, values, write_time_interval);
}

std::vector<time_interval> read_interval_vector(mstream& s) {
    std::vector<time_interval> result;
    // The minimum encoded size of one interval is passed along with the reader for read_sequence
    // to use per element.
    read_sequence(s, result, read_time_interval, min_interval_bytes);
    return result;
}

void write_subrule_vector(mstream& s, const std::vector<subrule_link>& values) {
    write_sequence(s, values, write_subrule_link);
}

std::vector<subrule_link> read_subrule_vector(mstream& s) {
    std::vector<subrule_link> result;
    read_sequence(s, result, read_subrule_link, min_link_bytes);
    return result;
}
