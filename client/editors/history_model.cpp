/*
 * Computes the history page's data without any toolkit. A reference date and period give a
 * half-open day range. That range is fetched from the server as a log plus the user table. build
 * then filters the entries, orders them through history_sort_order, and turns each into display
 * texts while summing the durations. history_view keeps date_, period_ and sort_key_ between
 * fills, and range() derives the period from them on every refresh and build. take_history_update
 * is the separate poll that tells the page when to call refresh again.
 */
#include "client/editors/history_model.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/proxy/core_client.h"
#include "client/proxy/time_text.h"

namespace greg = boost::gregorian;
namespace pt = boost::posix_time;

history_range history_period_range(greg::date reference, int32_t period) {
    if (reference.is_special()) throw std::out_of_range("no reference date");
    switch (period) {
        case period_week: {
            // Monday is day index 0 of the week; boost counts Sunday as 0.
            const int back = (reference.day_of_week().as_number() + 6) % 7;
            const greg::date monday = reference - greg::days(back);
            return {monday, monday + greg::days(7)};
        }
        case period_month: {
            const greg::date first(reference.year(), reference.month(), 1);
            // The range is half-open. A reference of 31 January gives 1 January up to, but not
            // including, 1 February.
            return {first, first + greg::months(1)};
        }
        case period_year: {
            const greg::date first(reference.year(), 1, 1);
            // For year 9999, building 1 January 10000 throws std::out_of_range, which range()
            // turns into no period.
            return {first, greg::date(reference.year() + 1, 1, 1)};
        }
        default:
            return {reference, reference + greg::days(1)};
    }
}

bool history_less_by_start(const history_entry& a, const history_entry& b) {
    return a.start < b.start;
}

bool history_less_by_end(const history_entry& a, const history_entry& b) {
    return a.end < b.end;
}

bool history_less_by_duration(const history_entry& a, const history_entry& b) {
    return (a.end - a.start) < (b.end - b.start);
}

std::vector<size_t> history_sort_order(const std::vector<history_entry>& entries,
                                       const history& names, int32_t sort_key) {
    // Starts from the identity order 0..n-1. Stable sorting keeps equal entries in their log
    // order.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t{0});
    auto by = [&](bool (*less)(const history_entry&, const history_entry&)) {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return less(entries[a], entries[b]); });
    };
    switch (sort_key) {
        case sort_end:
            by(history_less_by_end);
            break;
        case sort_duration:
            by(history_less_by_duration);
            break;
        case sort_game: {
            // Rank every name of the table once; an id missing from the table shows the empty
            // name, which sorts first, as an empty name in the table does (rank 0).
            std::vector<std::pair<std::string_view, int32_t>> sorted;
            sorted.reserve(names.ids().size());
            // Pairs are sorted by name first and then by id, so equal names end up adjacent.
            for (const auto& [id, name] : names.ids()) sorted.emplace_back(name, id);
            std::sort(sorted.begin(), sorted.end());
            std::unordered_map<int32_t, uint32_t> rank;
            rank.reserve(sorted.size());
            uint32_t next = 0;
            for (size_t i = 0; i < sorted.size(); ++i) {
                // Example: names {1:"b", 2:"a", 3:"", 4:"a"} sort to ("",3), ("a",2), ("a",4),
                // ("b",1). This gives ranks 3→0, 2→2, 4→2 and 1→3, so both "a" programs share a
                // key.
                if (i == 0 || sorted[i].first != sorted[i - 1].first) ++next;
                rank[sorted[i].second] = sorted[i].first.empty() ? 0 : next;
            }
            std::vector<uint32_t> key(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                const auto it = rank.find(entries[i].name_id);
                key[i] = it == rank.end() ? 0 : it->second;
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return key[a] < key[b]; });
            break;
        }
        default:
            by(history_less_by_start);
            break;
    }
    return order;
}

