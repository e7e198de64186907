#pragma once

#include <wx/string.h>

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

/// The line that ends every message about a change the server did not store. The server undoes
/// a change it could not save before it answers, so with `nothing_changed` the line says that
/// nothing was changed; in every case it names the likeliest cause, the server's disk.
wxString NotStoredHint(bool nothing_changed);
