#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "platform/clock.h"
#include "platform/message_box.h"
#include "server/core/thread.h"

class zr_core_base;

// The result of the search for the next time the current user may play.
struct next_play {
    std::string day_text;                         // weekday name, or the "never" text
    boost::posix_time::time_duration amount;      // time available that day; 0 when none found
    boost::posix_time::time_duration start_time;  // time of day from which play is allowed
};

// The id of the weekday rule for a date-library weekday (0 Sunday .. 6 Saturday): 25 for
// Sunday, 19 to 24 for Monday to Saturday, 0 for anything else.
int day_rule_of_weekday(std::uint16_t weekday);

// The translated name of a weekday (0 Sunday .. 6 Saturday) from the core's properties, the
// English default stored when missing; the empty string for other numbers. Requires g_mutex.
std::string weekday_name(zr_core_base& core, int weekday);

// Searches for the next time the current user may play, starting with `date` when it is the
// day of `now` and otherwise with the day after `date`; looks at most seven days ahead.
// A missing weekday rule or week rule counts as a day without time. Logs "This day" lines.
// Requires g_mutex.
next_play next_play_time(zr_core_base& core, boost::gregorian::date date,
                         boost::posix_time::ptime now);

// The kill-message text for the current user at `now`: the short form (for the client's tray)
// or the full form (for the message box). A translated template that does not format is
// replaced by the built-in English template; nothing throws. Requires g_mutex.
std::string kill_message_text(zr_core_base& core, bool short_form, boost::posix_time::ptime now);

// The thread that tells the user when playing is next allowed after the core closed a program.
// Every 100 ms it checks the core under g_mutex; when a message is due it stores the short text
// in the property "killmsg.next_time" and shows the full text in a message box, outside the
// mutex. Stopping it (destructor) also takes down an open message box.
class Kill_Client final : public system_spec::Thread {
  public:
    // `box` and `clock` must outlive the thread. The core is reached through g_core.
    Kill_Client(platform::MessageBox& box, platform::Clock& clock);
    ~Kill_Client() override;

    // One check: when g_core has a message due, builds the texts, clears the core's pending
    // flag and shows the box (blocking until it is dismissed or a stop is requested). Returns
    // true when a message was shown. Takes g_mutex itself; call without holding it.
    bool check_once();

    // The text for the current user now, from g_core. Requires g_mutex.
    std::string message_text(bool short_form) const;

  protected:
    void run() override;

  private:
    platform::MessageBox& box_;
    platform::Clock& clock_;
};
