/*
 * Implements the rule's copying, comparison, subrule-link bookkeeping, per-user rebuild and
 * encoding. Links live in m_links, and m_link_index maps a rule id to its position there. Every
 * change to m_links is followed by an index update or a full rebuild, so positions stay valid.
 * Link targets are raw pointers to rules owned by a rule_map: resolve_subrules sets them, while
 * clear_targets, set_links and set_subrule empty them. Readers fill a copy and move it into the
 * target only after every field is read.
 */
#include "common/rule.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "common/encoding.h"

using boost::posix_time::hours;
using boost::posix_time::time_duration;

namespace {
// The all-time window, limit and default limit a new rule and a new user get.
constexpr int32_t ten_years_seconds = 315360000;
// One hour; update_users gives it to a user who has no limit of their own and, for a new user,
// when user 0 has none.
constexpr int32_t default_user_limit = 3600;
// Smallest encoding of a rule (version and ten empty or 4-byte fields) and of one map pair.
constexpr uint32_t min_rule_bytes = 44;
constexpr uint32_t key_bytes = 4;
}  // namespace

rule::rule(std::string name, period_kind kind)
    : intervals{time_interval(time_duration(0, 0, 0), boost::posix_time::seconds(ten_years_seconds),
                              std::string(), 0)},
      limits{{0, ten_years_seconds}},
      used{{0, 0}},
      kind(kind),
      name(std::move(name)) {}

// The working fields, m_busy and the charge and time-left walk memories are not listed, so they
// take their defaults. Copied links keep their targets and point at the same rule objects as the
// original's links.
rule::rule(const rule& other)
    : intervals(other.intervals),
      limits(other.limits),
      used(other.used),
      kind(other.kind),
      name(other.name),
      combine_mode(other.combine_mode),
      blocked(other.blocked),
      charge_mode(other.charge_mode),
      time_left(other.time_left),
      m_links(other.m_links),
      m_link_index(other.m_link_index) {}

// m_link_index is not compared because it is derived from m_links.
bool operator==(const rule& a, const rule& b) {
    return a.intervals == b.intervals && a.limits == b.limits && a.used == b.used &&
           a.kind == b.kind && a.m_links == b.m_links && a.name == b.name &&
           a.combine_mode == b.combine_mode && a.blocked == b.blocked &&
           a.charge_mode == b.charge_mode && a.time_left == b.time_left;
}

// ---- Subrule links ---------------------------------------------------------------------------

void rule::rebuild_index() {
    m_link_index.clear();
    // emplace does not overwrite, so an id linked twice stays indexed at its first position.
    for (size_t i = 0; i < m_links.size(); ++i)
        m_link_index.emplace(m_links[i].rule_id, static_cast<uint32_t>(i));
}

size_t rule::find_subrule(int32_t rule_id) const {
    auto found = m_link_index.find(rule_id);
    // links().size() is the not-found answer; callers must compare against it before indexing.
    return found == m_link_index.end() ? m_links.size() : found->second;
}

void rule::add_subrule(int32_t rule_id, int32_t factor) {
    subrule_link link;
    link.rule_id = rule_id;
    link.factor = factor;
    m_links.push_back(link);
    // Overwrites any earlier entry, so a duplicate id is indexed at the newest link (position
    // size-1).
    m_link_index[rule_id] = static_cast<uint32_t>(m_links.size() - 1);
}

void rule::delete_subrule(int32_t rule_id) {
    if (m_link_index.find(rule_id) == m_link_index.end()) return;
    // Every link to the rule goes, duplicates included: the rule is usually being destroyed,
    // and a link left behind would point at freed memory.
    size_t i = 0;
    // Swap-with-last removal. Example: links [A,B,A,C], delete A: i=0 holds A and takes C, giving
    // [C,B,A]; i moves past C and B; i=2 holds A, which is popped, leaving [C,B]. The moves make
    // the index stale, hence the rebuild below.
    while (i < m_links.size()) {
        if (m_links[i].rule_id == rule_id) {
            m_links[i] = m_links.back();
            m_links.pop_back();
        } else {
            ++i;
        }
    }
    rebuild_index();
}

void rule::set_subrule(int32_t rule_id, const subrule_link& link) {
    auto found = m_link_index.find(rule_id);
    if (found == m_link_index.end()) return;
    // Valid because every change to m_links rebuilds or updates the index.
    subrule_link& target = m_links[found->second];
    target.rule_id = link.rule_id;
    target.factor = link.factor;
    // The old pointer may belong to the old rule id; resolve_subrules must run again.
    target.target = nullptr;
    // The link may now name another rule; the index must follow, or deleting that rule later
    // would miss this link.
    rebuild_index();
}

void rule::resolve_subrules(const rule_map& rules) {
    for (subrule_link& link : m_links) {
        // Resolved links keep their target; ids missing from the map, or mapped to null, stay
        // unresolved.
        if (link.target != nullptr) continue;
        auto found = rules.find(link.rule_id);
        if (found != rules.end() && found->second) link.target = found->second.get();
    }
}

