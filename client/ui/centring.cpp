#include "client/ui/centring.h"

#include <unordered_set>

#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/toplevel.h>

namespace {

// The toolkit calls the hook as a modal dialog starts, before the dialog shows.
class CentringHook final : public wxModalDialogHook {
  public:
    static CentringHook& Get() {
        // Never destroyed: the toolkit's hook list may go before a static of ours at exit.
        static CentringHook* const hook = new CentringHook;
        return *hook;
    }

    void Add(wxDialog* dialog) {
        if (!m_dialogs.insert(dialog).second) return;
        dialog->Bind(wxEVT_DESTROY, [this, dialog](wxWindowDestroyEvent& event) {
            if (event.GetEventObject() == dialog) m_dialogs.erase(dialog);
            event.Skip();
        });
    }

  protected:
    int Enter(wxDialog* dialog) override {
        if (m_dialogs.count(dialog) != 0) CentreOverParent(dialog);
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

  private:
    CentringHook() { Register(); }

    std::unordered_set<wxDialog*> m_dialogs;
};

}  // namespace

void CentreOverParent(wxTopLevelWindow* window) {
    const wxWindow* parent = window->GetParent();
    const bool on_screen = parent != nullptr && parent->IsShownOnScreen();
    window->Centre(on_screen ? wxBOTH : wxBOTH | wxCENTRE_ON_SCREEN);
}

void CentreWhenShown(wxDialog* dialog) {
    CentringHook::Get().Add(dialog);
}
