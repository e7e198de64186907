#pragma once

#include <wx/event.h>

#include "common/time_interval.h"

// The events between the schedule page and its list. The page's buttons ask the list for an
// edit; the list tells the page which interval is selected. All are queued (QueueEvent), so
// they are handled on a later pass of the event loop, in the order sent.

/// A command event that carries one interval by value, with offsets within the day.
class IntervalEvent : public wxCommandEvent {
  public:
    IntervalEvent(wxEventType type, int id, const time_interval& interval)
        : wxCommandEvent(type, id), m_interval(interval) {}

    const time_interval& GetInterval() const { return m_interval; }
    wxEvent* Clone() const override { return new IntervalEvent(*this); }

  private:
    time_interval m_interval;
};

// Page to list, carrying nothing.
wxDECLARE_EVENT(EVT_ADD_ALLOWED_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_ADD_FORBIDDEN_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_REMOVE_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_RESET_SCHEDULE, wxCommandEvent);
// Page to list: the edit box's interval that replaces the selected one.
wxDECLARE_EVENT(EVT_SAVE_INTERVAL, IntervalEvent);
// List to page: the interval now selected.
wxDECLARE_EVENT(EVT_INTERVAL_SELECTED, IntervalEvent);
