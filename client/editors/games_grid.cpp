/*
 * Implements the games list control and its changes. The rows mirror the proxy's program map
 * (g_core_client) through the games_list model in a two-column report list. Adding, saving and
 * removing each call the proxy, report any failure, and then call Fill. Fill rebuilds every row
 * from the proxy's map, restores a selection and queues EVT_GAME_SELECTED and EVT_EDITABLE_CHANGED
 * to the parent. m_editable gates every change, the context menu and the user's selections.
 * m_filling keeps the selection events that a rebuild raises from counting as the user's.
 */
#include "client/editors/games_grid.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include "client/proxy/core_client.h"
#include "client/ui/context_menu.h"
#include "client/ui/list_columns.h"
#include "client/ui/nested_loops.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "client/ui/translation.h"

wxDEFINE_EVENT(EVT_GAME_SELECTED, GameEvent);
wxDEFINE_EVENT(EVT_SAVE_GAME, GameEvent);
wxDEFINE_EVENT(EVT_ADD_GAME, GameEvent);
wxDEFINE_EVENT(EVT_REMOVE_GAME, GameEvent);
wxDEFINE_EVENT(EVT_EDITABLE_CHANGED, GameEvent);

namespace {

// Command ids of the popup menu's two items; the constructor binds wxEVT_MENU with exactly these
// ids to OnMenuAdd and OnMenuRemove.
enum { ID_MENU_ADD = 4, ID_MENU_REMOVE = 5 };

// A function-local static empty map, so AllPrograms can hand out a reference that stays valid when
// there is no proxy.
const program_map& NoPrograms() {
    static const program_map none;
    return none;
}

const program_map& AllPrograms() {
    // Without a proxy the list is empty: Fill shows no rows and PostCount reports 0 programs.
    return g_core_client ? g_core_client->get_all_progs() : NoPrograms();
}

}  // namespace

// A success gives no notice. A missing file and a duplicate get fixed texts with their own icons,
// and a server error gets the text that addition_failure_message builds from the outcome's cause.
std::optional<AddGameNotice> NoticeOfAddition(const add_game_outcome& outcome) {
    switch (outcome.result) {
        case add_game_result::added:
            return std::nullopt;
        case add_game_result::file_missing:
            return AddGameNotice{_("This program file does not exist or is not a regular file"),
                                 wxICON_ERROR};
        case add_game_result::already_added:
            return AddGameNotice{_("You already added this program"), wxICON_EXCLAMATION};
        case add_game_result::server_error:
            // A server error leaves the switch and falls to the generic failure text below, as
            // would any value the switch does not name.
            break;
    }
    return AddGameNotice{wx_from_bytes(addition_failure_message(outcome)), wxICON_ERROR};
}

