#include "client/shell/tray_icon.h"

#include <wx/dialog.h>
#include <wx/menu.h>

#include "client/shell/my_frame.h"
#include "client/ui/nested_loops.h"

TrayIcon::TrayIcon(MyFrame* frame) : m_frame(frame) {
    Bind(wxEVT_MENU, &TrayIcon::OnShowHide, this, ID_SHOW_HIDE);
    Bind(wxEVT_MENU, &TrayIcon::OnQuit, this, ID_QUIT);
#ifdef __WXGTK__
    // GTK's status icon reports a left click only as its activation, which the toolkit passes
    // on as a button press; there is no release event to wait for.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, &TrayIcon::OnLeftUp, this);
#else
    Bind(wxEVT_TASKBAR_LEFT_UP, &TrayIcon::OnLeftUp, this);
#endif
}

wxMenu* TrayIcon::CreatePopupMenu() {
    auto* menu = new wxMenu;
    menu->Append(ID_SHOW_HIDE, m_frame->IsShown() ? _("Hide Pladorn") : _("Show Pladorn"));
    menu->AppendSeparator();
    menu->Append(ID_QUIT, _("Quit"));
    return menu;
}

bool TrayIcon::PopupMenu(wxMenu* menu) {
    PopupMenuGuard guard(menu);
    return wxTaskBarIcon::PopupMenu(menu);
}

bool TrayIcon::RaiseModal() {
    wxDialog* dialog = m_frame->OpenModalDialog();
    if (dialog == nullptr) return false;
    dialog->Raise();
    return true;
}

void TrayIcon::ShowHide() {
    if (RaiseModal()) return;
    m_frame->HideToTray(false);
}

void TrayIcon::QuitFromTray() {
    if (RaiseModal()) return;
    // Quitting deletes this icon: run it after the tray's own handler has returned.
    MyFrame* frame = m_frame;
    frame->CallAfter([frame] { frame->Quit(); });
}

void TrayIcon::OnShowHide(wxCommandEvent&) {
    ShowHide();
}

void TrayIcon::OnQuit(wxCommandEvent&) {
    QuitFromTray();
}

void TrayIcon::OnLeftUp(wxTaskBarIconEvent&) {
    ShowHide();
}
