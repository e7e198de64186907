#pragma once

#include <wx/panel.h>

#include "client/editors/users_model.h"

class CoreClient;
class wxListBox;

// The "Users" page of the settings dialog: the people whose schedules, limits and runs the
// system keeps apart. Adding and removing change only the list until the dialog saves; user 0,
// the all-users pseudo user, is never listed and always sent as "All users".
class SettingsUsersPage : public wxPanel {
  public:
    SettingsUsersPage(wxWindow* parent, CoreClient& core);

    /// Lists the server's users afresh, dropping unsaved additions and removals.
    void Load();
    /// Sends the whole table when the list changed; when the server refuses it, says so and
    /// lists the server's users again.
    void Save();

    /// Asks for a name and appends a user (the "Add user" button).
    void AddUser();
    /// Asks, then removes the selected user (the "Remove user" button).
    void RemoveUser();

  private:
    void CreateControls();
    void ShowList();

    CoreClient& m_core;
    UsersModel m_model;
    // Whether the ids of the history's runs were counted since the last load. They are asked for
    // only when a user is added, since the whole history may be large.
    bool m_historyCounted = false;
    wxListBox* m_listBox = nullptr;
};
