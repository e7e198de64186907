/*
 * Picks one user from logind's sessions in two passes: the active session of seat0 first, then any
 * active X11 or Wayland session.
 */
#include "platform/sound_helper/session.h"

namespace sound_helper {

std::optional<uid_t> graphical_session_user(const std::vector<login_session>& sessions) {
    for (const login_session& s : sessions) {
        if (s.active && s.seat == "seat0") return s.uid;
    }
    for (const login_session& s : sessions) {
        if (s.active && (s.type == "x11" || s.type == "wayland")) return s.uid;
    }
    return std::nullopt;
}

}  // namespace sound_helper
