#include "client/editors/sched_grid.h"

#include <wx/menu.h>

#include "client/editors/schedule_events.h"
#include "client/editors/time_interval_input.h"
#include "client/proxy/time_text.h"
#include "client/ui/context_menu.h"
#include "client/ui/list_columns.h"
#include "client/ui/nested_loops.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "client/ui/translation.h"
#include "client/ui/wx_time.h"

wxDEFINE_EVENT(EVT_ADD_ALLOWED_INTERVAL, wxCommandEvent);
wxDEFINE_EVENT(EVT_ADD_FORBIDDEN_INTERVAL, wxCommandEvent);
wxDEFINE_EVENT(EVT_REMOVE_INTERVAL, wxCommandEvent);
wxDEFINE_EVENT(EVT_RESET_SCHEDULE, wxCommandEvent);
wxDEFINE_EVENT(EVT_SAVE_INTERVAL, IntervalEvent);
wxDEFINE_EVENT(EVT_INTERVAL_SELECTED, IntervalEvent);

namespace {

// The context menu's commands, above the ids the toolkit and the frame use.
enum { ID_MENU_ADD = wxID_HIGHEST + 1, ID_MENU_REMOVE };

bool AskCombine() {
    return AskYesNo(_("This time interval overlap some other. Combine them?"), nullptr,
                    wxICON_QUESTION);
}

}  // namespace

SchedGrid::SchedGrid(wxWindow* parent, CoreClient* core)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL),
      m_core(core) {
    if (core) m_model = std::make_unique<DaySchedule>(*core);
    // Explicit widths: a time column holds "24:00" with room to spare in the user's font.
    const int time_width = GetTextExtent("000:00").x + FromDIP(16);
    AppendColumn(_("Start"), wxLIST_FORMAT_LEFT, time_width);
    AppendColumn(_("End"), wxLIST_FORMAT_LEFT, time_width);
    AppendColumn(_("Comment"), wxLIST_FORMAT_LEFT, FromDIP(200));

    m_forbiddenDialog = new TimeIntervalInput(this, _("Forbidden interval"),
                                              _("Please, input when user can't play:"));
    m_allowedDialog = new TimeIntervalInput(this, _("Input of time interval"),
                                            _("Please, input when user can play:"));

    Bind(wxEVT_SIZE, &SchedGrid::OnSize, this);
    Bind(EVT_SAVE_INTERVAL, &SchedGrid::OnSaveInterval, this);
    Bind(EVT_REMOVE_INTERVAL, &SchedGrid::OnRemove, this);
    Bind(EVT_ADD_FORBIDDEN_INTERVAL, &SchedGrid::OnAddForbidden, this);
    Bind(EVT_ADD_ALLOWED_INTERVAL, &SchedGrid::OnAddAllowed, this);
    Bind(EVT_RESET_SCHEDULE, &SchedGrid::OnResetSchedule, this);
    Bind(wxEVT_CONTEXT_MENU, &SchedGrid::OnContextMenu, this);
    Bind(wxEVT_LIST_ITEM_SELECTED, &SchedGrid::OnItemSelected, this);
    Bind(wxEVT_LIST_ITEM_DESELECTED, &SchedGrid::OnItemDeselected, this);
    Bind(wxEVT_MENU, &SchedGrid::OnAddAllowed, this, ID_MENU_ADD);
    Bind(wxEVT_MENU, &SchedGrid::OnRemove, this, ID_MENU_REMOVE);
}

SchedGrid::~SchedGrid() = default;

void SchedGrid::SetDate(const wxDateTime& date) {
    if (m_model && date.IsValid()) m_model->set_day(day_index_of_weekday(date.GetWeekDay()));
    Reload(0);
}

void SchedGrid::SetUser(int32_t user) {
    if (m_model) m_model->set_user(user);
    Reload(0);
}

void SchedGrid::SetEditable(bool editable) {
    if (!m_model) return;
    m_model->set_editable(editable);
    SetUser(m_core->get_current_user());
}

void SchedGrid::Reload(int row) {
    if (m_model) m_model->reload();
    Fill(row);
}

void SchedGrid::Fill(int row) {
    m_reloading = true;
    Freeze();
    DeleteAllItems();
    if (m_model) {
        long index = 0;
        for (const time_interval& i : m_model->rows()) {
            InsertItem(index, format_time_text(i.start, false));
            SetItem(index, 1, format_time_text(i.end, false));
            SetItem(index, 2, wx_from_bytes(i.text));
            ++index;
        }
    }
    // Selecting a row that does not exist would upset the list control.
    if (row >= 0 && row < GetItemCount())
        SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    SelectInterval(row);
    Thaw();
    m_reloading = false;
}

