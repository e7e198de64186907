#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "client/proxy/core_client.h"

// The limits of one user behind the limits dialog: how long the user may play on each weekday
// (the user's entry in the limit maps of the weekday rules) and in a whole week (the week rule),
// the texts of their total and average, and the save of all eight.
//
// Values are read from the proxy's rule cache; a user without an entry shows one hour, and a
// save creates the entry. A save cuts each value to whole minutes. Used on the client's one
// thread.
class LimitsModel {
  public:
    using time_duration = boost::posix_time::time_duration;

    /// What a save came to.
    struct save_result {
        int refused = 0;             // rules not stored (fetch or store failed, or no such rule)
        bool not_logged_in = false;  // a refusal was for want of the administrator login
        bool ok() const { return refused == 0; }
    };

    /// User 0, every value zero. `core` must outlive the model.
    explicit LimitsModel(CoreClient& core);

    /// The user whose limits are read and saved. Does not read.
    void set_user(int32_t user) { user_ = user; }
    int32_t user() const { return user_; }

    /// Reads the user's eight limits from the cache (fetching rules not cached yet). The value
    /// of a rule the server does not give stays as it was.
    void read();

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

    /// Stores the user's eight limits, cut to whole minutes: for each weekday rule from Monday,
    /// then the week rule, the rule fetched afresh and sent back with the user's entry changed.
    /// A rule that cannot be fetched is skipped, never sent from a stale copy. Reads again.
    save_result save();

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
};
