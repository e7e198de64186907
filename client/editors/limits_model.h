#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "client/proxy/change_failure.h"
#include "client/proxy/core_client.h"

// The limits of one user behind the limits dialog: how long the user may play on each weekday
// (the user's entry in the limit maps of the weekday rules) and in a whole week (the week rule),
// the texts of their total and average, and the save of those the dialog changed.
//
// Values are read from the proxy's rule cache; a user without an entry shows one hour, and a
// save creates the entry. A save sends only the limits that differ from what the last read
// found, in whole minutes, each cut to whole minutes: a rule that the dialog did not change is
// never sent back, so that a refusal can concern only what the administrator changed. Used on the
// client's one thread.
class LimitsModel {
  public:
    using time_duration = boost::posix_time::time_duration;

    /// What a save came to, by slot (0..6 the days, 7 the week), in the order sent.
    struct save_result {
        std::vector<int> stored;  // changed and stored
        std::vector<int> failed;  // changed and not stored (refused, or without an answer)
        change_failure cause = change_failure::not_stored;  // of the first failure
        bool ok() const { return failed.empty(); }
    };

    /// User 0, every value zero. `core` must outlive the model.
    explicit LimitsModel(CoreClient& core);

    /// The proxy the model reads from and saves through.
    CoreClient& core() const { return core_; }

    /// The user whose limits are read and saved. Does not read.
    void set_user(int32_t user) { user_ = user; }
    int32_t user() const { return user_; }

    /// Reads the user's eight limits from the cache (fetching rules not cached yet). The value
    /// of a rule the server does not give stays as it was. What it finds is what a save compares
    /// with.
    void read();
    /// True when the value of `slot` differs from what the last read found, in whole minutes, or
    /// the rule had no entry for the user then: what a save sends.
    bool changed(int slot) const;

    /// Day 0 (Monday) ... 6 (Sunday); other indexes read zero and write nothing.
    time_duration day_limit(int day) const;
    void set_day_limit(int day, time_duration value);
    time_duration week_limit() const { return week_; }
    void set_week_limit(time_duration value) { week_ = value; }
    /// The value that the editor's slot `slot` edits: 0..6 the days, 7 the week.
    time_duration* slot(int slot);

    /// What the editor's eight fields hold, by slot: 0..6 the days, 7 the week.
    using field_texts = std::array<std::string, 8>;
    /// Takes the fields' texts as the values when every one is a time of hours and minutes
    /// within its range (a day at most 24:00, the week at most 168:00) and returns no slot. A text
    /// that still shows its value as read ("HH:MM") keeps that value, even one beyond the range.
    /// Otherwise changes no value and returns the slots whose text is not a time, in order.
    std::vector<int> take_texts(const field_texts& texts);
    /// The message that names each field of `slots` with what it holds (translated).
    static std::string unparsed_message(const std::vector<int>& slots, const field_texts& texts);

    /// "HHH hours MM minutes" of the seven day limits' sum (translated).
    std::string total_text() const;
    /// "HH hours MM minutes" of the week limit divided by seven, the remainder dropped.
    std::string average_text() const;

    /// Stores the user's changed limits, cut to whole minutes: for each changed weekday rule from
    /// Monday, then the week rule, the rule fetched afresh and sent back with the user's entry
    /// changed. A rule that cannot be fetched is not sent from a stale copy, and counts as not
    /// stored. Reads again.
    save_result save();
    /// The message of a save that did not store every changed limit (translated): which were
    /// not stored, which were, and why.
    static std::string failure_text(const save_result& result);

    /// The entries of the dialog's user choice: every user of the table in ascending id order,
    /// as (id, name); user 0's name is the translated "Default".
    std::vector<std::pair<int32_t, std::string>> users();

    /// Seconds in a rule's limit map for a value: cut to whole minutes, computed in 64 bits and
    /// held within the 32-bit range of the map.
    static int32_t stored_seconds(time_duration value);

  private:
    CoreClient& core_;
    int32_t user_ = 0;
    std::array<time_duration, 7> days_{};
    time_duration week_;
    // By slot, as the last read found them: the values, and whether the user had no entry.
    std::array<time_duration, 8> read_values_{};
    std::array<bool, 8> read_missing_{};
};
