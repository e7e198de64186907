#pragma once

#include <memory>

#include <wx/datetime.h>
#include <wx/listctrl.h>

#include "client/editors/sched_model.h"

class IntervalEvent;
class TimeIntervalInput;

// The list of the schedule page: one user's allowed intervals on one weekday, with the two
// dialogs in which the administrator types a new allowed or forbidden interval. It carries out
// every schedule edit through its DaySchedule model and reloads from the server after each; it
// tells its parent the selected interval, or that none is, with EVT_INTERVAL_SELECTED after
// every fill and every change of the selection. Read-only (administrator logged out) it still
// reloads but ignores clicks, shows no menu and refuses every edit.
class SchedGrid : public wxListCtrl {
  public:
    /// `core` may be null (no server yet): the list then stays empty.
    SchedGrid(wxWindow* parent, CoreClient* core);
    ~SchedGrid() override;

    /// Shows the weekday of `date` and reloads.
    void SetDate(const wxDateTime& date);
    /// Shows `user`'s intervals and reloads.
    void SetUser(int32_t user);
    /// Makes edits possible or not, then shows the server's current user.
    void SetEditable(bool editable);
    /// Rebuilds the rows from the server and selects `row`.
    void Reload(int row);

    const DaySchedule* Model() const { return m_model.get(); }
    TimeIntervalInput* AllowedDialog() const { return m_allowedDialog; }
    TimeIntervalInput* ForbiddenDialog() const { return m_forbiddenDialog; }

  private:
    // Makes `row` the model's selected interval (none for a row that does not exist) and tells
    // the parent.
    void SelectInterval(int row);
    // Tells the parent the model's selected interval, or that there is none.
    void TellSelection();
    void ShowContextMenu(const wxPoint& point);
    // Runs one of the dialogs; true when it ended with OK.
    bool RunDialog(TimeIntervalInput* dialog);
    // Shows the model's rows and selects `row`.
    void Fill(int row);
    void AfterEdit(DaySchedule::edit_result result);
    void ResizeCommentColumn(int width);

    void OnSize(wxSizeEvent& event);
    void OnAddAllowed(wxCommandEvent& event);
    void OnAddForbidden(wxCommandEvent& event);
    void OnRemove(wxCommandEvent& event);
    void OnSaveInterval(IntervalEvent& event);
    void OnResetSchedule(wxCommandEvent& event);
    void OnContextMenu(wxContextMenuEvent& event);
    void OnItemSelected(wxListEvent& event);
    void OnItemDeselected(wxListEvent& event);

    CoreClient* m_core;
    std::unique_ptr<DaySchedule> m_model;
    bool m_reloading = false;
    TimeIntervalInput* m_forbiddenDialog;
    TimeIntervalInput* m_allowedDialog;
};
