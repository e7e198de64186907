#pragma once

#include <wx/dialog.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

class wxTextCtrl;

// The small modal dialog that asks for one interval of a day as a begin and an end in hours and
// minutes (each at most 24:00). It knows nothing of days, users or rules; the values keep the
// last accepted entry from one showing to the next. OK does nothing while a field holds a text
// that is not such a time; a begin after the end is returned as typed.
class TimeIntervalInput : public wxDialog {
  public:
    TimeIntervalInput(wxWindow* parent, const wxString& title, const wxString& prompt);

    /// The values of the last OK, as offsets from 00:00 of the day.
    boost::posix_time::time_duration m_begin;
    boost::posix_time::time_duration m_end;

    wxTextCtrl* BeginText() const { return m_beginText; }
    wxTextCtrl* EndText() const { return m_endText; }

  private:
    wxTextCtrl* m_beginText;
    wxTextCtrl* m_endText;
};
