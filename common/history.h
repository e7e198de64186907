// The run history: every finished run of a controlled program with its start, end, program
// and user. Program names are kept once in a name table and entries refer to them by name id.
#pragma once

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/mstream.h"

/// Format version written for a history entry; version 1 had no user id.
inline constexpr int32_t history_entry_version = 2;
/// Format version written for a history.
inline constexpr int32_t history_version = 1;
/// A run that begins less than this many seconds after the end of the previous run of the same
/// program by the same user continues that run's record (`history::add_run`).
inline constexpr int history_join_seconds = 60;

/// One run of a controlled program. Times are local wall-clock date-times.
struct history_entry {
    boost::posix_time::ptime start;
    boost::posix_time::ptime end;
    int32_t name_id = 0;  // the program's name in the owning history's name table
    int32_t user_id = 0;  // the user who was current (0: all users)

    /// Both times 1970-01-01 00:00:00, name id 0, user id 0.
    history_entry();
    history_entry(boost::posix_time::ptime start, boost::posix_time::ptime end, int32_t name_id,
                  int32_t user_id);

    bool operator==(const history_entry&) const = default;
};

/// The list of runs in the order they were added, with its name table. Name ids are 0, 1, 2 ...
/// in order of first use; the table is local to one history object. Used under the core's
/// global mutex; a copy is an independent value.
class history {
  public:
    /// No entries, next name id 0, empty name tables.
    history() = default;

    /// Records one run, giving the name the next id when it is new.
    void add(const std::string& name, boost::posix_time::ptime start, boost::posix_time::ptime end,
             int32_t user_id);

    /// Records a run that was just seen to end. A run that begins less than
    /// `history_join_seconds` after the end of the previous run of the same program by the same
    /// user, recorded by this call since the history was made or read, continues that run's
    /// record instead: the record keeps its start, and its end moves on by the new run's length,
    /// so that end minus start is the time played in all. So a program started again and again
    /// adds at most one record a minute, whatever the rate of its starts. Returns whether a new
    /// record was added.
    bool add_run(const std::string& name, boost::posix_time::ptime start,
                 boost::posix_time::ptime end, int32_t user_id);

    /// The program name of a name id, or the empty string when no name has that id.
    std::string name_of(int32_t name_id) const;

    /// A new history holding, in stored order, the entries that began from 00:00:00 of day
    /// from through 00:00:00 of day to (both included), with its own name table numbered from 0
    /// in order of first use. Works on entries in any order (overlapping runs are stored in the
    /// order they ended).
    history range(boost::gregorian::date from, boost::gregorian::date to) const;

    /// Called with the ids of a new user table; the entries are kept unchanged and in order
    /// (runs of users that no longer exist stay in the history as they were).
    void update_users(const std::set<int32_t>& user_ids);

    /// Empties the list of runs; the name table and the next name id stay.
    void clear_entries() {
        m_entries.clear();
        m_encoded = {};
        m_last_runs = {};
    }

    /// Empties the list of runs as `clear_entries` does and hands the runs to the caller, so
    /// that the emptying can be undone with `put_back_entries`.
    std::vector<history_entry> take_entries() {
        std::vector<history_entry> taken;
        taken.swap(m_entries);
        m_encoded = {};
        m_last_runs = {};
        return taken;
    }

    /// Puts runs taken with `take_entries` back before the runs added since, which keep their
    /// order after them. The names they refer to are still in the table, which never shrinks.
    void put_back_entries(std::vector<history_entry> earlier) {
        const size_t moved = earlier.size();
        earlier.insert(earlier.end(), m_entries.begin(), m_entries.end());
        m_entries.swap(earlier);
        m_encoded = {};
        // The runs added since keep their records, now further on.
        for (auto& [key, run] : m_last_runs.runs) run.index += moved;
    }

    const std::vector<history_entry>& entries() const { return m_entries; }
    int32_t next_name_id() const { return m_next_name_id; }
    /// Program name to name id.
    const std::map<std::string, int32_t>& names() const { return m_names; }
    /// Name id to program name, the inverse of names().
    const std::map<int32_t, std::string>& ids() const { return m_ids; }

    /// Version 1, entries, next name id, names.
    friend void write_history(mstream& s, const history& value);
    /// Reads a history and rebuilds the inverse table (when two names share an id, the first
    /// in name order wins). A stored next name id that is not above every id in use (or is
    /// beyond any real table size) becomes one above the largest id in use, so a new name never
    /// reuses an id; throws decode_error when no such id exists (a name id of INT32_MAX).
    friend history read_history(mstream& s);

    bool operator==(const history&) const = default;

  private:
    // The name's id, giving the name the next id when it is new.
    int32_t id_for(const std::string& name);

    // The encoding of the first `count` entries. Entries are appended, all removed, or one
    // recent record continued (`add_run`, which cuts the prefix back to before it), so saving
    // a long history every second encodes only the runs added or continued since the previous
    // save. Not part of the value: equal for every history.
    struct encoded_prefix {
        std::vector<uint8_t> bytes;
        size_t count = 0;
        bool operator==(const encoded_prefix&) const { return true; }
    };

    // For each program name id and user, the record of their latest run that `add_run` made or
    // continued, and when that run really ended (the record's end is its start plus the time
    // played). One per program and user, so bounded by the name table and the users. Memory
    // only: a history just read continues no record. Not part of the value.
    struct last_run {
        size_t index = 0;
        boost::posix_time::ptime ended;
    };
    struct last_runs {
        std::map<std::pair<int32_t, int32_t>, last_run> runs;
        bool operator==(const last_runs&) const { return true; }
    };

    std::vector<history_entry> m_entries;
    int32_t m_next_name_id = 0;
    std::map<std::string, int32_t> m_names;
    std::map<int32_t, std::string> m_ids;
    mutable encoded_prefix m_encoded;  // filled by write_history, under the owner's mutex
    last_runs m_last_runs;
};

void write_history(mstream& s, const history& value);
history read_history(mstream& s);

/// Version 2, start, end, name id, user id.
void write_history_entry(mstream& s, const history_entry& value);
/// Reads either version; a version-1 entry gets user id 0.
history_entry read_history_entry(mstream& s);

/// Count, then each entry; the reader is bounded.
void write_history_entry_vector(mstream& s, const std::vector<history_entry>& values);
std::vector<history_entry> read_history_entry_vector(mstream& s);
