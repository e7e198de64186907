/*
 * Lets the administrator edit the user list held in a UsersModel and send it to the server. Load
 * fills the model from the server's user map and current user, then redraws the list box. Add and
 * remove change only the model and redraw. Save hands the model to SaveUsers; when that fails, it
 * reports the failure and reloads. The history's user ids are reserved lazily, before the first
 * addition after each Load.
 */
#include "client/editors/settings_users_page.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <boost/date_time/gregorian/gregorian.hpp>

#include "client/proxy/core_client.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "client/ui/translation.h"

namespace {

// The ids of the users with runs in the history: a run's time is a 32-bit count of seconds from
// 1970, so every run starts within these days.
std::set<int32_t> ids_in_history(CoreClient& core) {
    using boost::gregorian::date;
    const std::optional<history> runs = core.fetch_log(date(1901, 1, 1), date(2038, 12, 31));
    // A failed fetch gives an empty set, so nothing is reserved.
    return runs ? history_user_ids(*runs) : std::set<int32_t>();
}

}  // namespace

SettingsUsersPage::SettingsUsersPage(wxWindow* parent, CoreClient& core)
    : wxPanel(parent, wxID_ANY), m_core(core) {
    CreateControls();
}

void SettingsUsersPage::CreateControls() {
    auto* box = new wxBoxSizer(wxHORIZONTAL);
    SetSizer(box);
    m_listBox = new wxListBox(this, wxID_ANY, wxDefaultPosition, FromDIP(wxSize(200, 120)), 0,
                              nullptr, wxLB_SINGLE);
    box->Add(m_listBox, 1, wxEXPAND | wxALL, 3);

    auto* buttons = new wxBoxSizer(wxVERTICAL);
    auto* add = new wxButton(this, wxID_ANY, _("Add user"));
    buttons->Add(add, 0, wxEXPAND | wxBOTTOM, 3);
    auto* remove = new wxButton(this, wxID_ANY, _("Remove user"));
    buttons->Add(remove, 0, wxEXPAND);
    buttons->AddStretchSpacer(1);
    box->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    box->SetSizeHints(this);

    add->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { AddUser(); });
    remove->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { RemoveUser(); });
}

void SettingsUsersPage::ShowList() {
    wxArrayString names;
    for (const UsersModel::Row& row : m_model.rows()) names.Add(wx_from_bytes(row.name));
    m_listBox->Set(names);
}

void SettingsUsersPage::Load() {
    const user_map table = m_core.get_users();
    const int32_t current = m_core.get_current_user();
    m_model.Load(table, current);
    // Cleared so that the first AddUser after this Load reserves the history ids again in the
    // model just loaded.
    m_historyCounted = false;
    ShowList();
}

void SettingsUsersPage::AddUser() {
    // A removed user's runs stay in the history under the id: a new user must not inherit them.
    if (!m_historyCounted) {
        // Done before next_id is checked, so the reserved ids count toward it.
        m_model.Reserve(ids_in_history(m_core));
        m_historyCounted = true;
    }
    // Once the next id would pass the 32-bit maximum, no user can be added.
    if (m_model.next_id() > std::numeric_limits<int32_t>::max()) {
        // TRANSLATORS: %1% is the largest user id there can be.
        ShowError(
            format_translated("No user can be added: every user id up to %1% has been used.",
                              [](boost::format& f) { f % std::numeric_limits<int32_t>::max(); }),
            this);
        return;
    }
    const wxString name = prompter().AskText(this, _("Please, input name of new user"),
                                             _("Input name for new user"), wxString());
    // The prompt answers an empty text when it was cancelled.
    if (name.empty()) return;
    const std::string bytes = bytes_from_wx(name);
    if (m_model.NameTaken(bytes)) {
        // TRANSLATORS: %1% is the name typed for a new user.
        ShowError(format_translated("The list already has a user named \"%1%\".\nNames that "
                                    "differ only in capital and small letters count as the same.",
                                    [&](boost::format& f) { f % bytes; }),
                  this);
        return;
    }
    // The list is redrawn only when the model accepted the name.
    if (m_model.Add(bytes)) ShowList();
}

void SettingsUsersPage::RemoveUser() {
    // wxLB_SINGLE gives at most one selection. ShowList lists rows in model order, so the list
    // index is the model row.
    const int selected = m_listBox->GetSelection();
    if (selected == wxNOT_FOUND) return;
    if (prompter().Message(_("Are you sure?"), _("Are you sure?"), wxYES_NO, nullptr) != wxYES)
        return;
    if (m_model.Remove(static_cast<size_t>(selected))) ShowList();
}

void SettingsUsersPage::Save() {
    const std::optional<failed_change> failed = SaveUsers(m_model, m_core);
    if (!failed) return;
    wxString text = wx_from_bytes(failed->message);
    // The sentence about showing the server's users is added for every cause except no_answer.
    // Load below still runs in every failed case.
    if (failed->cause != change_failure::no_answer)
        text += "\n" + _("The page shows the server's users again.");
    ReportFailedChange(m_core, text, this);
    // Throws away the unsaved additions and removals.
    Load();
}
