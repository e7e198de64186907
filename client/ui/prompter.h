#pragma once

#include <wx/string.h>

class CoreClient;
class wxWindow;

// Every question, message and file choice that the client puts to the user goes through the one
// prompter, so that tests can answer them instead of a person (a modal box would stop a test).
//
// The real prompter shows the toolkit's message box and file dialog. Used on the GUI thread only.
class Prompter {
  public:
    virtual ~Prompter() = default;

    /// A message box: `style` as for wxMessageBox (wxYES_NO, wxOK, wxICON_*); returns wxYES,
    /// wxNO, wxOK or wxCANCEL as the box would.
    virtual int Message(const wxString& text, const wxString& caption, long style,
                        wxWindow* parent) = 0;

    /// A file to open: the chosen path, or the empty string when the user cancelled. `style` as
    /// for wxFileDialog.
    virtual wxString ChooseFile(wxWindow* parent, const wxString& message,
                                const wxString& default_dir, const wxString& wildcard,
                                long style) = 0;

    /// A line of text (wxGetTextFromUser): the text, or the empty string when cancelled.
    virtual wxString AskText(wxWindow* parent, const wxString& message, const wxString& caption,
                             const wxString& default_value) = 0;
};

/// The prompter in use: the real one unless a test installed its own.
Prompter& prompter();

/// Installs `replacement` (owned by the caller, who keeps it alive while installed); nullptr
/// restores the real prompter.
void set_prompter(Prompter* replacement);

/// A question titled "Question" with Yes and No; true for Yes.
bool AskYesNo(const wxString& text, wxWindow* parent, long icon);

/// An error box titled "Error" with the error icon: the one way the client reports a failure.
void ShowError(const wxString& text, wxWindow* parent = nullptr);

/// Reports a change that the server did not make (`text`, from failure_message). While the
/// connection is up it is an error box. Once it is lost the program ends, and its one message,
/// the lost connection's, tells this too: the text waits for it (TakeLostChangeNote) instead of
/// a box of its own.
void ReportFailedChange(const CoreClient& core, const wxString& text, wxWindow* parent = nullptr);

/// The text of the first change reported since the connection was lost, once; empty when
/// there is none. For the message about the lost connection.
wxString TakeLostChangeNote();