void rule::clear_targets() {
    for (subrule_link& link : m_links) link.target = nullptr;
}

void rule::set_links(std::vector<subrule_link> links) {
    m_links = std::move(links);
    // Targets are cleared, so resolve_subrules must follow before the links are walked.
    clear_targets();
    rebuild_index();
}

// ---- Users -----------------------------------------------------------------------------------

void rule::update_users(const std::set<int32_t>& wanted, const std::set<int32_t>& known) {
    needs_evaluation = true;
    std::map<int32_t, int32_t> new_used;
    std::map<int32_t, int32_t> new_limits;
    std::vector<time_interval> new_intervals;
    // Example: wanted {0,5}, known {0}. User 0 keeps its used time, limit and windows. User 5 gets
    // used 0, user 0's limit (ten years in a new rule), and copies of user 0's windows relabelled
    // as user 5. Any user not in wanted is dropped.
    for (int32_t u : wanted) {
        if (known.count(u) != 0) {
            auto u_used = used.find(u);
            auto u_limit = limits.find(u);
            new_used[u] = u_used == used.end() ? 0 : u_used->second;
            new_limits[u] = u_limit == limits.end() ? default_user_limit : u_limit->second;
            for (const time_interval& i : intervals)
                if (i.user == u) new_intervals.push_back(i);
        } else {
            auto all_limit = limits.find(0);
            new_used[u] = 0;
            new_limits[u] = all_limit == limits.end() ? default_user_limit : all_limit->second;
            for (const time_interval& i : intervals) {
                if (i.user != 0) continue;
                time_interval copy = i;
                copy.user = u;
                new_intervals.push_back(std::move(copy));
            }
        }
    }
    used = std::move(new_used);
    limits = std::move(new_limits);
    intervals = std::move(new_intervals);
}

time_duration rule::duration_for(int32_t user) const {
    auto found = time_left.find(user);
    return found == time_left.end() ? hours(1) : found->second;
}

// ---- Encoding --------------------------------------------------------------------------------

void write_rule(mstream& s, const rule& value) {
    // The field order must match read_rule_into exactly.
    write_int32(s, rule_version);
    write_interval_vector(s, value.intervals);
    write_int_map(s, value.limits);
    write_int_map(s, value.used);
    write_int32(s, static_cast<int32_t>(value.kind));
    write_subrule_vector(s, value.links());
    write_string(s, value.name);
    write_int32(s, static_cast<int32_t>(value.combine_mode));
    write_flag_map(s, value.blocked);
    write_int32(s, static_cast<int32_t>(value.charge_mode));
    write_duration_map(s, value.time_left);
}

void read_rule_into(mstream& s, rule& target) {
    // Filled in a copy so that a record that fails half-way leaves the target as it was.
    rule r;
    // Copy assignment also copies the working fields, so entries a version-1 record does not set
    // keep the target's values.
    r = target;
    // Cast to unsigned, a negative version becomes huge (-1 → 4294967295) and takes the map path;
    // only 0 and 1 take the single-value path.
    const auto version = static_cast<uint32_t>(read_int32(s));
    r.intervals = read_interval_vector(s);
    if (version <= 1) {
        const int32_t limit = read_int32(s);
        const int32_t used = read_int32(s);
        r.limits[0] = limit;
        r.used[0] = used;
    } else {
        r.limits = read_int_map(s);
        r.used = read_int_map(s);
    }
    r.kind = static_cast<period_kind>(read_int32(s));
    // Links come back unresolved; the owner must call resolve_subrules.
    r.set_links(read_subrule_vector(s));
    r.name = read_string(s);
    r.combine_mode = static_cast<combine_kind>(read_int32(s));
    r.blocked = read_flag_map(s);
    r.charge_mode = static_cast<charge_kind>(read_int32(s));
    // pending was copied from target and is cleared here.
    r.pending = 0;
    r.time_left = read_duration_map(s);
    // Reached only when every field was read, so a failing read leaves target untouched.
    target = std::move(r);
}

rule read_rule(mstream& s) {
    rule r;
    read_rule_into(s, r);
    return r;
}

void write_rule_ptr(mstream& s, const rule& value) {
    write_rule(s, value);
}

std::unique_ptr<rule> read_rule_ptr(mstream& s) {
    // If reading fails, the unique_ptr frees the half-read rule.
    auto r = std::make_unique<rule>();
    read_rule_into(s, *r);
    return r;
}

void write_rule_map(mstream& s, const rule_map& values) {
    // Checked before the count goes out, so a bad map never leaves half a record behind.
    for (const auto& [id, r] : values)
        if (!r) throw std::invalid_argument("rule map holds no rule for id " + std::to_string(id));
    write_map(s, values, write_int32,
              [](mstream& out, const std::unique_ptr<rule>& r) { write_rule_ptr(out, *r); });
}

rule_map read_rule_map(mstream& s) {
    rule_map result;
    // read_map receives 4 + 44 = 48 as the smallest encoded size per entry.
    read_map(s, result, read_int32, read_rule_ptr, key_bytes + min_rule_bytes);
    return result;
}
