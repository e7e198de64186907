#pragma once

#include <string>

#include <wx/dialog.h>

class CoreClient;
class wxTextCtrl;

// The server's log file, shown read-only in a modeless, resizable dialog. The main window makes
// one for the whole run; "Close" and the close box only hide it, so its size and place are kept
// between showings. Used on the GUI thread only.
class LogWindow : public wxDialog {
  public:
    /// Builds the hidden window. `core` (kept, not owned; may be null in tests) answers the log's
    /// path, the property "log.path".
    LogWindow(wxWindow* parent, CoreClient* core);

    /// Reads the log file named by "log.path" again and shows the window.
    void LoadAndShow();

    /// Shows the file at `path`: its text (the last part of a file larger than the log cap)
    /// replaces the control's in one change. A path that names no readable regular file leaves
    /// the text shown before. The window is shown in every case.
    void LoadFileAndShow(const std::string& path);

    /// The text control, for the tests.
    wxTextCtrl* text_ctrl() const { return m_text; }

  private:
    void CreateControls();
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

    CoreClient* m_core;
    wxTextCtrl* m_text = nullptr;  // a child; the toolkit destroys it with the dialog
};

/// The bytes of a text file as a toolkit string for display: a line that is not valid UTF-8 is
/// shown through the Latin-1 fallback on its own, so one bad line does not change the others.
wxString text_for_display(const std::string& bytes);
