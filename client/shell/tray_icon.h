#pragma once

#include <wx/taskbar.h>

class MyFrame;

/// The client's icon in the notification area. It never sets its own picture or tooltip (the
/// main window's timer does); it only shows, hides or quits the main window.
class TrayIcon : public wxTaskBarIcon {
  public:
    explicit TrayIcon(MyFrame* frame);

    /// The menu that the toolkit shows on a right click (and deletes afterwards).
    wxMenu* CreatePopupMenu() override;
    /// Shows the menu; its nested loop is known to the quit path while it waits for a choice.
    bool PopupMenu(wxMenu* menu) override;

    /// Menu entries; public for tests.
    enum { ID_SHOW_HIDE = 0, ID_QUIT = 1 };

    /// The handlers, as the menu and the left button call them.
    void ShowHide();
    void QuitFromTray();

  private:
    void OnShowHide(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    void OnLeftUp(wxTaskBarIconEvent& event);
    // True when a modal dialog is open; it is then brought to the front.
    bool RaiseModal();

    MyFrame* m_frame;
};
