#pragma once

#include <wx/datetime.h>
#include <wx/panel.h>
#include <wx/string.h>

#include "common/program.h"

class GamesGrid;
class GameEvent;
class wxButton;
class wxFlexGridSizer;
class wxSizer;
class wxStaticBoxSizer;

/// The "Games" page of the main window: a header, the list of controlled programs and, for the
/// administrator, the "Edit game" box. The page never talks to the server: its buttons send
/// requests to the list (GamesGrid) and it shows what the list reports.
class GamesPage : public wxPanel {
  public:
    explicit GamesPage(wxWindow* parent);

    /// Shows the edit box for the administrator (true) or hides it (false).
    void SetEditable(bool editable);
    /// The games list does not depend on the date: does nothing.
    void SetDate(const wxDateTime& date);
    /// Fills the list again from the proxy and selects its first row.
    void RefreshGames();

    /// The minimum sizes of the header and of the edit box, which the main window aligns with
    /// those of its other pages.
    wxSize GetHeaderMinSize() const;
    void SetHeaderMinSize(const wxSize& size);
    wxSize GetEditBoxMinSize() const;
    void SetEditBoxMinSize(const wxSize& size);

    GamesGrid* GetGrid() const { return m_grid; }

  private:
    wxSizer* CreateHeader();
    wxSizer* CreateEditBox();

    void OnAdd(wxCommandEvent& event);
    void OnRemove(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);
    void OnBrowse(wxCommandEvent& event);
    void OnGameSelected(GameEvent& event);
    void OnEditableChanged(GameEvent& event);

    /// The fields as a record, keeping the original bytes of a name or path the user did not
    /// change (a name that is not UTF-8 must not be rewritten by a Save of its path).
    program EditedRecord() const;

    GamesGrid* m_grid = nullptr;
    wxString m_name;  // the "Application name:" field, through its validator
    wxString m_path;  // the "Path to executable file:" field, through its validator
    program m_shown;  // the program last reported by the list
    wxString m_folder;
    wxSizer* m_headerSizer = nullptr;
    wxStaticBoxSizer* m_editBoxSizer = nullptr;
    wxFlexGridSizer* m_fieldsSizer = nullptr;
    wxButton* m_saveButton = nullptr;
    wxButton* m_removeButton = nullptr;
    bool m_editable = false;
};
