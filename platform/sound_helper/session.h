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
    std::string seat;  // "seat0" for the computer's own screen and keyboard; empty for a remote
                       // session (xrdp, VNC), which logind counts as always active
};

/// The user of the active session of seat0, whatever its type: that is who sits at the
/// computer, and whose sound server has its sound card. Without one, the user of the first
/// active graphical session (type x11 or wayland) in the order given. Nothing when there is
/// neither.
std::optional<uid_t> graphical_session_user(const std::vector<login_session>& sessions);

}  // namespace sound_helper
