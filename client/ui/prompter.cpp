#include "client/ui/prompter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include "client/proxy/core_client.h"

namespace {

class ToolkitPrompter final : public Prompter {
  public:
    int Message(const wxString& text, const wxString& caption, long style,
                wxWindow* parent) override {
        // Tests of the whole program count its messages on the standard error instead of
        // finding and closing boxes: the answer is the one that changes nothing.
        if (messages_to_stderr_) {
            wxString line = text;
            line.Replace("\n", " ");
            std::fprintf(stderr, "pladorn message [%s]: %s\n", caption.utf8_str().data(),
                         line.utf8_str().data());
            std::fflush(stderr);
            return (style & wxYES_NO) ? wxNO : wxOK;
        }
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

  private:
    // PLADORN_MESSAGES_TO_STDERR=1: a test hook, read once.
    const bool messages_to_stderr_ = [] {
        const char* value = std::getenv("PLADORN_MESSAGES_TO_STDERR");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
};

ToolkitPrompter g_toolkit_prompter;
// Set by tests on the GUI thread; the real prompter otherwise.
Prompter* g_prompter = &g_toolkit_prompter;
// A change reported after the connection was lost, for the message about the loss (GUI thread).
wxString g_lost_change_note;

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

void ReportFailedChange(const CoreClient& core, const wxString& text, wxWindow* parent) {
    if (!core.connection_lost()) {
        ShowError(text, parent);
        return;
    }
    // The first change is the one the user made; those after it were never sent.
    if (g_lost_change_note.empty()) g_lost_change_note = text;
}

wxString TakeLostChangeNote() {
    wxString note;
    note.swap(g_lost_change_note);
    return note;
}

void ShowError(const wxString& text, wxWindow* parent) {
    prompter().Message(text, _("Error"), wxOK | wxICON_ERROR, parent);
}
