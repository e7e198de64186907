#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/proxy/change_failure.h"

class CoreClient;

// What the settings dialog's login, start-up and sound pages read from the server and decide to
// write back, without the toolkit. Texts here are the bytes of the wire (UTF-8 from the fields).

// ---- Login name and password ----------------------------------------------------------------

/// The administrator login of a new installation; the default for "user.username".
inline constexpr const char* default_admin_login = "admin";

class LoginSettings {
  public:
    enum class Outcome {
        sent,              // the name, and the password when one was typed, were stored
        mismatch,          // the two passwords differ: nothing was sent
        not_genuine,       // the proxy's credential check refused the peer: nothing was sent
        refused,           // the server did not store them: nothing changed
        password_refused,  // the new login name is stored, the password is not: the old one works
    };

    explicit LoginSettings(CoreClient& core) : core_(core) {}

    /// The stored login name (from the proxy's cache once read).
    const std::string& Load();
    /// Sends "user.username", then "user.password" when `password` is not empty; nothing when
    /// the two passwords differ (exact bytes) or the proxy's credential check refuses the peer.
    /// `login` is the field's new text, or nothing when the field still shows the loaded name: that
    /// name then goes back with its own bytes (a name that is not UTF-8 is shown through Latin-1).
    Outcome Save(const std::optional<std::string>& login, const std::string& password,
                 const std::string& password_again);
    /// After a Save that came to refused or password_refused: why, and the message.
    failed_change failure() const;

  private:
    CoreClient& core_;
    std::string loaded_;
    Outcome last_ = Outcome::sent;
    change_failure cause_ = change_failure::not_stored;
};

// ---- Start-up ---------------------------------------------------------------------------------

/// Whether the client starts hidden: the main window shows itself only for exactly "n", so any
/// other stored value means minimized.
bool LoadMinimized(CoreClient& core);
/// Stores "y" or "n" under "user.load.minimized" (at every save, changed or not); nothing when
/// the server stored it, else why not and the message.
std::optional<failed_change> SaveLoadMinimized(CoreClient& core, bool minimized);

// ---- Warning sounds ---------------------------------------------------------------------------

class SoundSettings {
  public:
    static constexpr size_t rows = 3;  // five minutes, one minute, ten seconds

    /// Reads the melody names offered ("sounds", read once).
    explicit SoundSettings(CoreClient& core);

    const std::vector<std::string>& melodies() const { return melodies_; }

    /// Reads the three warning names: they are the server's, so nothing is left to send.
    void Load();
    /// The melody name of a row (the stored one until a choice is made).
    const std::string& name(size_t row) const { return names_.at(row); }
    /// The position of the row's name among the melodies (exact comparison, first match), or
    /// nothing when the list lacks it. Each row stands on its own.
    std::optional<size_t> selection(size_t row) const;
    /// A choice made in a row: the row's name becomes the melody at `index`, and the page counts
    /// as modified. An index outside the list changes nothing.
    void Choose(size_t row, size_t index);
    /// The same without counting as a change: what the row's control shows is taken as it is.
    void Take(size_t row, size_t index);
    bool modified() const { return modified_; }

    /// When modified: stores the three names in row order. The settings stay modified until the
    /// server has stored all three or a Load puts back the stored names, so the next save sends
    /// the names again. False when the server refused any of them.
    bool Save();
    /// After a Save that returned false: why the first name not stored was not, and the message
    /// (which says how many were stored).
    failed_change failure() const;
    /// Plays the row's current, possibly unsaved, name.
    void Test(size_t row);

  private:
    CoreClient& core_;
    std::vector<std::string> melodies_;
    std::array<std::string, rows> names_;
    bool modified_ = false;
    size_t stored_ = rows;  // of the last Save
    change_failure cause_ = change_failure::not_stored;
};
