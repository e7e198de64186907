#pragma once

#include <wx/datetime.h>
#include <wx/panel.h>

class HistoryGrid;
class wxChoice;
class wxSizer;
class wxStaticText;

/// The "History" page of the main window: the runs of controlled programs in the day, week,
/// month or year around the calendar date, in the chosen order, with their total duration. It
/// edits nothing and looks the same with or without the administrator login.
class HistoryPage : public wxPanel {
  public:
    explicit HistoryPage(wxWindow* parent);

    /// A new calendar date: shows its period at once.
    void SetDate(const wxDateTime& date);
    /// The main window's timer calls this: one "get property" request for the server's
    /// "history updated" flag, and a refresh when the server has added a run. (It is not named
    /// Update, which is the toolkit's repaint.)
    void Poll();
    /// Fetches the history again and shows it with its summary.
    void RefreshHistory();

    /// The minimum size of the header row, aligned by the main window with its other pages.
    wxSize GetHeaderMinSize() const;
    void SetHeaderMinSize(const wxSize& size);

    HistoryGrid* GetGrid() const { return m_grid; }
    wxChoice* GetPeriodChoice() const { return m_periodChoice; }
    wxChoice* GetSortChoice() const { return m_sortChoice; }
    wxString GetSummaryText() const;

  private:
    void CreateControls();
    wxSizer* CreateHeader();
    void OnChoice(wxCommandEvent& event);

    wxChoice* m_periodChoice = nullptr;
    wxChoice* m_sortChoice = nullptr;
    HistoryGrid* m_grid = nullptr;
    wxStaticText* m_summaryText = nullptr;
    wxSizer* m_headerSizer = nullptr;
};
