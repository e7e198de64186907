#include "client/ui/prompter.h"

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

namespace {

class ToolkitPrompter final : public Prompter {
  public:
    int Message(const wxString& text, const wxString& caption, long style,
                wxWindow* parent) override {
        return wxMessageBox(text, caption, style, parent);
    }

    wxString ChooseFile(wxWindow* parent, const wxString& message, const wxString& default_dir,
                        const wxString& wildcard, long style) override {
        wxFileDialog dialog(parent, message, default_dir, wxString(), wildcard, style);
        if (dialog.ShowModal() != wxID_OK) return wxString();
        return dialog.GetPath();
    }

    wxString AskText(wxWindow* parent, const wxString& message, const wxString& caption,
                     const wxString& default_value) override {
        return wxGetTextFromUser(message, caption, default_value, parent);
    }
};

ToolkitPrompter g_toolkit_prompter;
// Set by tests on the GUI thread; the real prompter otherwise.
Prompter* g_prompter = &g_toolkit_prompter;

}  // namespace

Prompter& prompter() {
    return *g_prompter;
}

void set_prompter(Prompter* replacement) {
    g_prompter = replacement ? replacement : &g_toolkit_prompter;
}

bool AskYesNo(const wxString& text, wxWindow* parent, long icon) {
    return prompter().Message(text, _("Question"), wxYES_NO | icon, parent) == wxYES;
}

void ShowError(const wxString& text, wxWindow* parent) {
    prompter().Message(text, _("Error"), wxOK | wxICON_ERROR, parent);
}
