#pragma once

#include <optional>
#include <utility>

#include <wx/event.h>

#include "common/time_interval.h"

// The events between the schedule page and its list. The page's buttons ask the list for an
// edit; the list tells the page which interval is selected. All are queued (QueueEvent), so
// they are handled on a later pass of the event loop, in the order sent.

/// A command event that carries one interval by value, with offsets within the day, or none.
class IntervalEvent : public wxCommandEvent {
  public:
    IntervalEvent(wxEventType type, int id, std::optional<time_interval> interval)
        : wxCommandEvent(type, id), m_interval(std::move(interval)) {}

    const std::optional<time_interval>& GetInterval() const { return m_interval; }
    wxEvent* Clone() const override { return new IntervalEvent(*this); }

  private:
    std::optional<time_interval> m_interval;
};

// Page to list, carrying nothing.
wxDECLARE_EVENT(EVT_ADD_ALLOWED_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_ADD_FORBIDDEN_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_REMOVE_INTERVAL, wxCommandEvent);
wxDECLARE_EVENT(EVT_RESET_SCHEDULE, wxCommandEvent);
// Page to list: the edit box's interval that replaces the selected one.
wxDECLARE_EVENT(EVT_SAVE_INTERVAL, IntervalEvent);
// List to page: the interval now selected, or none (the list is empty or has no selection); sent
// after every change of the list or of its selection.
wxDECLARE_EVENT(EVT_INTERVAL_SELECTED, IntervalEvent);
