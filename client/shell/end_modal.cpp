#include "client/shell/end_modal.h"

#include <dlfcn.h>

#include <wx/dialog.h>

namespace {

// GTK's value of the Cancel response.
constexpr int gtk_response_cancel = -6;

}  // namespace

void EndRunningModal(wxDialog* dialog) {
    if (dialog == nullptr) return;
    if (dialog->IsModal()) {
        dialog->EndModal(wxID_CANCEL);
        return;
    }
    // The toolkit is already loaded; its response call is looked up there rather than
    // compiled against headers the build does not have.
    using respond_fn = void (*)(void*, int);
    static const auto respond =
        reinterpret_cast<respond_fn>(::dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
    if (respond != nullptr && dialog->GetHandle() != nullptr)
        respond(dialog->GetHandle(), gtk_response_cancel);
}
