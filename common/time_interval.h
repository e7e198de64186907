// The two small records a rule is made of: an allowed time window of one user and a link to a
// subrule. Both are written and read with the value encodings of common/encoding.h.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/mstream.h"

class rule;

/// Format version written for a time_interval; version 1 had no user field.
inline constexpr int32_t time_interval_version = 2;
/// Format version written for a subrule_link.
inline constexpr int32_t subrule_link_version = 1;

/// One allowed window of a rule for one user: start <= offset < end, where offsets count from
/// the start of the rule's period (midnight, Monday 00:00, the 1st of the month, January 1).
/// Nothing enforces start < end; a window with end <= start contains no offset.
struct time_interval {
    boost::posix_time::time_duration start;
    boost::posix_time::time_duration end;
    std::string text;  // free label shown by the client; never interpreted
    int32_t user = 0;  // 0 is the all-users pseudo user

    /// Start 0, end 0, empty text, user 0.
    time_interval();
    time_interval(boost::posix_time::time_duration start, boost::posix_time::time_duration end,
                  std::string text, int32_t user);

    /// True when user is this window's user and start <= offset < end. A non-finite offset is
    /// never contained.
    bool contains(boost::posix_time::time_duration offset, int32_t user) const;

    bool operator==(const time_interval&) const = default;
};

/// The sum of (end - start) over the intervals of the given user, in sequence order; 0 when
/// there is none. A reversed interval contributes a negative amount.
boost::posix_time::time_duration interval_time_for_user(const std::vector<time_interval>& intervals,
                                                        int32_t user);

/// A link from a rule to one of its subrules. Links are made by rule::add_subrule and by the
/// reader; the owning rule keeps them consistent with its index.
struct subrule_link {
    int32_t rule_id = 0;  // id of the subrule in the core's rule map
    int32_t factor = 0;   // time charged to the owner is multiplied by this on its way down
    /// The linked rule, set by rule::resolve_subrules; never owned, never written. nullptr
    /// (unresolved) until resolved, after reading, and after rule::set_subrule.
    rule* target = nullptr;

    /// Compares rule id and factor (the saved fields).
    bool operator==(const subrule_link& other) const {
        return rule_id == other.rule_id && factor == other.factor;
    }
};

/// Version 2, start, end (whole seconds), text, user.
void write_time_interval(mstream& s, const time_interval& value);
/// Reads either version; a version-1 record gets user 0.
time_interval read_time_interval(mstream& s);

/// Version 1, rule id, factor.
void write_subrule_link(mstream& s, const subrule_link& value);
/// Reads a link; it comes back unresolved.
subrule_link read_subrule_link(mstream& s);

/// Count, then each interval. The reader is bounded like every container decoder.
void write_interval_vector(mstream& s, const std::vector<time_interval>& values);
std::vector<time_interval> read_interval_vector(mstream& s);

/// Count, then each link. Links read back unresolved.
void write_subrule_vector(mstream& s, const std::vector<subrule_link>& values);
std::vector<subrule_link> read_subrule_vector(mstream& s);
