#pragma once

#include <wx/panel.h>

class CoreClient;
class wxCheckBox;

// The "Startup" page of the settings dialog: whether the client starts hidden in the
// notification area ("user.load.minimized").
class SettingsStartupPage : public wxPanel {
  public:
    SettingsStartupPage(wxWindow* parent, CoreClient& core);

    /// Checks the box for any stored value but "n" (only "n" shows the main window at start).
    void Load();
    /// Stores "y" or "n" when the box differs from the value loaded or last stored; says so when
    /// the server refuses.
    void Save();

  private:
    void CreateControls();

    CoreClient& m_core;
    wxCheckBox* m_checkBox = nullptr;
    bool m_loadMinimized = false;
    bool m_storedMinimized = false;  // as the server holds it, as far as the page knows
};
