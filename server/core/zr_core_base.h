#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/history.h"
#include "common/mstream.h"
#include "common/program.h"
#include "common/rule.h"
#include "common/time_interval.h"

// Thrown by `zr_core_base::find_program` when no program has the id; the command handlers
// answer it with status 4.
class not_found : public std::exception {
  public:
    const char* what() const noexcept override { return "record not found"; }
};

// The property key under which the core keeps which paths of each program the administrator
// gave beside its first. The core's own: it writes the key at each save and takes it out again
// at each load, and no request may set or read it.
inline const std::string given_paths_key = "server.given paths";
// The property key under which the core keeps the seed of its sample plan and the digests of
// its programs' sampled blocks (sample_plan.h). The core's own as the given paths are: the
// offsets must never leave the server, nor be chosen by a request.
inline const std::string sampled_blocks_key = "server.sampled blocks";

// The core's maps, by the types the database and the protocol encode.
// (The members of zr_core_base carry the plain names, so the types get a suffix here.)
using rule_map_type = ::rule_map;
using program_map_type = ::program_map;
using program_group_map_type = ::program_group_map;
using locker_group_map_type = ::locker_group_map;
using user_map_type = ::user_map;
using property_map_type = std::map<std::string, std::string>;

// The core interface: the server's single store of programs, rules, groups, users, properties
// and the run history, and the steps of the main cycle. The server has one implementation,
// `zr_core`, reached through `g_core`.
//
// Nothing here locks: every caller holds `g_mutex` for the whole call, and every data member
// below is guarded by `g_mutex`. The command handlers read `rule_map`, `program_group_map`,
// `locker_group_map` and `run_history` directly and may empty the history's run list.
class zr_core_base {
  public:
    virtual ~zr_core_base();

    // --- main cycle steps -------------------------------------------------------------------

    // Marks every rule for evaluation and evaluates all rules for the current user.
    virtual void reevaluate_rules() = 0;
    // Charges the time elapsed since the previous pass to the running programs' rules, rolls
    // the periods over, re-evaluates and warns. The notes held are charged, rolled over and
    // evaluated alike.
    virtual void account_time() = 0;
    // Asks every running program whose rule blocks the current user to close. While an
    // administrator's change waits for the disk it may yet be undone, so the state before it
    // holds: while a note of `note_forbidden_programs` is held, what the oldest note forbids as
    // it has gone on with the clock is closed, at the paths and by the file the program had
    // then, whether or not the change allows it (or deleted the program); what only the change
    // forbids waits until it is kept. `change_waiting` (the saver's word that a change waits)
    // without a note closes nothing.
    virtual void close_forbidden_programs(bool change_waiting = false) = 0;
    // Notes the state before an administrator's change that will wait for the disk (see
    // `forbidden_note`), before the change alters anything, and returns the note's number
    // (never 0). The change holds the note until it is kept or refused, whatever it does with
    // g_mutex meanwhile, and then drops it with `drop_forbidden_note`. Each note held costs every
    // pass an evaluation of its copies; a command thread holds at most one.
    virtual std::uint64_t note_forbidden_programs() = 0;
    virtual void drop_forbidden_note(std::uint64_t number) = 0;
    // True when a program that was asked to close has gone and the main rule now blocks the
    // current user, so the kill message is due. Changes nothing: the kill-message thread clears
    // `message_pending` once it has built the texts.
    virtual bool kill_message_pending() = 0;
    // Writes the counts of the lines about programs that were left out, whatever their second:
    // at the stop, after the last pass, since no pass comes to write them.
    virtual void write_left_out_counts() = 0;
    // Refreshes the process snapshot, adopts copies of programs, records starts and stops.
    // Copies are looked for among the processes started since the previous pass, and among all
    // of them after a change to the programs (`look_at_every_process`).
    virtual void scan_processes() = 0;
    // One pass of the main cycle, in its order: see what runs, charge the time, close what is
    // forbidden (while an administrator's change waits for the disk, only what the state before
    // it forbids now). Requires g_mutex.
    void run_pass(bool change_waiting = false) {
        scan_processes();
        account_time();
        close_forbidden_programs(change_waiting);
    }

    // --- programs and rules -----------------------------------------------------------------

    // Takes each program's size and checksum anew from the file at its first path, once the
    // database is loaded, where only the server's own user can change that path. A checksum
    // stored by an older method is dropped; at a path others can change, its program then waits
    // for the administrator's word. Large files are read while the main cycle runs.
    virtual void take_identities_at_start() = 0;

