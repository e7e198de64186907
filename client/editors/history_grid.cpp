/*
 * Shows the history page's runs in a virtual report list. history_view, held in m_view, owns the
 * reference date, period, sort key and rows. SetDate and SetPeriodAndSort only store settings in
 * it. Fill asks it to refetch through g_core_client and then sets the item count, after which the
 * control pulls each cell through OnGetItemText. The start and end columns are sized once in the
 * constructor, and the last column is stretched on every resize.
 */
#include "client/editors/history_grid.h"

#include <algorithm>
#include <stdexcept>

#include <wx/intl.h>

#include "client/proxy/core_client.h"
#include "client/ui/list_columns.h"
#include "client/ui/text_conv.h"

namespace {

// Column indices in display order; COL_COUNT is one past the last.
enum { COL_START, COL_END, COL_DURATION, COL_USER, COL_GAME, COL_COUNT };

}  // namespace

HistoryGrid::HistoryGrid(wxWindow* parent)
    : wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL) {
    InsertColumn(COL_START, _("Start"));
    InsertColumn(COL_END, _("End"));
    InsertColumn(COL_DURATION, _("Duration"));
    InsertColumn(COL_USER, _("User"));
    InsertColumn(COL_GAME, _("Game"));
    // Wide enough for a whole date-time in this locale's time format.
    const wxString sample = wx_from_bytes(history_time_text(boost::posix_time::ptime(
        boost::gregorian::date(2000, 12, 28), boost::posix_time::hours(23) +
                                                  boost::posix_time::minutes(58) +
                                                  boost::posix_time::seconds(58))));
    // The sample time has two digits in every field (28.12, 23:58:58), so its text is as wide as a
    // real time can be in the locale's format.
    const int timeWidth = GetTextExtent(sample).GetWidth() + 16;
    for (int c : {COL_START, COL_END})
        SetColumnWidth(c, std::max(GetColumnWidth(c) + 20, timeWidth));
    Bind(wxEVT_SIZE, &HistoryGrid::OnSize, this);
}

void HistoryGrid::SetDate(const wxDateTime& date) {
    if (!date.IsValid()) return;
    // wxDateTime::Tm months run from 0, hence the +1 below.
    const wxDateTime::Tm tm = date.GetTm(wxDateTime::Local);
    // The date library knows the years 1400 to 9999 only.
    if (tm.year < 1400 || tm.year > 9999) return;
    // A day that does not exist makes boost's date constructor throw an exception derived from
    // std::out_of_range. In that case the previous date stays.
    try {
        m_view.set_date(boost::gregorian::date(static_cast<unsigned short>(tm.year),
                                               static_cast<unsigned short>(tm.mon + 1),
                                               static_cast<unsigned short>(tm.mday)));
    } catch (const std::out_of_range&) {
    }
}

void HistoryGrid::SetPeriodAndSort(int period, int sortKey) {
    m_view.set_period_and_sort(period, sortKey);
}

void HistoryGrid::Fill() {
    // Freeze and Thaw wrap the refetch and the count change so the list redraws once. Without a
    // client, the rows from the last fill stay and are counted again.
    Freeze();
    if (g_core_client) m_view.refresh(*g_core_client, bytes_from_wx(_("Unknown")));
    SetItemCount(static_cast<long>(m_view.rows().size()));
    Refresh();
    Thaw();
}

wxString HistoryGrid::OnGetItemText(long item, long column) const {
    const std::vector<history_row>& rows = m_view.rows();
    // Guards against a row index outside the current rows, and returns an empty cell for it.
    if (item < 0 || static_cast<size_t>(item) >= rows.size()) return wxString();
    const history_row& row = rows[item];
    switch (column) {
        case COL_START:
            return wx_from_bytes(row.start);
        case COL_END:
            return wx_from_bytes(row.end);
        case COL_DURATION:
            return wx_from_bytes(row.duration);
        case COL_USER:
            return wx_from_bytes(row.user);
        case COL_GAME:
            return wx_from_bytes(row.game);
        default:
            return wxString();
    }
}

void HistoryGrid::OnSize(wxSizeEvent& event) {
    StretchLastColumn(*this, event.GetSize().GetWidth(), 6, 40);
    // Skip lets the default size handling run after the last column is stretched.
    event.Skip();
}
