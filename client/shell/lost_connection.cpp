#include "client/shell/lost_connection.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <wx/intl.h>

#include "client/shell/forced_end.h"
#include "client/ui/prompter.h"

namespace {

constexpr int default_reply_timeout_ms = 30000;
bool g_lost_reported = false;

}  // namespace

int reply_timeout_ms_from_environment() {
    const char* text = std::getenv("PLADORN_REPLY_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return default_reply_timeout_ms;
    const char* end = text + std::strlen(text);
    int value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value, 10);
    if (ec != std::errc() || ptr != end || value < 1 || value > 600000)
        return default_reply_timeout_ms;
    return value;
}

bool ReportLostConnection() {
    if (g_lost_reported) return false;
    // Set before the box: its modal loop runs timers that would otherwise report again.
    g_lost_reported = true;
    // The program ends because of this: an end given from now on ends with 1.
    SetExitCodeOfNextEnd(1);
    // A change left without an answer is told here, in the one message of the end.
    const wxString change = TakeLostChangeNote();
    const wxString lost =
        _("The connection to the Pladorn server was lost.\nThe program ends now.");
    ShowError(change.empty() ? lost : change + "\n" + lost);
    return true;
}

bool LostConnectionReported() {
    return g_lost_reported;
}

void ForgetLostConnectionForTests() {
    g_lost_reported = false;
    TakeLostChangeNote();
    SetExitCodeOfNextEnd(0);
}