std::string history_time_text(const pt::ptime& value) {
    if (value.is_special()) return {};
    const greg::date day = value.date();
    const pt::time_duration time = value.time_of_day();
    // The fields are copied straight from the stored wall-clock value. No mktime or time-zone
    // conversion runs, so the printed time is exactly the stored one.
    std::tm fields{};
    fields.tm_year = static_cast<int>(day.year()) - 1900;
    fields.tm_mon = day.month().as_number() - 1;
    fields.tm_mday = day.day().as_number();
    fields.tm_wday = day.day_of_week().as_number();
    fields.tm_yday = day.day_of_year() - 1;
    fields.tm_hour = static_cast<int>(time.hours());
    fields.tm_min = static_cast<int>(time.minutes());
    fields.tm_sec = static_cast<int>(time.seconds());
    fields.tm_isdst = -1;
    char text[64];
    // strftime returns 0 when the text does not fit the 64 bytes, which yields the empty string.
    const size_t length = std::strftime(text, sizeof text, "%d.%m %X", &fields);
    return std::string(text, length);
}

std::string history_duration_text(const pt::time_duration& value) {
    if (value.is_special() || value.is_negative()) return format_time_string(value, true);
    // The common case without boost::format, which costs most of a long fill otherwise.
    const long long total = value.total_seconds();
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", total / 3600,
                                     total / 60 % 60, total % 60);
    return std::string(text, static_cast<size_t>(length));
}

bool history_view::set_date(greg::date reference) {
    // A special date is rejected and the stored date_ stays as it was.
    if (reference.is_special()) return false;
    date_ = reference;
    return true;
}

void history_view::set_period_and_sort(int32_t period, int32_t sort_key) {
    period_ = period;
    sort_key_ = sort_key;
}

std::optional<history_range> history_view::range() const {
    if (date_.is_special()) return std::nullopt;
    try {
        // The period is derived again on every call, so a change of date, period or sort key takes
        // effect at the next refresh.
        return history_period_range(date_, period_);
    } catch (const std::out_of_range&) {
        // The last days of the calendar have no day after them.
        return std::nullopt;
    }
}

void history_view::refresh(CoreClient& client, const std::string& unknown_user) {
    const std::optional<history_range> period = range();
    if (!period) {
        rows_.clear();
        summary_ = pt::time_duration();
        return;
    }
    const history& log = client.get_log(period->first, period->after_last);
    // The user table is fetched on every refresh, so a renamed user shows up at the next fill.
    const user_map users = client.get_users();
    build(log, users, unknown_user);
}

void history_view::build(const history& log, const user_map& users,
                         const std::string& unknown_user) {
    rows_.clear();
    summary_ = pt::time_duration();
    // The server lists a run that started exactly at the closing midnight in this period and in
    // the next one; it belongs to the next.
    const std::optional<history_range> period = range();
    // Example: for the day 5 January, closing is 6 January 00:00, and a run starting exactly then
    // is dropped here. With no period, closing is special and every entry is kept.
    const pt::ptime closing =
        period ? pt::ptime(period->after_last) : pt::ptime(pt::not_a_date_time);
    std::vector<history_entry> kept;
    kept.reserve(log.entries().size());
    for (const history_entry& e : log.entries())
        if (closing.is_special() || e.start != closing) kept.push_back(e);

    const std::vector<size_t> order = history_sort_order(kept, log, sort_key_);
    std::unordered_map<int32_t, std::string> game_names;
    rows_.reserve(kept.size());
    for (size_t i : order) {
        const history_entry& e = kept[i];
        history_row row;
        row.start = history_time_text(e.start);
        row.end = history_time_text(e.end);
        const pt::time_duration length = e.end - e.start;
        // A special length is shown as text but not added to the total.
        if (!length.is_special()) summary_ += length;
        row.duration = history_duration_text(length);
        // User id 0 never goes through the lookup and always shows unknown_user.
        const auto user = e.user_id != 0 ? users.find(e.user_id) : users.end();
        row.user = user != users.end() ? user->second.name() : unknown_user;
        auto game = game_names.find(e.name_id);
        // name_of runs once per name id; later rows with the same id reuse the cached text.
        if (game == game_names.end())
            game = game_names.emplace(e.name_id, log.name_of(e.name_id)).first;
        row.game = game->second;
        rows_.push_back(std::move(row));
    }
}

bool take_history_update(CoreClient& client) {
    // The flag is read with "y" as its default. Writing "n" makes later polls return false until
    // the flag reads "y" again.
    if (client.get_property("history updated", "y", true) != "y") return false;
    client.set_property("history updated", "n");
    return true;
}
