#pragma once

#include <wx/datetime.h>
#include <wx/listctrl.h>

#include "client/editors/history_model.h"

/// The list of the history page: the runs of the chosen period in the chosen order. It is a
/// virtual list, so a long history is shown without inserting it row by row; the texts come
/// from the model (history_view) filled by `Fill` through the client's proxy (g_core_client).
class HistoryGrid : public wxListCtrl {
  public:
    explicit HistoryGrid(wxWindow* parent);

    /// The reference date: the local calendar date of `date`. An invalid date or one outside
    /// the calendar's range keeps the previous date. Does not refill.
    void SetDate(const wxDateTime& date);
    /// Stores the period and the sort key (the choices' entries). Does not refill.
    void SetPeriodAndSort(int period, int sortKey);
    /// Fetches the period's runs and shows them.
    void Fill();

    /// The total duration of the rows last filled.
    boost::posix_time::time_duration GetSummary() const { return m_view.summary(); }
    const history_view& View() const { return m_view; }

  private:
    wxString OnGetItemText(long item, long column) const override;
    void OnSize(wxSizeEvent& event);

    history_view m_view;
};
