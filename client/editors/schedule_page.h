#pragma once

#include <cstdint>

#include <wx/datetime.h>
#include <wx/panel.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

class IntervalEvent;
class SchedGrid;
class wxBitmapButton;
class wxBoxSizer;
class wxStaticBoxSizer;
class wxStaticText;
class wxTextCtrl;

// The main window's notebook page for the weekly schedule: a header with the weekday and three
// picture buttons (add an allowed interval, add a forbidden interval, reset the day), the day's
// intervals of the edited user in a SchedGrid, and the "Edit time interval" box that changes or
// removes the selected interval. The page does no schedule work itself: it queues its requests
// on the grid, and the grid tells it the selected interval or that there is none; with none
// (the day has no intervals, or no row is selected) the box shows a hint in place of its fields,
// Remove and Save.
class SchedulePage : public wxPanel {
  public:
    /// `frame` is the main window; the page reaches the server through g_core_client.
    SchedulePage(wxWindow* parent, wxWindow* frame);
    ~SchedulePage() override;

    /// Shows the weekday of `date` in the header and loads that weekday's schedule.
    void SetDate(const wxDateTime& date);
    /// Makes `user` the edited user and reloads the list for it.
    void SetUser(int32_t user);
    /// Shows the edit box and enables the picture buttons (administrator) or not.
    void SetEditable(bool editable);
    wxSize GetHeaderMinSize() const;
    void SetHeaderMinSize(const wxSize& size);
    wxSize GetEditBoxMinSize() const;
    void SetEditBoxMinSize(const wxSize& size);

    SchedGrid* Grid() const { return m_grid; }

  private:
    wxBoxSizer* CreateHeader();
    SchedGrid* CreateGrid();
    wxStaticBoxSizer* CreateEditBox();

    void OnAddAllowed(wxCommandEvent& event);
    void OnAddForbidden(wxCommandEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnRemove(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);
    void OnIntervalSelected(IntervalEvent& event);
    // Shows the fields, Remove and Save (an interval is selected) or the hint in their place.
    void ShowInterval(bool shown);

    wxStaticText* m_dayLabel = nullptr;
    wxString m_comment;
    boost::posix_time::time_duration m_begin;
    boost::posix_time::time_duration m_end;
    wxBoxSizer* m_headerSizer = nullptr;
    wxStaticBoxSizer* m_editBoxSizer = nullptr;
    wxBoxSizer* m_fieldsSizer = nullptr;
    wxBoxSizer* m_hintSizer = nullptr;
    bool m_editable = true;
    bool m_hasInterval = false;
    wxBitmapButton* m_addAllowedButton = nullptr;
    wxBitmapButton* m_addForbiddenButton = nullptr;
    wxBitmapButton* m_resetButton = nullptr;
    // The fields of the edit box, whose validators the page runs itself.
    wxTextCtrl* m_commentText = nullptr;
    wxTextCtrl* m_beginText = nullptr;
    wxTextCtrl* m_endText = nullptr;
    int32_t m_user = 0;
    SchedGrid* m_grid = nullptr;
};
