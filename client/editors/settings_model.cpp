/*
 * Keeps what the settings dialog's login, start-up and warning-sound pages read and write, apart
 * from the toolkit. Every value is read with CoreClient::get_property and written with
 * set_property. When a write is refused, the cause is taken from failure_of_last_call right after
 * that call. LoginSettings keeps the loaded name so that an untouched field sends it back
 * unchanged. SoundSettings holds one name per warning row, and Choose marks the rows as modified.
 * Its Save sends all the rows and counts how many the server stored, and failure() builds the
 * message from that count.
 */
#include "client/editors/settings_model.h"

#include <utility>

#include "client/proxy/core_client.h"
#include "client/proxy/time_text.h"
#include "client/proxy/translate.h"

namespace {

struct Warning {
    const char* key;
    const char* default_name;
};
// One entry per SoundSettings row, in row order: the property key and the name passed to
// get_property as its default.
constexpr Warning warnings[SoundSettings::rows] = {
    {"user.5_min_warning", "Alarm"},
    {"user.1_min_warning", "Alarm2"},
    {"user.10_sec_warning", "Siren"},
};

}  // namespace

const std::string& LoginSettings::Load() {
    // Kept so that a Save whose login is nullopt sends back these exact bytes.
    loaded_ = core_.get_property("user.username", default_admin_login, false);
    return loaded_;
}

LoginSettings::Outcome LoginSettings::Save(const std::optional<std::string>& login,
                                           const std::string& password,
                                           const std::string& password_again) {
    // Records the outcome for failure(). Only the two refusal outcomes fetch a cause, and they
    // fetch it straight after the refused set_property.
    const auto outcome = [this](Outcome o) {
        last_ = o;
        if (o == Outcome::refused || o == Outcome::password_refused)
            cause_ = failure_of_last_call(core_);
        return o;
    };
    // Compares exact bytes and returns before any property is sent.
    if (password != password_again) return outcome(Outcome::mismatch);
    const std::string name = login.value_or(loaded_);
    // The proxy sends no credential to a peer that is not the installation's own server.
    if (!core_.set_property("user.username", name))
        return outcome(core_.credentials_refused() ? Outcome::not_genuine : Outcome::refused);
    // Updated only once the name is stored, so a later refusal of the password still leaves
    // loaded_ equal to what the server holds.
    loaded_ = name;
    // An empty password means the password is kept: nothing is sent for it.
    if (!password.empty() && !core_.set_property("user.password", password))
        return outcome(login ? Outcome::password_refused : Outcome::refused);
    return outcome(Outcome::sent);
}

failed_change LoginSettings::failure() const {
    // Only password_refused adds the note that the new name was stored.
    if (last_ == Outcome::password_refused) {
        return failed_for(cause_,
                          translate("The server did not store the new password: the password is "
                                    "still the one it was."),
                          translate("The new login name was stored."));
    }
    return failed_for(cause_,
                      translate("The server did not store the new login name or password."));
}

bool LoadMinimized(CoreClient& core) {
    // Any stored value other than "n", such as "y", "N" or "", reads as minimized.
    return core.get_property("user.load.minimized", "n", false) != "n";
}

std::optional<failed_change> SaveLoadMinimized(CoreClient& core, bool minimized) {
    // Sent on every call; nullopt means the server stored it.
    if (core.set_property("user.load.minimized", minimized ? "y" : "n")) return std::nullopt;
    return failed_for(failure_of_last_call(core),
                      translate("The server did not store the start-up setting."));
}

SoundSettings::SoundSettings(CoreClient& core)
    : core_(core),
      melodies_(split_comma_pieces(core.get_property("sounds", "<None>,Alarm", false))) {}

void SoundSettings::Load() {
    for (size_t row = 0; row < rows; ++row)
        names_[row] = core_.get_property(warnings[row].key, warnings[row].default_name, false);
    // The names now match the server's, so nothing is pending.
    modified_ = false;
}

std::optional<size_t> SoundSettings::selection(size_t row) const {
    // Linear search. With duplicate melody names, the first index wins.
    for (size_t i = 0; i < melodies_.size(); ++i)
        if (melodies_[i] == names_.at(row)) return i;
    return std::nullopt;
}

void SoundSettings::Choose(size_t row, size_t index) {
    // An out-of-range row or index is ignored and leaves modified_ as it was.
    if (row >= rows || index >= melodies_.size()) return;
    names_[row] = melodies_[index];
    modified_ = true;
}

void SoundSettings::Take(size_t row, size_t index) {
    // Unlike Choose, this leaves modified_ untouched.
    if (row < rows && index < melodies_.size()) names_[row] = melodies_[index];
}

bool SoundSettings::Save() {
    // Unmodified settings count as saved, with no property sent.
    if (!modified_) return true;
    stored_ = 0;
    bool refused = false;
    for (size_t row = 0; row < rows; ++row) {
        // Rows after a refused one are still sent. cause_ keeps the cause of the first refusal
        // only.
        if (core_.set_property(warnings[row].key, names_[row])) {
            ++stored_;
        } else if (!refused) {
            refused = true;
            cause_ = failure_of_last_call(core_);
        }
    }
    // For example, two of three stored gives stored_ 2: modified_ stays true, Save returns false,
    // and the next Save sends all three again.
    modified_ = stored_ != rows;
    return !modified_;
}

failed_change SoundSettings::failure() const {
    std::string kept;
    // With stored_ 0 the message carries no count line.
    if (stored_ > 0) {
        // TRANSLATORS: %1% is how many of the three warning sounds the server stored.
        kept = translate_format("%1% of the 3 warning sounds were stored.", stored_);
    }
    return failed_for(cause_,
                      translate("The server did not store all of the warning sounds: those it did "
                                "not store keep the melody they had."),
                      kept);
}

void SoundSettings::Test(size_t row) {
    // Plays the current name, which may not be saved yet.
    if (row < rows) core_.play(names_[row]);
}
