#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <wx/dialog.h>

#include "client/editors/limits_model.h"

class wxChoice;
class wxSlider;
class wxStaticText;
class wxTextCtrl;

// The limits dialog: for one user at a time, how long the user may play on each weekday and in
// a whole week, each as a slider of minutes and a text of hours and minutes that show one value,
// with the total of the days and the week's average per day. Modeless; "Save" writes the
// selected user's eight limits. Every show and hide reads them again, so unsaved edits go.
// The controls that change limits follow the administrator login of the proxy.
class TimeWizard : public wxDialog {
  public:
    TimeWizard(wxWindow* parent, bool first_run);
    ~TimeWizard() override;

    /// Refills the user choice from the server's user table, selects the first entry and shows
    /// its limits.
    void FillUsers();
    /// Refills the user choice, selects `user` (the first entry when it is not listed) and shows
    /// that user's limits.
    void SelectUser(int32_t user);
    /// Shows or hides the dialog, then reads the selected user's limits again.
    bool Show(bool show = true) override;

    /// The selected user (0 when nothing is selected).
    int32_t SelectedUser() const;
    const LimitsModel* Model() const { return m_model.get(); }
    wxSlider* Slider(int slot) const { return m_sliders.at(slot); }
    wxTextCtrl* Text(int slot) const { return m_texts.at(slot); }
    wxChoice* UserChoice() const { return m_userChoice; }
    wxStaticText* TotalLabel() const { return m_totalLabel; }
    wxStaticText* AverageLabel() const { return m_averageLabel; }

  private:
    void CreateControls();
    wxSizer* CreateUserChoice();
    wxSizer* CreateLimitControls();
    wxSizer* CreateButtons();
    // One weekday's or the week's label, slider and field; `slot` 0..6 the days, 7 the week.
    wxSizer* CreateLimitRow(wxWindow* box, const wxString& label, int slot);
    void AlignSizes();
    void ReadLimits();
    void ShowLimits();
    void UpdateTotals();
    void SaveLimits();
    void ApplyAdminState();

    void OnScroll(wxScrollEvent& event);
    void OnText(wxCommandEvent& event);
    void OnSave(wxCommandEvent& event);
    void OnReset(wxCommandEvent& event);
    void OnClose(wxCommandEvent& event);
    void OnUserChoice(wxCommandEvent& event);
    void OnCloseWindow(wxCloseEvent& event);
    void OnUpdateAdmin(wxUpdateUIEvent& event);

    bool m_busy = false;
    bool m_firstRun;
    bool m_editable = true;
    std::unique_ptr<LimitsModel> m_model;
    // The values the controls edit when there is no server to hold them.
    std::array<boost::posix_time::time_duration, 8> m_spare{};
    wxStaticText* m_totalLabel = nullptr;
    wxStaticText* m_averageLabel = nullptr;
    std::array<wxSlider*, 8> m_sliders{};
    std::array<wxTextCtrl*, 8> m_texts{};
    std::vector<wxStaticText*> m_labels;
    wxChoice* m_userChoice = nullptr;
    std::vector<int32_t> m_userIds;
};