    // A copy of all programs, in ascending id order.
    virtual program_map_type get_all_programs() = 0;
    // The number of programs.
    virtual std::int32_t get_programs_count() = 0;
    // The stored program; throws `not_found` when absent. Valid until the program is deleted.
    virtual program& find_program(std::int32_t id) = 0;
    // Stores `p` under id as the administrator sends it (creating the entry when absent): its
    // name, paths and rule. The size and checksum are the server's, taken from the file at its
    // first path (while that path stays, the stored ones hold until the file is read, and where
    // it cannot be). A path beyond the first names the program
    // whatever file runs there where the sender gave it, but one that the stored program lists
    // as found where a copy ran stays a copy's path.
    virtual void set_program(std::int32_t id, const program& p) = 0;
    // Puts `p` back under id exactly as it was kept (size, checksum and which paths name the
    // program included), for the undo of a change.
    virtual void restore_program(std::int32_t id, const program& p) = 0;
    // Removes the program from the map, from every program group and from the running set.
    virtual void delete_program(std::int32_t id) = 0;
    // Stores a copy of `p` under a new id, with the size and checksum of the file at its first
    // path, and returns the id. Every path it gives names the program.
    virtual std::int32_t add_program(const program& p) = 0;
    // Stores a copy of `r` under a new id with per-user data for every known user, resolves its
    // links and re-evaluates; returns the id.
    virtual std::int32_t add_rule(const rule& r) = 0;
    // Removes every link to the rule, drops it from locker group 0 and destroys it.
    virtual void delete_rule(std::int32_t id) = 0;
    // Replaces the stored rule (nothing when absent), resolves its links and re-evaluates.
    virtual void set_rule(std::int32_t id, const rule& r) = 0;
    // Changes the rule's link to `subrule_id`; nothing when the rule or the link is absent.
    virtual void set_subrule(std::int32_t rule_id, std::int32_t subrule_id,
                             const subrule_link& link) = 0;
    // Appends a link to the rule; nothing when the rule is absent.
    virtual void add_subrule(std::int32_t rule_id, const subrule_link& link) = 0;
    // Removes the rule's link to `subrule_id`; nothing when the rule is absent.
    virtual void delete_subrule(std::int32_t rule_id, std::int32_t subrule_id) = 0;

    // --- program groups (group 0 is the root; a missing root is created on use) ---------------

    // Stores a copy of `g` under a new id, lists it under `parent` (the root when `parent` does
    // not exist) and returns the id.
    virtual std::int32_t add_program_group(std::int32_t parent, const program_group& g) = 0;
    // Moves a program between two existing groups; nothing unless `from` lists it.
    virtual void move_program_to_group(std::int32_t from, std::int32_t to,
                                       std::int32_t program_id) = 0;
    // Moves a subgroup between two existing groups; nothing unless `from` lists it.
    virtual void move_program_group_to_group(std::int32_t from, std::int32_t to,
                                             std::int32_t group_id) = 0;
    // Adds the program to the group, or to the root when the group does not exist.
    virtual void add_program_to_group(std::int32_t group_id, std::int32_t program_id) = 0;
    // Removes the program from the group; a program left in no group falls back to the root.
    virtual void delete_program_from_group(std::int32_t group_id, std::int32_t program_id) = 0;
    // Deletes the group and its subgroups; programs left in no group fall back to the root.
    virtual void delete_program_group(std::int32_t group_id) = 0;
    // The group's entry, or `program_group_map.end()`. Creates nothing.
    virtual program_group_map_type::iterator find_program_group(std::int32_t group_id) = 0;
    // Replaces an existing group (nothing when absent).
    virtual void set_program_group(std::int32_t group_id, const program_group& g) = 0;

    // --- locker groups (groups of rules; group 0 is the root) -------------------------------

    // Stores a copy of `g` under a new id, lists it under `parent` (the root when `parent` does
    // not exist) and returns the id.
    virtual std::int32_t add_locker_group(std::int32_t parent, const locker_group& g) = 0;
    // Deletes the group and its subgroups; all their rules are added to the root.
    virtual void delete_locker_group(std::int32_t group_id) = 0;
    // Moves a rule between two existing groups; nothing unless `from` lists it.
    virtual void move_locker_to_group(std::int32_t from, std::int32_t to, std::int32_t rule_id) = 0;
    // Moves a subgroup between two existing groups; nothing unless `from` lists it.
    virtual void move_locker_group_to_group(std::int32_t from, std::int32_t to,
                                            std::int32_t group_id) = 0;
    // Adds the rule to the group, or to the root when the group does not exist.
    virtual void add_locker_to_group(std::int32_t group_id, std::int32_t rule_id) = 0;
    // Removes the rule from the group; a rule left in no group falls back to the root.
    virtual void delete_locker_from_group(std::int32_t group_id, std::int32_t rule_id) = 0;
    // The group's entry, or `locker_group_map.end()`. Creates nothing.
    virtual locker_group_map_type::iterator find_locker_group(std::int32_t group_id) = 0;
    // Replaces an existing group (nothing when absent).
    virtual void set_locker_group(std::int32_t group_id, const locker_group& g) = 0;

