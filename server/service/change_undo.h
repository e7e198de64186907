#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "server/core/zr_core_base.h"

// What one changing command needs to take its change back: copies of the records it is about to
// touch, made under g_mutex just before it touches them. When the change cannot be saved, the
// database saver puts them back (see database_saver.h for when and in which order), so that an
// answer with an error means that nothing changed.
//
// Only the records a command names are copied (one program, one rule, one property), or, where a
// command reaches further, the small maps it may change (the group maps, the user table, every
// rule for "del rule" and "set users"); a whole copy of the core would copy the history, the
// largest part of it, at every change. "clear log" hands its runs over instead of copying them.
//
// The main cycle goes on while the change waits for the disk, and what it did meanwhile stays:
// a rule put back keeps the used time charged to it since the change (the used time it had
// before, plus what the cycle added; after a roll-over of its period, the used time it has
// now), its pending charge and evaluation stamp; runs that ended meanwhile stay in the history,
// after the runs put back. A program put back keeps its running state from before the change.
//
// Every member is used under g_mutex, by the command thread and then by the saver.
class change_undo {
  public:
    // Keeps the four id counters of `core`: every add takes the next id from one of them.
    explicit change_undo(zr_core_base& core);

    change_undo(const change_undo&) = delete;
    change_undo& operator=(const change_undo&) = delete;

    // Each keeps what the undo needs before the command changes it; call it before the change.
    // Keeping a record twice keeps the first copy.
    void keep_program(std::int32_t id);  // the entry (or its absence) and its running state
    void keep_rule(std::int32_t id);     // the rule (or its absence)
    void keep_all_rules();               // every rule
    void keep_program_groups();
    void keep_locker_groups();
    void keep_property(const std::string& key);
    void keep_users();  // the user table and every rule's per-user data
    // Empties the history's run list, keeping its runs.
    void clear_history();

    // Records an id that an add gave out: the record did not exist before the command.
    void added_program(std::int32_t id);
    void added_rule(std::int32_t id);

    // Called once the command has run, still under the same hold of g_mutex: notes what the
    // change left (each kept rule's used time, the period boundaries), against which the undo
    // finds what the main cycle did afterwards.
    void applied();

    // Puts back every record kept, keeping what the main cycle did since `applied`, and
    // re-evaluates the rules when any was put back. Under g_mutex; once.
    void undo();

  private:
    struct kept_program {
        std::optional<program> record;
        std::optional<boost::posix_time::ptime> running_since;
    };
    struct kept_rule {
        std::unique_ptr<rule> before;                     // null when the rule did not exist
        std::map<std::int32_t, std::int32_t> used_after;  // used time right after the change
        bool existed_after = false;
    };
    struct boundaries {
        boost::gregorian::date day, week, month, year;
    };

    boundaries boundaries_now() const;
    void put_back_rule(std::int32_t id, kept_rule& kept, const boundaries& applied_at);

    zr_core_base& core_;
    std::int32_t next_program_id_;
    std::int32_t next_rule_id_;
    std::int32_t next_program_group_id_;
    std::int32_t next_locker_group_id_;

    std::map<std::int32_t, kept_program> programs_;
    std::map<std::int32_t, kept_rule> rules_;
    std::optional<program_group_map_type> program_groups_;
    std::optional<locker_group_map_type> locker_groups_;
    std::map<std::string, std::optional<std::string>> properties_;  // held (scrambled) values
    std::optional<user_map_type> users_;
    std::optional<std::vector<history_entry>> history_entries_;
    boundaries applied_boundaries_;
};
