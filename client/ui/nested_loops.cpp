#include "client/ui/nested_loops.h"

#include <dlfcn.h>

#include <utility>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "client/ui/help.h"

namespace {

// The few calls of the native toolkit that the registry needs. The toolkit is loaded already;
// the calls are looked up there rather than compiled against headers the build does not have,
// and every handle is checked to be of the right type before it is used.
struct native_calls {
    using type_fn = unsigned long (*)();
    using is_a_fn = int (*)(void*, unsigned long);
    using respond_fn = void (*)(void*, int);
    using popdown_fn = void (*)(void*);

    is_a_fn is_a = nullptr;
    type_fn dialog_type = nullptr;
    type_fn menu_type = nullptr;
    respond_fn dialog_response = nullptr;
    popdown_fn menu_popdown = nullptr;

    native_calls() {
        is_a = reinterpret_cast<is_a_fn>(::dlsym(RTLD_DEFAULT, "g_type_check_instance_is_a"));
        dialog_type = reinterpret_cast<type_fn>(::dlsym(RTLD_DEFAULT, "gtk_dialog_get_type"));
        menu_type = reinterpret_cast<type_fn>(::dlsym(RTLD_DEFAULT, "gtk_menu_get_type"));
        dialog_response =
            reinterpret_cast<respond_fn>(::dlsym(RTLD_DEFAULT, "gtk_dialog_response"));
        menu_popdown = reinterpret_cast<popdown_fn>(::dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
    }

    bool is_dialog(void* handle) const {
        return handle != nullptr && is_a != nullptr && dialog_type != nullptr &&
               is_a(handle, dialog_type()) != 0;
    }
    bool is_menu(void* handle) const {
        return handle != nullptr && is_a != nullptr && menu_type != nullptr &&
               is_a(handle, menu_type()) != 0;
    }
};

const native_calls& native() {
    static const native_calls calls;
    return calls;
}

// GTK's value of the Cancel response.
constexpr int native_response_cancel = -6;

void* NativeMenu(wxMenu* menu) {
#ifdef __WXGTK__
    return menu != nullptr ? static_cast<void*>(menu->m_menu) : nullptr;
#else
    return nullptr;
#endif
}

}  // namespace

bool EndRunningModal(wxDialog* dialog) {
    if (dialog == nullptr) return false;
    if (dialog->IsModal()) {
        dialog->EndModal(wxID_CANCEL);
        return true;
    }
    // A native message box is no modal dialog of the toolkit's own loop; its handle exists only
    // while its loop runs.
    void* handle = dialog->GetHandle();
    if (!native().is_dialog(handle) || native().dialog_response == nullptr) return false;
    native().dialog_response(handle, native_response_cancel);
    return true;
}

bool ClosePopupMenu(wxMenu* menu) {
    void* handle = NativeMenu(menu);
    if (!native().is_menu(handle) || native().menu_popdown == nullptr) return false;
    // Hiding the menu is what ends the toolkit's wait for a choice.
    native().menu_popdown(handle);
    return true;
}

NestedLoops& NestedLoops::Get() {
    // Never destroyed: the toolkit's hook list may go before a static of ours at exit.
    static NestedLoops* const loops = new NestedLoops;
    return *loops;
}

NestedLoops::NestedLoops() {
    Register();
}

wxDialog* NestedLoops::InnermostDialog() const {
    const loop_entry* entry = m_loops.innermost({loop_kind::dialog, loop_kind::message_box});
    return entry != nullptr ? static_cast<wxDialog*>(const_cast<void*>(entry->object)) : nullptr;
}

int NestedLoops::Enter(wxDialog* dialog) {
    // A checked cast of the language: the toolkit's macro casts before it checks.
    const bool message_box = dynamic_cast<wxMessageDialog*>(dialog) != nullptr;
    EnterLoop(dialog, message_box ? loop_kind::message_box : loop_kind::dialog);
    return wxID_NONE;
}

void NestedLoops::Exit(wxDialog* dialog) {
    LeaveLoop(dialog);
}

void NestedLoops::EnterLoop(const void* object, loop_kind kind) {
    m_loops.enter(object, kind);
    // A loop that starts while the loops are being ended is asked to end as well.
    if (m_loops.ending()) PostStep();
}

void NestedLoops::LeaveLoop(const void* object) {
    m_loops.leave(object);
    if (m_loops.ending()) PostStep();
}

void NestedLoops::EndAll(std::function<void()> done) {
    m_done = std::move(done);
    m_loops.begin_ending();
    Step();
}

void NestedLoops::EndLoopsFrom(std::initializer_list<const void*> objects,
                               std::function<void()> done) {
    m_done = std::move(done);
    m_loops.begin_ending_from(objects);
    Step();
}

void NestedLoops::CancelEnding() {
    m_loops.stop_ending();
    m_done = nullptr;
}

void NestedLoops::PostStep() {
    if (m_step_posted || wxTheApp == nullptr) return;
    m_step_posted = true;
    wxTheApp->CallAfter([this] {
        m_step_posted = false;
        Step();
    });
}

void NestedLoops::Step() {
    if (m_loops.all_returned()) {
        m_loops.stop_ending();
        auto done = std::exchange(m_done, nullptr);
        if (done) done();
        return;
    }
    if (const std::optional<loop_entry> entry = m_loops.next_to_ask()) Ask(*entry);
    // Otherwise the loop asked last has not returned yet: its leaving posts the next step.
}

void NestedLoops::Ask(const loop_entry& entry) {
    auto* object = const_cast<void*>(entry.object);
    switch (entry.kind) {
        case loop_kind::dialog:
        case loop_kind::message_box:
            EndRunningModal(static_cast<wxDialog*>(object));
            break;
        case loop_kind::popup_menu:
            ClosePopupMenu(static_cast<wxMenu*>(object));
            break;
        case loop_kind::help_window:
            EndHelpWindowLoop();
            break;
    }
}

LoopGuard::LoopGuard(const void* object, loop_kind kind) : m_object(object) {
    NestedLoops::Get().EnterLoop(m_object, kind);
}

LoopGuard::~LoopGuard() {
    NestedLoops::Get().LeaveLoop(m_object);
}
