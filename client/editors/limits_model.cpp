#include "client/editors/limits_model.h"

#include <algorithm>
#include <limits>

#include "client/proxy/time_text.h"
#include "client/proxy/translate.h"
#include "common/protocol.h"

namespace {

using boost::posix_time::seconds;

// A default for a user whom a rule does not list yet.
constexpr int32_t kMissingEntrySeconds = 3600;

std::string hours_minutes(const char* english, int64_t total_seconds) {
    const int64_t hours = total_seconds / 3600;
    const int64_t minutes = (total_seconds / 60) % 60;
    return translate_format(english, hours, minutes);
}

constexpr int kWeekSlot = 7;

int32_t rule_of_slot(int slot) {
    return slot == kWeekSlot ? fixed_rule::week : fixed_rule::of_day(slot);
}

// "Monday, Saturday, week" for the slots (translated).
std::string slot_names(const std::vector<int>& slots) {
    std::string names;
    for (int slot : slots) {
        if (!names.empty()) names += ", ";
        names += slot == kWeekSlot
                     ? translate("week")
                     : translated_weekday_name(static_cast<unsigned short>((slot + 1) % 7));
    }
    return names;
}

}  // namespace

LimitsModel::LimitsModel(CoreClient& core) : core_(core) {}

void LimitsModel::read() {
    for (int slot = 0; slot < 8; ++slot) {
        time_duration& value = *this->slot(slot);
        read_missing_[slot] = false;
        if (const rule* r = core_.find_rule(rule_of_slot(slot))) {
            const auto entry = r->limits.find(user_);
            read_missing_[slot] = entry == r->limits.end();
            value = seconds(read_missing_[slot] ? kMissingEntrySeconds : entry->second);
        }
        read_values_[slot] = value;
    }
}

bool LimitsModel::changed(int slot) const {
    if (slot < 0 || slot > kWeekSlot) return false;
    const time_duration& value = slot == kWeekSlot ? week_ : days_[slot];
    return read_missing_[slot] || stored_seconds(value) != stored_seconds(read_values_[slot]);
}

LimitsModel::time_duration LimitsModel::day_limit(int day) const {
    return (day >= 0 && day < 7) ? days_[day] : time_duration();
}

void LimitsModel::set_day_limit(int day, time_duration value) {
    if (day >= 0 && day < 7) days_[day] = value;
}

LimitsModel::time_duration* LimitsModel::slot(int slot) {
    if (slot >= 0 && slot < 7) return &days_[slot];
    return slot == 7 ? &week_ : nullptr;
}

std::vector<int> LimitsModel::take_texts(const field_texts& texts) {
    std::array<time_duration, 8> taken;
    std::vector<int> unparsed;
    for (int slot = 0; slot < 8; ++slot) {
        taken[slot] = *this->slot(slot);
        // A value beyond the range that the dialog shows as read goes back unchanged.
        if (texts[slot] == format_time_string(taken[slot], false)) continue;
        const auto parsed = parse_time_text(texts[slot], slot == kWeekSlot);
        if (parsed)
            taken[slot] = *parsed;
        else
            unparsed.push_back(slot);
    }
    if (!unparsed.empty()) return unparsed;
    for (int slot = 0; slot < 8; ++slot) *this->slot(slot) = taken[slot];
    return unparsed;
}

std::string LimitsModel::unparsed_message(const std::vector<int>& slots, const field_texts& texts) {
    std::string message = translate("The limits were not saved:");
    for (int slot : slots) {
        if (slot < 0 || slot > kWeekSlot) continue;
        message += '\n';
        if (slot == kWeekSlot) {
            // TRANSLATORS: the week limit's field does not hold a time; %1% is what it holds.
            message += translate_format("Week time: \"%1%\" is not a time from 00:00 to 168:00",
                                        texts[slot]);
        } else {
            // TRANSLATORS: a day limit's field does not hold a time; %1% is the weekday's name,
            // %2% what the field holds.
            message += translate_format(
                "%1%: \"%2%\" is not a time from 00:00 to 24:00",
                translated_weekday_name(static_cast<unsigned short>((slot + 1) % 7)), texts[slot]);
        }
    }
    return message;
}

std::string LimitsModel::total_text() const {
    int64_t total = 0;
    for (const time_duration& d : days_) total += d.total_seconds();
    // TRANSLATORS: the sum of the seven day limits: hours (three digits) and minutes.
    return hours_minutes("%03d hours %02d minutes", total);
}

std::string LimitsModel::average_text() const {
    const int64_t average_seconds = week_.total_microseconds() / 7 / 1'000'000;
    // TRANSLATORS: the week limit per day: hours and minutes.
    return hours_minutes("%02d hours %02d minutes", average_seconds);
}

int32_t LimitsModel::stored_seconds(time_duration value) {
    const int64_t whole_minutes = value.total_seconds() / 60 * 60;
    return static_cast<int32_t>(std::clamp<int64_t>(
        whole_minutes, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

LimitsModel::save_result LimitsModel::save() {
    save_result result;
    for (int slot = 0; slot < 8; ++slot) {
        if (!changed(slot)) continue;
        const int32_t id = rule_of_slot(slot);
        const rule* current = core_.get_rule(id, true) ? core_.find_rule(id) : nullptr;
        bool stored = false;
        if (current) {
            rule update = *current;
            update.limits[user_] = stored_seconds(*this->slot(slot));
            stored = core_.set_rule(id, update);
        }
        if (stored) {
            result.stored.push_back(slot);
            continue;
        }
        if (result.failed.empty()) {
            // A 4 to the fetch means that the rule is not there; to the change, not stored.
            const bool missing =
                !current && !core_.connection_lost() && core_.last_status() == status::not_found;
            result.cause = missing ? change_failure::not_found : failure_of_last_call(core_);
        }
        result.failed.push_back(slot);
    }
    read();
    return result;
}

std::string LimitsModel::failure_text(const save_result& result) {
    const std::string failed = slot_names(result.failed);
    // TRANSLATORS: %1% lists the limits not saved: weekday names and "week", with commas.
    std::string refused = translate_format("The server did not save these limits: %1%.", failed);
    // A rule that is missing was not read again either: its field keeps what was typed.
    if (result.cause != change_failure::not_found)
        refused += " " + translate("The dialog shows the values the server holds.");
    std::string kept;
    if (!result.stored.empty()) {
        const std::string stored = slot_names(result.stored);
        // TRANSLATORS: %1% lists the limits that the same save stored, as above.
        kept = translate_format("These were saved: %1%.", stored);
    }
    return failure_message(result.cause, refused, kept);
}

std::vector<std::pair<int32_t, std::string>> LimitsModel::users() {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto& [id, entry] : core_.get_users())
        out.emplace_back(id, id == 0 ? translate("Default") : entry.name());
    return out;
}
