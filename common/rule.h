// The schedule rule: per-user limits and used time per period, allowed windows, links to
// subrules, and the evaluation that charges time through the rule tree, decides whether a rule
// blocks a user now and computes the time left. "Now" is always passed in by the caller.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/mstream.h"
#include "common/time_interval.h"

/// Format version written for a rule; version 1 held one limit and one used time (user 0).
inline constexpr int32_t rule_version = 2;

/// Walks through the rule tree go at most this many links deep; deeper links are treated as
/// not followed, so a hostile or deeply nested tree cannot exhaust the stack.
inline constexpr int max_rule_depth = 64;

/// The period of a rule. Values outside the listed ones are kept and written as they are; they
/// behave as a day for the period start and are never reset by the roll-over.
enum class period_kind : int32_t { day = 0, week = 1, month = 2, year = 3 };

/// How subrules make a rule block. Other values: the subrules never make it block.
enum class combine_kind : int32_t {
    all_block = 0,   // blocks when every subrule blocks
    any_blocks = 1,  // blocks when any subrule blocks
};

/// How a charge in a new pass changes the pending time. Other values leave it unchanged.
enum class charge_kind : int32_t {
    add = 0,          // added to the pending time
    keep_larger = 1,  // raises the pending time to the larger value
};

class rule;

/// The core's rules by id; the map owns every rule object.
using rule_map = std::map<int32_t, std::unique_ptr<rule>>;

/// The start of the period of the given kind that contains t: 00:00 of t's date (day and any
/// unknown kind), of the Monday on or before it (week), of the 1st of its month (month) or of
/// January 1 (year). Pure calendar arithmetic on local wall-clock time. A non-finite t gives
/// the same special value.
boost::posix_time::ptime period_start(boost::posix_time::ptime t, period_kind kind);

/// A schedule rule. A plain copyable value; the evaluation members walk the subrule links and
/// must run under the core's global mutex (a rule has no lock of its own).
class rule {
  public:
    /// A rule with one all-time window [0, 3650 days) of user 0, limits {0: 3650 days},
    /// used {0: 0}, combine any_blocks, charge keep_larger and no links.
    explicit rule(std::string name = std::string(), period_kind kind = period_kind::day);

    /// Copies the saved fields and the links (with their targets); the copy starts with no
    /// pending time, charge stamp 0 and nothing marked for evaluation.
    rule(const rule& other);
    /// Copies every field, the working fields included.
    rule& operator=(const rule& other) = default;
    rule(rule&&) = default;
    rule& operator=(rule&&) = default;

    // ---- Saved fields ---------------------------------------------------------------------

    std::vector<time_interval> intervals;  // the allowed windows of all users
    std::map<int32_t, int32_t> limits;     // user -> seconds allowed per period
    std::map<int32_t, int32_t> used;       // user -> seconds used in this period
    period_kind kind = period_kind::day;
    std::string name;
    combine_kind combine_mode = combine_kind::any_blocks;
    std::map<int32_t, bool> blocked;  // user -> blocks now (last evaluation)
    charge_kind charge_mode = charge_kind::keep_larger;
    std::map<int32_t, boost::posix_time::time_duration> time_left;  // user -> last time left

    // ---- Working fields (not saved) -------------------------------------------------------

    /// Seconds charged and not yet moved into used; never above INT32_MAX.
    uint32_t pending = 0;
    /// The stamp of the pass that charged the rule last; 0 after an evaluation consumed it.
    int32_t charge_stamp = 0;
    /// The rule must be evaluated again.
    bool needs_evaluation = false;

    // ---- Subrule links --------------------------------------------------------------------

    /// The links in the order they were added.
    const std::vector<subrule_link>& links() const { return m_links; }
    /// The position in links() of the link indexed for rule_id, or links().size() when the id
    /// is not linked. When an id is linked twice, the reader indexes the first such link and
    /// add_subrule the newest.
    size_t find_subrule(int32_t rule_id) const;
    /// Appends the unresolved link {rule_id, factor} and indexes rule_id at it.
    void add_subrule(int32_t rule_id, int32_t factor);
    /// Removes every link to rule_id (also duplicates) and rebuilds the index; the last link
    /// moves into the place of a removed one as before. An id not linked changes nothing.
    void delete_subrule(int32_t rule_id);
    /// When rule_id is linked: its indexed link takes link's rule id and factor, becomes
    /// unresolved, and the index follows the new id. An id not linked changes nothing.
    void set_subrule(int32_t rule_id, const subrule_link& link);
    /// Resolves every unresolved link whose rule id the map holds; others stay unresolved.
    void resolve_subrules(const rule_map& rules);
    /// Makes every link unresolved (before the rule objects they point at go away).
    void clear_targets();
    /// Replaces all links (unresolved) and rebuilds the index; the reader's way in.
    void set_links(std::vector<subrule_link> links);