void SchedGrid::SelectInterval(int row) {
    if (m_model) m_model->select_row(row);
    TellSelection();
}

void SchedGrid::TellSelection() {
    if (!GetParent()) return;
    // None too: the page must not keep showing an interval that is no longer selected.
    GetParent()->GetEventHandler()->QueueEvent(new IntervalEvent(
        EVT_INTERVAL_SELECTED, GetId(), m_model ? m_model->selected() : std::nullopt));
}

bool SchedGrid::RunDialog(TimeIntervalInput* dialog) {
    return dialog->ShowModal() == wxID_OK;
}

void SchedGrid::AfterEdit(DaySchedule::edit_result result) {
    using result_kind = DaySchedule::edit_result;
    // The model reloaded after anything it stored or tried to store.
    if (result == result_kind::stored || result == result_kind::unchanged ||
        result == result_kind::refused)
        Fill(0);
    // The list shows what the server holds again; the message says why the edit is not there.
    if (result == result_kind::refused && m_core != nullptr)
        ReportFailedChange(*m_core, wx_from_bytes(m_model->failure().message), this);
    // A Save or Remove that came with no interval selected: the page learns so again.
    if (result == result_kind::no_selection) TellSelection();
}

void SchedGrid::OnAddAllowed(wxCommandEvent&) {
    if (!m_model || !m_model->editable() || !RunDialog(m_allowedDialog)) return;
    AfterEdit(m_model->add_allowed(m_allowedDialog->m_begin, m_allowedDialog->m_end, AskCombine));
}

void SchedGrid::OnAddForbidden(wxCommandEvent&) {
    if (!m_model || !m_model->editable() || !RunDialog(m_forbiddenDialog)) return;
    AfterEdit(m_model->add_forbidden(m_forbiddenDialog->m_begin, m_forbiddenDialog->m_end));
}

void SchedGrid::OnRemove(wxCommandEvent&) {
    if (!m_model || !m_model->editable()) return;
    AfterEdit(m_model->remove_selected());
}

void SchedGrid::OnSaveInterval(IntervalEvent& event) {
    if (!m_model || !m_model->editable() || !event.GetInterval()) return;
    AfterEdit(m_model->save_selected(*event.GetInterval(), AskCombine));
}

void SchedGrid::OnResetSchedule(wxCommandEvent&) {
    if (!m_model || !m_model->editable()) return;
    // The weekday counted from Sunday, as the weekday names are.
    const unsigned short weekday = static_cast<unsigned short>((m_model->day() + 1) % 7);
    const wxString question = format_translated(
        // TRANSLATORS: %1% is the name of a weekday.
        "Are you sure you wish to reset schedule for %1%?",
        [&](boost::format& f) { f % translated_weekday_name(weekday); });
    if (!AskYesNo(question, nullptr, 0)) return;
    AfterEdit(m_model->reset(bytes_from_wx(_("Full day"))));
}

void SchedGrid::OnContextMenu(wxContextMenuEvent& event) {
    if (!m_model || !m_model->editable()) return;
    ShowContextMenu(ContextMenuPoint(*this, event));
}

void SchedGrid::ShowContextMenu(const wxPoint& point) {
    wxMenu menu;
    menu.Append(ID_MENU_ADD, _("&Add interval"));
    menu.Append(ID_MENU_REMOVE, _("&Remove selected interval"));
    menu.Enable(ID_MENU_REMOVE, m_model->selected().has_value());
    PopupMenuGuard guard(&menu);
    PopupMenu(&menu, point);
}

void SchedGrid::OnItemSelected(wxListEvent& event) {
    event.Skip();
    // A selection made by the reload itself has already been told.
    if (m_reloading || !m_model || !m_model->editable()) return;
    SelectInterval(static_cast<int>(event.GetIndex()));
}

void SchedGrid::OnItemDeselected(wxListEvent& event) {
    event.Skip();
    // With no row selected there is nothing for Remove and Save to act on.
    if (m_reloading || !m_model || !m_model->editable()) return;
    SelectInterval(-1);
}

void SchedGrid::OnSize(wxSizeEvent& event) {
    ResizeCommentColumn(event.GetSize().GetWidth());
    event.Skip();
}

void SchedGrid::ResizeCommentColumn(int width) {
    StretchLastColumn(*this, width, FromDIP(10), 0);
}
