#pragma once

#include <cstdint>
#include <optional>

#include <wx/event.h>
#include <wx/listctrl.h>
#include <wx/string.h>

#include "client/editors/games_model.h"
#include "client/proxy/add_game.h"
#include "common/program.h"

// The games list and every change of the program list that the games page offers.

/// The events between the games page and its list. A record travels inside the event by value.
/// EVT_GAME_SELECTED (list -> page): the selected program; EVT_SAVE_GAME and EVT_REMOVE_GAME
/// (page -> list): the edit box's name and path as a record; EVT_ADD_GAME (page -> list):
/// nothing; EVT_EDITABLE_CHANGED (list -> page): the number of programs in the extra long.
class GameEvent : public wxCommandEvent {
  public:
    explicit GameEvent(wxEventType type = wxEVT_NULL, int id = 0, program record = {})
        : wxCommandEvent(type, id), m_program(std::move(record)) {}
    wxEvent* Clone() const override { return new GameEvent(*this); }

    const program& GetProgram() const { return m_program; }

  private:
    program m_program;
};

wxDECLARE_EVENT(EVT_GAME_SELECTED, GameEvent);
wxDECLARE_EVENT(EVT_SAVE_GAME, GameEvent);
wxDECLARE_EVENT(EVT_ADD_GAME, GameEvent);
wxDECLARE_EVENT(EVT_REMOVE_GAME, GameEvent);
wxDECLARE_EVENT(EVT_EDITABLE_CHANGED, GameEvent);

/// What the user is told after an addition: the text and the icon, nothing after a success.
struct AddGameNotice {
    wxString text;
    long icon;
};
std::optional<AddGameNotice> NoticeOfAddition(const add_game_outcome& outcome);

/// Asks for a game's program file in a file dialog that opens in `folder` (set to the chosen
/// file's folder afterwards). Our own programs and files that cannot run are refused with a
/// message. The chosen path, or "" when nothing was chosen or the choice was refused.
wxString ChooseGameFile(wxWindow* parent, wxString& folder);

/// The list of controlled programs (name and first path), one row per program in ascending id.
/// It posts the selected program and the program count to its parent and handles the page's
/// add, save and remove requests through the client's proxy (g_core_client). Until the
/// administrator state is set it changes nothing.
class GamesGrid : public wxListCtrl {
  public:
    explicit GamesGrid(wxWindow* parent);

    /// Rebuilds the rows from the proxy's program list, selects `row` and reports it and the
    /// program count to the parent.
    void Fill(int32_t row);
    /// Makes `row` the selected row and posts its program to the parent (nothing when the row
    /// or its program does not exist).
    void SelectGame(int32_t row);
    /// Sets the administrator state and reports the program count to the parent.
    void SetEditable(bool editable);

    const games_list& Rows() const { return m_rows; }

  private:
    void OnSize(wxSizeEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnItemSelected(wxListEvent& event);
    void OnAddGame(GameEvent& event);
    void OnSaveGame(GameEvent& event);
    void OnRemoveGame(GameEvent& event);
    void OnMenuAdd(wxCommandEvent& event);
    void OnMenuRemove(wxCommandEvent& event);

    void AddGame();
    void AddByPath(const std::string& name, const std::string& path);
    void SaveGame(const program& edit);
    void RemoveGame();
    void ShowPopupMenu(const wxPoint& position);
    void PostCount();

    games_list m_rows;
    bool m_editable = false;
    bool m_filling = false;  // selection events of our own rebuild are not the user's
    wxString m_folder;       // where the file dialog opens: the folder of the last choice
};