    // ---- Users ----------------------------------------------------------------------------

    /// Rebuilds limits, used and intervals for the wanted users: known users keep theirs (limit
    /// 3600 when absent), new users copy user 0's limit (3600 when absent) and windows with
    /// used 0; users not wanted lose theirs. Marks the rule for evaluation.
    void update_users(const std::set<int32_t>& wanted, const std::set<int32_t>& known);

    /// The user's time left from the last computation, or 1 hour when there is none.
    boost::posix_time::time_duration duration_for(int32_t user) const;

    // ---- Evaluation -----------------------------------------------------------------------

    /// Adds one charge to this rule only. Negative seconds count as 0 and amounts saturate at
    /// INT32_MAX. A second charge with the same stamp only raises pending to its own amount.
    void charge(int64_t seconds, int32_t stamp);
    /// Charges this rule and, through its resolved links, every rule below it with seconds ×
    /// factor (64-bit, never below 0, saturated); each rule once per walk even in a cycle.
    /// Marks every charged rule for evaluation.
    void charge_tree(int64_t seconds, int32_t stamp);
    /// When marked for evaluation: decides whether the rule blocks user at now (limit, subrules
    /// by combine mode, windows), moves pending time into used when now lies in one of the
    /// user's windows, and stores the result in blocked. A user without entries gets limit 0
    /// and used 0.
    void evaluate(boost::posix_time::ptime now, int32_t user);
    /// For every user with a limit: the time the rule and its subrules still allow today,
    /// never negative, stored in time_left.
    void compute_time_left(boost::posix_time::ptime now);
    /// compute_time_left for every rule of the map in one walk, so that a rule reached from
    /// many parents (the main rule under every program rule) is computed once per call.
    static void compute_time_left_all(const rule_map& rules, boost::posix_time::ptime now);
    /// When the flag of this rule's kind is set: every used time becomes 0 and the rule is
    /// marked for evaluation.
    void reset_period_usage(bool day, bool week, bool month, bool year);

    /// Compares the saved fields and the links' ids and factors.
    friend bool operator==(const rule& a, const rule& b);

  private:
    void rebuild_index();
    void charge_walk(int64_t seconds, int32_t stamp, int depth);
    void evaluate_walk(boost::posix_time::ptime now, int32_t user, int depth);
    void time_left_walk(boost::posix_time::ptime now, uint64_t walk, int depth);

    std::vector<subrule_link> m_links;
    std::map<int32_t, uint32_t> m_link_index;  // rule id -> position in m_links
    bool m_busy = false;                       // recursion guard of the walks
    uint64_t m_time_left_walk = 0;             // last compute_time_left walk that reached it
    // The last charge walk through this rule: its stamp, amount, and the evaluation count at
    // that moment (a walk is repeated once any evaluation has run since).
    int32_t m_charge_walk_stamp = 0;
    int64_t m_charge_walk_seconds = -1;
    uint64_t m_charge_walk_evaluations = 0;
};

/// Version 2 and the eleven saved fields.
void write_rule(mstream& s, const rule& value);
/// Reads version 1 or 2 into a new rule (built as rule("", day)); links come back
/// unresolved, pending 0.
rule read_rule(mstream& s);
/// Reads a rule into an existing one: a version-1 record sets only user 0's limit and used
/// time and leaves the other entries of target; a record that fails half-way leaves target
/// as it was.
void read_rule_into(mstream& s, rule& target);

/// Writes the rule pointed to (which must not be null).
void write_rule_ptr(mstream& s, const rule& value);
/// A new rule, read from the stream; the caller owns it.
std::unique_ptr<rule> read_rule_ptr(mstream& s);

/// Count, then id and rule per entry in ascending id order. The reader is bounded and makes a
/// new rule object for each entry; a repeated id keeps its first rule.
void write_rule_map(mstream& s, const rule_map& values);
rule_map read_rule_map(mstream& s);
