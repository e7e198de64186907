// Which login session the sound helper plays for: the one the person at the computer sees.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace sound_helper {

/// What logind tells of one session.
struct login_session {
    std::string id;
    bool active = false;
    std::string type;  // "x11", "wayland", "tty", ...
    uid_t uid = 0;
};

/// The user of the first active graphical session (type x11 or wayland) in the order given, as
/// the message helper picks its display; nothing when there is none.
std::optional<uid_t> graphical_session_user(const std::vector<login_session>& sessions);

}  // namespace sound_helper