wxString ChooseGameFile(wxWindow* parent, wxString& folder) {
    // Linux programs have no common extension: any file may be chosen, and the choice is
    // checked below instead.
    const wxString chosen =
        prompter().ChooseFile(parent, _("Choose game to limit access."), folder,
                              _("All files") + " (*)|*", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    // An empty result means the dialog was cancelled; `folder` keeps its old value.
    if (chosen.empty()) return wxString();
    // The folder is remembered before the checks, so even a refused choice reopens the dialog in
    // that folder next time.
    folder = wxFileName(chosen).GetPath();
    switch (check_chosen_file(bytes_from_wx(chosen))) {
        case chosen_file_check::own_program:
            ShowError(_("You can't control pladorn programs"), parent);
            return wxString();
        case chosen_file_check::not_executable:
            ShowError(_("Please choose a program: a regular file that may be executed"), parent);
            return wxString();
        case chosen_file_check::ok:
            break;
    }
    return chosen;
}

GamesGrid::GamesGrid(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT) {
    // The title column has a fixed width; OnSize stretches the last column, the path, over the
    // rest.
    InsertColumn(0, _("Game title"), wxLIST_FORMAT_LEFT, 180);
    InsertColumn(1, _("File path"), wxLIST_FORMAT_LEFT);
    Bind(wxEVT_SIZE, &GamesGrid::OnSize, this);
    Bind(EVT_ADD_GAME, &GamesGrid::OnAddGame, this);
    Bind(EVT_SAVE_GAME, &GamesGrid::OnSaveGame, this);
    Bind(EVT_REMOVE_GAME, &GamesGrid::OnRemoveGame, this);
    Bind(wxEVT_CONTEXT_MENU, &GamesGrid::OnContextMenu, this);
    Bind(wxEVT_LIST_ITEM_SELECTED, &GamesGrid::OnItemSelected, this);
    Bind(wxEVT_MENU, &GamesGrid::OnMenuAdd, this, ID_MENU_ADD);
    Bind(wxEVT_MENU, &GamesGrid::OnMenuRemove, this, ID_MENU_REMOVE);
    // m_editable is still false here, but SelectGame does not look at it, so the first row's
    // program is posted to the parent even before the administrator state is set.
    Fill(0);
}

// Selecting through SetItemState raises wxEVT_LIST_ITEM_SELECTED, which OnItemSelected ignores
// while m_filling is set. The model selection and the parent's event therefore come once, from the
// explicit SelectGame call after the flag is cleared, whether or not the list is editable.
void GamesGrid::Fill(int32_t row) {
    m_filling = true;
    DeleteAllItems();
    m_rows.fill(AllPrograms());
    const std::vector<game_row>& rows = m_rows.rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        const long item = InsertItem(static_cast<long>(r), wx_from_bytes(rows[r].name));
        SetItem(item, 1, wx_from_bytes(rows[r].path));
    }
    // A row outside the rebuilt list, such as -1 or a stale index, leaves the control with no
    // highlighted row.
    if (row >= 0 && static_cast<size_t>(row) < rows.size())
        SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                     wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    m_filling = false;
    SelectGame(row);
    PostCount();
}

// The posted event holds its own copy of the proxy's record. wxQueueEvent takes ownership of the
// heap event and delivers it later, so the parent handles it after the current handler returns. A
// row whose id is missing from the proxy's cache posts nothing.
void GamesGrid::SelectGame(int32_t row) {
    m_rows.select(row);
    const std::optional<int32_t> id = m_rows.selected_id();
    if (!id || !g_core_client) return;
    if (const program* record = g_core_client->find_prog(*id))
        wxQueueEvent(GetParent(), new GameEvent(EVT_GAME_SELECTED, GetId(), *record));
}

// Only the flag and the count event change; the rows and the selection stay as they are.
void GamesGrid::SetEditable(bool editable) {
    m_editable = editable;
    PostCount();
}

// The count is read from the proxy's map, not from m_rows. The queued event is owned and freed by
// wx.
void GamesGrid::PostCount() {
    auto* event = new GameEvent(EVT_EDITABLE_CHANGED, 0);
    event->SetExtraLong(static_cast<long>(AllPrograms().size()));
    wxQueueEvent(GetParent(), event);
}

void GamesGrid::OnSize(wxSizeEvent& event) {
    StretchLastColumn(*this, event.GetSize().GetWidth(), 8, 40);
    // Skip lets the list control's own size handling run after the column is stretched.
    event.Skip();
}

void GamesGrid::OnContextMenu(wxContextMenuEvent& event) {
    // Without the administrator state no menu appears at all.
    if (!m_editable) return;
    ShowPopupMenu(ContextMenuPoint(*this, event));
}

void GamesGrid::ShowPopupMenu(const wxPoint& position) {
    wxMenu menu;
    menu.Append(ID_MENU_ADD, _("&Add game"));
    menu.Append(ID_MENU_REMOVE, _("&Remove selected game"));
    PopupMenuGuard guard(&menu);
    // PopupMenu returns only after the menu closes; a chosen item arrives as wxEVT_MENU with one
    // of the ids bound in the constructor.
    PopupMenu(&menu, position);
}

