#pragma once

#include <vector>

#include <wx/modalhook.h>
#include <wx/taskbar.h>

class MyFrame;
class wxDialog;

/// The modal dialogs open right now, innermost last; the tray asks it before acting, since
/// quitting or hiding under a running modal loop would destroy a dialog that is still on the
/// stack or leave the frame disabled.
class ModalDialogs final : public wxModalDialogHook {
  public:
    ModalDialogs() { Register(); }
    ~ModalDialogs() override { Unregister(); }
    /// The innermost open modal dialog, or nullptr.
    wxDialog* Innermost() const { return m_open.empty() ? nullptr : m_open.back(); }

  protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

  private:
    std::vector<wxDialog*> m_open;
};

/// The client's icon in the notification area. It never sets its own picture or tooltip (the
/// main window's timer does); it only shows, hides or quits the main window.
class TrayIcon : public wxTaskBarIcon {
  public:
    explicit TrayIcon(MyFrame* frame);

    /// The menu that the toolkit shows on a right click (and deletes afterwards).
    wxMenu* CreatePopupMenu() override;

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
