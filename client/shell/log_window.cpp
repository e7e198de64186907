/*
 * Shows the server's log in a read-only text control of a dialog that outlives its showings.
 * LoadAndShow asks the core client for the log's path and hands it to LoadFileAndShow. That method
 * reads at most log_window_max_bytes, converts the bytes line by line for display and replaces the
 * whole text at once. Closing only hides the dialog, so the next LoadAndShow reuses the same
 * window, with its size and place.
 */
#include "client/shell/log_window.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/wupdlock.h>

#include "client/proxy/core_client.h"
#include "client/proxy/log_reader.h"
#include "client/ui/centring.h"
#include "client/ui/text_conv.h"

LogWindow::LogWindow(wxWindow* parent, CoreClient* core)
    : wxDialog(parent, wxID_ANY, _("Log window"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_core(core) {
    CreateControls();
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    Bind(wxEVT_BUTTON, &LogWindow::OnCloseButton, this, wxID_CLOSE);
    Bind(wxEVT_CLOSE_WINDOW, &LogWindow::OnClose, this);
}

void LogWindow::CreateControls() {
    auto* top = new wxBoxSizer(wxVERTICAL);
    // No wrapping: a log line stays one line, with a horizontal scroll bar.
    m_text = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(400, 400),
                            wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL | wxTE_DONTWRAP);
    top->Add(m_text, 1, wxEXPAND | wxALL, 5);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer(1);
    row->Add(new wxButton(this, wxID_CLOSE, _("Close")), 0);
    row->AddStretchSpacer(1);
    top->Add(row, 0, wxEXPAND | wxBOTTOM, 5);

    SetSizer(top);
    top->SetSizeHints(this);
}

void LogWindow::LoadAndShow() {
    const std::string path = m_core ? m_core->get_property("log.path", "", false) : std::string();
    LoadFileAndShow(path);
}

void LogWindow::LoadFileAndShow(const std::string& path) {
    // The cap keeps the control's text bounded: for a larger file the read keeps the end, and
    // truncated puts a note above it. A failed read skips the text, but the window is still shown.
    const capped_text file = read_text_file_capped(path, log_window_max_bytes, true);
    if (file.ok()) {
        wxString text;
        if (file.truncated) {
            // TRANSLATORS: %d is a size in MiB.
            text = wxString::Format(_("(The log is larger than %d MiB: only its end is shown.)"),
                                    static_cast<int>(log_window_max_bytes >> 20)) +
                   "\n";
        }
        text += text_for_display(file.text);
        // One change of the whole text: appending line by line costs a relayout per line.
        wxWindowUpdateLocker no_repaint(m_text);
        m_text->ChangeValue(text);
        // The newest entries are at the end.
        m_text->SetInsertionPointEnd();
        m_text->ShowPosition(m_text->GetLastPosition());
    }
    // A window already on the screen stays where the user left it.
    if (!IsShown()) CentreOverParent(this);
    Show(true);
    Raise();
}

void LogWindow::OnCloseButton(wxCommandEvent&) {
    Show(false);
}

// The close box hides the dialog instead of destroying it, so the dialog and its text survive for
// the next LoadAndShow. The event is not skipped here.
void LogWindow::OnClose(wxCloseEvent&) {
    Show(false);
}

// Valid UTF-8 converts in one piece. Otherwise each line, with its newline, goes through
// display_utf8 on its own, so only the lines that fail it fall back. Example: "ok\n" followed by a
// line with a stray byte keeps "ok\n" unchanged and converts only the second line.
wxString text_for_display(const std::string& bytes) {
    if (is_utf8(bytes)) return wx_from_bytes(bytes);
    std::string utf8;
    utf8.reserve(bytes.size() + bytes.size() / 8);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // end + 1 keeps the newline with its line; a last line without one runs to the end of the
        // bytes.
        end = end == std::string::npos ? bytes.size() : end + 1;
        utf8 += display_utf8(std::string_view(bytes).substr(start, end - start));
        start = end;
    }
    return wx_from_bytes(utf8);
}
