/*
 * Builds the core's services and its starting state. `system_core_services` wraps the process-wide
 * clock in a non-owning shared_ptr and pairs it with the platform's process listing and tone
 * output. `boundaries_after` computes the first day of the next day, week, month and year periods.
 * The constructor rejects missing services, then seeds the previous pass time, the empty root
 * program group 0 and those boundaries.
 */
#include "server/core/zr_core.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "common/installation.h"
#include "platform/sound_output.h"

namespace {

// A shared_ptr to an object that lives for the whole process and must not be deleted.
template <class T>
std::shared_ptr<T> borrow(T& object) {
    // The deleter does nothing, so releasing the last owner never deletes the object.
    return std::shared_ptr<T>(&object, [](T*) {});
}

}  // namespace

zr_core_base::zr_core_base() = default;
zr_core_base::~zr_core_base() = default;

core_services system_core_services(const std::string& registry_file,
                                   std::function<void(const std::string&)> report_sound) {
    return core_services{borrow(platform::system_clock()), platform::make_linux_processes(),
                         platform::make_system_tone_output(installation_key, registry_file,
                                                           std::move(report_sound))};
}

period_boundaries boundaries_after(boost::gregorian::date today) {
    using namespace boost::gregorian;
    period_boundaries b;
    b.day = today + days(1);
    // The first Monday strictly after today: on a Monday this is a week later.
    b.week = today + days(1);
    while (b.week.day_of_week() != Monday) b.week += days(1);
    // Starting from the first of the month avoids end-of-month clamping: on 31 January, 1 January
    // plus one month gives 1 February.
    b.month = date(today.year(), today.month(), 1) + months(1);
    // Adding twelve months to 1 January gives 1 January of the following year.
    b.year = date(today.year(), Jan, 1) + months(12);
    return b;
}

zr_core::zr_core(core_services services) : services_(std::move(services)) {
    // This check comes first because `now()` below dereferences the clock.
    if (!services_.clock || !services_.processes || !services_.tones)
        throw std::invalid_argument("zr_core needs a clock, a process source and a tone output");
    // This is set before the boundaries because they are computed from its date.
    previous_pass_time = now();
    program_group_map.emplace(0, program_group());
    const period_boundaries b = boundaries_after(previous_pass_time.date());
    next_day = b.day;
    next_week = b.week;
    next_month = b.month;
    next_year = b.year;
}

zr_core::~zr_core() = default;
