// The main window's timer: the schedule statistics, the tray icon and the lost connection.

#include <wx/bmpbndl.h>
#include <wx/calctrl.h>
#include <wx/generic/calctrlg.h>
#include <wx/stattext.h>

#include "client/editors/history_page.h"
#include "client/proxy/core_client.h"
#include "client/proxy/schedule_stats.h"
#include "client/proxy/time_text.h"
#include "client/shell/lost_connection.h"
#include "client/shell/my_frame.h"
#include "client/shell/tick_trace.h"
#include "client/shell/tray_icon.h"
#include "client/ui/imager.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"

namespace {

// Relabels only on a change, so a shown window does not flicker five times a second.
void SetLabelIfChanged(wxStaticText* field, const std::string& text) {
    const wxString label = wx_from_bytes(text);
    if (field->GetLabel() != label) field->SetLabel(label);
}

}  // namespace

// Each timer event runs one full update; the timer's period is set elsewhere.
void MyFrame::OnTimer(wxTimerEvent&) {
    UpdateStatistics();
}

void MyFrame::UpdateStatistics() {
    // While the window is closing, or before the core client exists, the tick reads and changes
    // nothing, not even the connection check below.
    if (m_closing || g_core_client == nullptr) return;
    const wxDateTime date = m_calendar->GetDate();
    // An invalid calendar date passes -1, so schedule_tick still runs and the tray still updates.
    const int day = day_index_of_weekday(date.IsValid() ? date.GetWeekDay() : -1);
    const tick_view view = schedule_tick(*g_core_client, IsShown(), day, m_admin);
    TraceTick(view, IsShown());
    // The labels in m_stats run in a fixed order: 0 is the current play state, 1 and 2 are the
    // allowed and forbidden intervals, 3 to 5 are the day's limit, played and remaining time, and
    // 6 to 8 are the same for the week. A section the view leaves empty keeps its last labels.
    if (view.panel) {
        SetLabelIfChanged(m_stats[0], view.now_play);
        if (view.intervals) {
            SetLabelIfChanged(m_stats[1], view.intervals->allowed);
            SetLabelIfChanged(m_stats[2], view.intervals->forbidden);
        }
        if (view.day) {
            SetLabelIfChanged(m_stats[3], view.day->limit);
            SetLabelIfChanged(m_stats[4], view.day->played);
            SetLabelIfChanged(m_stats[5], view.day->remain);
        }
        if (view.week) {
            SetLabelIfChanged(m_stats[6], view.week->limit);
            SetLabelIfChanged(m_stats[7], view.week->played);
            SetLabelIfChanged(m_stats[8], view.week->remain);
        }
    }
    // The view's state is used directly as the image list's index. The cache is updated before the
    // icon is known to be usable, so an index out of range or an icon that fails is not retried
    // until the state or the tooltip changes.
    const int image = static_cast<int>(view.state);
    const wxString tooltip = wx_from_bytes(view.tooltip);
    if (image != m_tray_image || tooltip != m_tray_tooltip) {
        m_tray_image = image;
        m_tray_tooltip = tooltip;
        if (g_imager != nullptr && image < g_imager->GetImageCount()) {
            const wxIcon icon = g_imager->GetIcon(image);
            if (icon.IsOk()) {
                SetIcon(icon);
                // The tray gets the same index's picture as the window, and only while a tray icon
                // exists and is in use.
                if (m_tray != nullptr && m_has_tray)
                    m_tray->SetIcon(wxBitmapBundle(g_imager->GetBitmap(image)), tooltip);
            }
        }
    }
    // The history's flag stays set on the server until read, so a hidden window asks only when
    // it is shown again.
    if (view.panel && m_history_page != nullptr) m_history_page->Poll();
    // The check runs after the display update on every tick, hidden or shown.
    CheckConnection();
}

void MyFrame::CheckConnection() {
    // m_connection_reported makes the loss be reported and acted on only once.
    if (m_connection_reported || g_core_client == nullptr || !g_core_client->connection_lost())
        return;
    m_connection_reported = true;
    // Stopping the timer first means no further tick runs while the loss is reported and the
    // program quits.
    if (m_timer) m_timer->Stop();
    ReportLostConnection();
    DoQuit();
}