void GamesGrid::OnItemSelected(wxListEvent& event) {
    // Skip lets the control keep its own highlight even when the click does not change the model's
    // selection.
    if (m_editable && !m_filling) SelectGame(static_cast<int32_t>(event.GetIndex()));
    event.Skip();
}

void GamesGrid::OnAddGame(GameEvent&) {
    // The page's add button and the context menu both end in AddGame, so both get the same
    // editable check.
    AddGame();
}

void GamesGrid::OnMenuAdd(wxCommandEvent&) {
    AddGame();
}

// The program's name comes from the file name without its extension; for example,
// "/usr/games/foo.sh" is added as "foo".
void GamesGrid::AddGame() {
    if (!m_editable) return;
    const wxString chosen = ChooseGameFile(this, m_folder);
    if (chosen.empty()) return;
    const std::string path = bytes_from_wx(chosen);
    AddByPath(game_base_name(path), path);
}

// A server error goes to ReportFailedChange, and a refusal gets a message box. After an addition,
// the old item count is the index of the new row: with 2 rows, a success calls Fill(2), which
// selects the third and last row of the rebuilt list.
void GamesGrid::AddByPath(const std::string& name, const std::string& path) {
    if (!g_core_client) return;
    const add_game_outcome outcome = add_game_by_path(*g_core_client, path, name, game_dirs{});
    const add_game_result result = outcome.result;
    if (result == add_game_result::server_error)
        ReportFailedChange(*g_core_client, wx_from_bytes(addition_failure_message(outcome)), this);
    else if (const std::optional<AddGameNotice> notice = NoticeOfAddition(outcome))
        prompter().Message(notice->text, _("Error"), wxOK | notice->icon, this);
    // After an addition the new program has the highest id and becomes the selected last row.
    // After a refusal the selection stays, so that Save and Remove still act on the program
    // the edit box shows.
    Fill(result == add_game_result::added ? GetItemCount() : m_rows.selected_row());
}

void GamesGrid::OnSaveGame(GameEvent& event) {
    SaveGame(event.GetProgram());
}

// The path comes from the edit box rather than the file dialog, so the own-program check runs
// again here. edited_program keeps every other field of the cached record. Fill(0) then rebuilds
// and selects the first row, whether the save worked or not.
void GamesGrid::SaveGame(const program& edit) {
    if (!m_editable || !g_core_client) return;
    const std::optional<int32_t> id = m_rows.selected_id();
    if (!id) return;
    const program* cached = g_core_client->find_prog(*id);
    if (!cached) return;
    const std::string path = edit.paths.empty() ? std::string() : edit.paths.front();
    if (is_own_program(path)) {
        ShowError(_("You can't control pladorn programs"), this);
        return;
    }
    if (const std::optional<failed_change> failed =
            save_game(*g_core_client, *id, edited_program(*cached, edit.name, path)))
        ReportFailedChange(*g_core_client, wx_from_bytes(failed->message), this);
    Fill(0);
}

void GamesGrid::OnRemoveGame(GameEvent&) {
    RemoveGame();
}

void GamesGrid::OnMenuRemove(wxCommandEvent&) {
    RemoveGame();
}

// A cancelled confirmation changes nothing; otherwise Fill(0) runs after the removal whether or
// not it worked.
void GamesGrid::RemoveGame() {
    if (!m_editable || !g_core_client) return;
    const std::optional<int32_t> id = m_rows.selected_id();
    if (!id) return;
    const program* cached = g_core_client->find_prog(*id);
    if (!cached) return;
    const std::string name = display_utf8(cached->name);
    // TRANSLATORS: %1% is the name of a game.
    const wxString question =
        format_translated("Are you sure you wish to remove \"%1%\" from games list?",
                          [&](boost::format& f) { f % name; });
    if (!AskYesNo(question, this, wxICON_QUESTION)) return;
    if (const std::optional<failed_change> failed = remove_game(*g_core_client, *id))
        ReportFailedChange(*g_core_client, wx_from_bytes(failed->message), this);
    Fill(0);
}