    // --- properties, users, current user ----------------------------------------------------

    // The plain value of the key; a missing key is first stored with `default_value`.
    virtual std::string get_property(const std::string& key, const std::string& default_value) = 0;
    // Stores the value (held scrambled) under the key.
    virtual void set_property(const std::string& key, const std::string& value) = 0;
    // The property map as held: values scrambled.
    virtual property_map_type& properties() = 0;
    // The user table.
    virtual user_map_type& users() = 0;
    // Replaces the user table and brings every rule and the history into line with it.
    virtual void set_users(const user_map_type& table) = 0;
    // The id of the user whose time is charged and whose rules are enforced.
    virtual std::int32_t current_user() = 0;
    // Makes `id` the current user (not looked up) and marks every rule for evaluation.
    virtual void set_current_user(std::int32_t id) = 0;

    // --- periods, sounds, persistence -------------------------------------------------------

    // Resets the used times of the rules whose period has ended and moves the boundaries on.
    virtual void roll_periods() = 0;
    // Starts the named melody, ending the one still playing.
    virtual void play_sound(const std::string& melody) = 0;
    // Writes the core block (current format version). Does not flush.
    virtual void save(mstream& stream) = 0;
    // Reads a core block of any known version into this freshly constructed core. A block that
    // ends early or holds impossible values throws (a `stream_exception`, usually a
    // `decode_error`) and leaves the core as it was.
    virtual void load(mstream& stream) = 0;

    // --- state (guarded by g_mutex) ---------------------------------------------------------

    rule_map_type rule_map;                       // owns every rule; links point into it
    program_group_map_type program_group_map;     // group 0 is the root
    locker_group_map_type locker_group_map;       // group 0 is the root, created on first use
    property_map_type property_map;               // values held scrambled
    boost::posix_time::ptime previous_pass_time;  // "now" of the previous accounting pass
    std::int32_t next_program_id = 16;
    std::int32_t next_rule_id = 16;
    std::int32_t next_program_group_id = 16;
    std::int32_t next_locker_group_id = 16;
    // The charge stamp of a pass. Unsigned so that it wraps instead of overflowing after years
    // of passes; rules compare stamps only for equality.
    std::uint32_t evaluation_counter = 0;
    std::int32_t current_user_id = 0;
    // Controlled programs seen running, each with the local time its run was first seen.
    std::map<std::int32_t, boost::posix_time::ptime> running_programs;
    history run_history;
    boost::gregorian::date next_day;    // first day of the next day period
    boost::gregorian::date next_week;   // the next Monday
    boost::gregorian::date next_month;  // the 1st of the next month
    boost::gregorian::date next_year;   // January 1st of the next year
    bool warned_5_min = false;
    bool warned_1_min = false;
    bool warned_10_sec = false;
    bool message_pending = false;  // a closed program was seen gone; the kill message is due
    bool close_requested = false;  // a close was asked for since the last stop seen
    // Set by every change to the programs or their groups, and by the undo of one: the next
    // scan looks at every running process for copies, not only at those started since the
    // previous pass, since a running copy whose path a change dropped would be seen no more.
    bool look_at_every_process = false;
    // Whether the process services were told which files to watch for since the start; they
    // are told again at every change (`look_at_every_process`).
    bool files_watched = false;

    // A program as it was when `note_forbidden_programs` ran: its rule then, its paths then, and
    // the identity of its file, by which a process that runs that file is the program too; its
    // name then, for the log, which is all a program the change deleted has left of it.
    struct noted_program {
        std::int32_t rule_id = 0;
        std::set<std::string> paths;
        std::uint32_t size = 0;
        std::uint32_t checksum = 0;
        std::string name;
    };
    // The state before an administrator's change that waits for the disk, as far as a change can
    // alter what is forbidden: a copy of every rule and every program's rule and file. While
    // such a change waits, only what this state forbids is closed, so that nothing is ended on
    // the ground of a change that is then undone. The main cycle charges and evaluates the
    // copies every pass as it does the rules themselves (the same charges for the programs that
    // run, the same roll-over), so the state goes on with the clock: a limit used up or a window
    // that ends during the wait ends its program as it would without the wait.
    struct forbidden_note {
        std::uint64_t number = 0;
        rule_map_type rules;  // copies; their links point into this map
        std::map<std::int32_t, noted_program> programs;
        std::int32_t evaluated_user = 0;  // the user the copies were last evaluated for
    };
    // The notes held by the changes that wait, oldest first; the oldest is the one in force.
    std::deque<forbidden_note> forbidden_notes;
    std::uint64_t forbidden_notes_made = 0;  // every note made so far; also numbers them

  protected:
    zr_core_base();
};
