/*
 * Builds and drives the limits dialog: eight rows (slots 0..6 Monday to Sunday, slot 7 the week),
 * each a slider and a text field whose validators share one time_duration, held by the LimitsModel
 * or, without a core client, by m_spare. Reading flows from the model through each validator's
 * TransferToWindow into the controls. An edit in either control goes into the shared value and out
 * to its partner, with m_busy keeping text events raised by that rewriting from being handled
 * again. Save parses every field through the model before sending, and every show, hide, reset and
 * user change reads the selected user's limits again, dropping unsaved edits.
 */
#include "client/editors/time_wizard.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "client/editors/time_validators.h"
#include "client/ui/bold_label.h"
#include "client/ui/centring.h"
#include "client/ui/help.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"

namespace {

// The week-wide slot; its slider range and its text cap differ from those of the seven day slots
// 0..6.
constexpr int kWeekSlot = 7;
// Slider maxima in minutes, 1440 for a day and 10080 for the week, the same spans as the text
// validator's 24:00 and 168:00.
constexpr int kDayMinutes = 24 * 60;
constexpr int kWeekMinutes = 7 * 24 * 60;

// The English full name is the key that wxGetTranslation looks up, so the label appears in the
// user's language, followed by a colon.
wxString DayName(wxDateTime::WeekDay day) {
    return wxGetTranslation(wxDateTime::GetEnglishWeekDayName(day, wxDateTime::Name_Full)) + ":";
}

}  // namespace

TimeWizard::TimeWizard(wxWindow* parent, bool first_run)
    : wxDialog(parent, wxID_ANY, _("Pladorn limitation"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      m_firstRun(first_run) {
    // Without a global core client there is no model: rows bind to m_spare, UpdateTotals and
    // SaveLimits do nothing, and the user list stays empty.
    if (g_core_client) m_model = std::make_unique<LimitsModel>(*g_core_client);
    CreateControls();

    BindHelpSection(this, "Limitations window");

    // Scroll and text events from the child controls propagate up to the dialog, so these bindings
    // cover all eight sliders and fields; every kind of slider movement copies the new position at
    // once.
    Bind(wxEVT_SCROLL_TOP, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_BOTTOM, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_LINEUP, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_LINEDOWN, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_PAGEUP, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_PAGEDOWN, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_THUMBTRACK, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_THUMBRELEASE, &TimeWizard::OnScroll, this);
    Bind(wxEVT_SCROLL_CHANGED, &TimeWizard::OnScroll, this);
    Bind(wxEVT_TEXT, &TimeWizard::OnText, this);
    Bind(wxEVT_BUTTON, &TimeWizard::OnSave, this, wxID_SAVE);
    Bind(wxEVT_BUTTON, &TimeWizard::OnReset, this, wxID_RESET);
    Bind(wxEVT_BUTTON, &TimeWizard::OnClose, this, wxID_CLOSE);
    Bind(wxEVT_CHOICE, &TimeWizard::OnUserChoice, this);
    Bind(wxEVT_CLOSE_WINDOW, &TimeWizard::OnCloseWindow, this);
    // Update-UI events for Save arrive repeatedly while the program is idle, so a login or logout
    // on the proxy is noticed without any explicit notice being sent.
    Bind(wxEVT_UPDATE_UI, &TimeWizard::OnUpdateAdmin, this, wxID_SAVE);
    // Runs last because it enables or disables the controls that CreateControls made; since
    // m_editable starts true, this call only changes anything when the proxy is not logged in.
    ApplyAdminState();
}

TimeWizard::~TimeWizard() = default;

void TimeWizard::CreateControls() {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateUserChoice(), 0, wxEXPAND | wxALL, 5);
    top->Add(CreateLimitControls(), 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    top->Add(CreateButtons(), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    // AlignSizes also reads the first limits, so the controls hold their values before
    // SetSizerAndFit computes the dialog's size.
    AlignSizes();
    SetSizerAndFit(top);
}

wxSizer* TimeWizard::CreateUserChoice() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    row->Add(new BoldLabel(this, _("Time limitation for user:")), 0,
             wxALIGN_CENTER_VERTICAL | wxALL, 3);
    m_userChoice = new wxChoice(this, wxID_ANY);
    m_userChoice->SetMinSize(wxSize(FromDIP(140), -1));
    row->Add(m_userChoice, 0, wxRIGHT | wxTOP | wxBOTTOM, 3);
    return row;
}

wxSizer* TimeWizard::CreateLimitRow(wxWindow* box, const wxString& text, int slot) {
    using boost::posix_time::time_duration;
    // Both validators receive this one pointer; the controls keep clones that hold the same
    // pointer, so a slider and its field always edit the same value.
    time_duration* value = m_model ? m_model->slot(slot) : &m_spare[slot];
    const bool week = slot == kWeekSlot;
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new BoldLabel(box, text);
    m_labels.push_back(label);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL | (week ? wxLEFT | wxRIGHT : wxRIGHT), 5);

    auto* slider =
        new wxSlider(box, wxID_ANY, 0, 0, week ? kWeekMinutes : kDayMinutes, wxDefaultPosition,
                     wxSize(FromDIP(140), -1), wxSL_HORIZONTAL, TimeValidator_slider(value));
    // Page up and page down move the slider by 15 minutes.
    slider->SetPageSize(15);
    m_sliders[slot] = slider;
    row->Add(slider, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);

    // Room for "168:00" in the user's font.
    const wxSize field(GetTextExtent("0000:00").x + FromDIP(12), -1);
    // The initial text only matters until the first ShowLimits, which replaces it with the bound
    // value.
    auto* text_field =
        new wxTextCtrl(box, wxID_ANY, week ? "168:00" : "24:00", wxDefaultPosition, field,
                       wxTE_RICH2 | wxTE_RIGHT, TimeValidator_text(value, week));
    m_texts[slot] = text_field;
    row->Add(text_field, 0, wxALIGN_CENTER_VERTICAL);
    return row;
}

wxSizer* TimeWizard::CreateLimitControls() {
    auto* boxes = new wxBoxSizer(wxVERTICAL);

    auto* day_box = new wxStaticBoxSizer(wxVERTICAL, this, _("Time limitation per day of week"));
    wxStaticBox* days = day_box->GetStaticBox();
    day_box->AddSpacer(5);
    // Two columns with a 5 px row gap and a 30 px column gap: Monday to Thursday go in the left
    // column, Friday to Sunday in the right, and the total fills the right cell of the last row.
    auto* grid = new wxFlexGridSizer(2, 5, 30);
    grid->AddGrowableCol(0);
    grid->AddGrowableCol(1);
    const wxDateTime::WeekDay left[] = {wxDateTime::Mon, wxDateTime::Tue, wxDateTime::Wed,
                                        wxDateTime::Thu};
    const wxDateTime::WeekDay right[] = {wxDateTime::Fri, wxDateTime::Sat, wxDateTime::Sun};
    // Monday is slot 0, Sunday slot 6.
    const auto slot_of = [](wxDateTime::WeekDay d) { return (static_cast<int>(d) + 6) % 7; };
    // wxDateTime numbers Sunday 0 and Monday 1, so slot_of gives (1 + 6) % 7 = 0 for Monday and (0
    // + 6) % 7 = 6 for Sunday.
    for (int r = 0; r < 4; ++r) {
        grid->Add(CreateLimitRow(days, DayName(left[r]), slot_of(left[r])), 0, wxEXPAND);
        if (r < 3) {
            grid->Add(CreateLimitRow(days, DayName(right[r]), slot_of(right[r])), 0, wxEXPAND);
            continue;
        }
        // Last pass (r == 3): Thursday is already in the left cell, so the total goes to its
        // right.
        auto* total = new wxBoxSizer(wxHORIZONTAL);
        auto* label = new BoldLabel(days, _("Total time:"));
        m_labels.push_back(label);
        total->Add(label, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
        // With a model, UpdateTotals replaces this text; wxST_NO_AUTORESIZE keeps the label's
        // width fixed as its text changes.
        m_totalLabel = new wxStaticText(days, wxID_ANY, _("%03d hours %02d minutes"),
                                        wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
        total->Add(m_totalLabel, 1, wxALIGN_CENTER_VERTICAL);
        grid->Add(total, 0, wxEXPAND);
    }
    day_box->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    boxes->Add(day_box, 0, wxEXPAND | wxALL, 5);

    auto* week_box = new wxStaticBoxSizer(wxVERTICAL, this, _("Summary week time limitation"));
    wxStaticBox* week = week_box->GetStaticBox();
    auto* week_grid = new wxFlexGridSizer(2, 5, 30);
    week_grid->AddGrowableCol(0);
    week_grid->AddGrowableCol(1);
    week_grid->Add(CreateLimitRow(week, _("Week time:"), kWeekSlot), 0, wxEXPAND);
    auto* average = new wxBoxSizer(wxHORIZONTAL);
    average->Add(new BoldLabel(week, _("Average time per day:")), 0,
                 wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    average->AddStretchSpacer();
    m_averageLabel =
        new wxStaticText(week, wxID_ANY, _("%02d hours %02d minutes"), wxDefaultPosition,
                         wxDefaultSize, wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    average->Add(m_averageLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    week_grid->Add(average, 0, wxEXPAND);
    week_box->Add(week_grid, 0, wxEXPAND);
    boxes->Add(week_box, 0, wxEXPAND | wxALL, 5);
    return boxes;
}

wxSizer* TimeWizard::CreateButtons() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxButton(this, wxID_CLOSE, _("Close")), 0, wxRIGHT | wxBOTTOM, 5);
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_RESET, _("Reset")), 0, wxLEFT | wxBOTTOM, 5);
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_HELP, _("Help")), 0, wxBOTTOM, 5);
    row->AddStretchSpacer();
    row->Add(new wxButton(this, wxID_SAVE, _("Save")), 0, wxBOTTOM, 5);
    return row;
}

void TimeWizard::AlignSizes() {
    // The day labels, "Total time:" and "Week time:" share one width, as do all sliders.
    wxSize label_size;
    for (wxStaticText* l : m_labels) label_size.IncTo(l->GetBestSize());
    for (wxStaticText* l : m_labels) l->SetMinSize(label_size);
    wxSize slider_size;
    for (wxSlider* s : m_sliders) slider_size.IncTo(s->GetBestSize());
    for (wxSlider* s : m_sliders) s->SetMinSize(slider_size);
    // At construction nothing is in the user choice yet, so this reads the limits of user 0.
    ReadLimits();
}

int32_t TimeWizard::SelectedUser() const {
    // A missing selection, or an index beyond m_userIds, gives 0.
    const int index = m_userChoice ? m_userChoice->GetSelection() : wxNOT_FOUND;
    if (index < 0 || static_cast<size_t>(index) >= m_userIds.size()) return 0;
    return m_userIds[static_cast<size_t>(index)];
}

void TimeWizard::ReadLimits() {
    if (m_model) {
        m_model->set_user(SelectedUser());
        m_model->read();
    }
    ShowLimits();
}

void TimeWizard::ShowLimits() {
    // m_busy stays set while the controls are rewritten, so OnText ignores any text events that
    // the text transfers raise.
    m_busy = true;
    for (int slot = 0; slot < 8; ++slot) {
        m_sliders[slot]->GetValidator()->TransferToWindow();
        m_texts[slot]->GetValidator()->TransferToWindow();
    }
    m_busy = false;
    UpdateTotals();
}

void TimeWizard::UpdateTotals() {
    if (!m_model) return;
    m_totalLabel->SetLabel(wx_from_bytes(m_model->total_text()));
    m_averageLabel->SetLabel(wx_from_bytes(m_model->average_text()));
}

void TimeWizard::SaveLimits() {
    if (!m_model) return;
    // A field that does not hold a time would otherwise keep its old value unseen: say which,
    // store nothing, and leave the text there to be mended.
    LimitsModel::field_texts texts;
    for (int slot = 0; slot < 8; ++slot) texts[slot] = bytes_from_wx(m_texts[slot]->GetValue());
    // Returns the slots whose text does not parse; for slots 2 and 7, focus goes to Wednesday's
    // field.
    const std::vector<int> unparsed = m_model->take_texts(texts);
    if (!unparsed.empty()) {
        ShowError(wx_from_bytes(LimitsModel::unparsed_message(unparsed, texts)), this);
        m_texts[unparsed.front()]->SetFocus();
        m_texts[unparsed.front()]->SelectAll();
        return;
    }
    const LimitsModel::save_result saved = m_model->save();
    // Runs whether or not the save succeeded, so the controls show what the model now holds before
    // any failure is reported.
    ShowLimits();
    if (!saved.ok())
        ReportFailedChange(m_model->core(), wx_from_bytes(LimitsModel::failure_text(saved)), this);
}

void TimeWizard::FillUsers() {
    // Both are cleared and then appended to in step, so a choice index is also an index into
    // m_userIds.
    m_userIds.clear();
    m_userChoice->Clear();
    if (m_model) {
        for (const auto& [id, name] : m_model->users()) {
            m_userIds.push_back(id);
            m_userChoice->Append(wx_from_bytes(name));
        }
    }
    // An empty choice has no entry to select.
    if (!m_userIds.empty()) m_userChoice->SetSelection(0);
    // With no users, this reads user 0.
    ReadLimits();
}

void TimeWizard::SelectUser(int32_t user) {
    FillUsers();
    const auto found = std::find(m_userIds.begin(), m_userIds.end(), user);
    // When the user is not listed, the first entry stays selected, with the limits that FillUsers
    // has already read.
    if (found != m_userIds.end()) {
        m_userChoice->SetSelection(static_cast<int>(found - m_userIds.begin()));
        ReadLimits();
    }
}

bool TimeWizard::Show(bool show) {
    // A dialog already on the screen stays where the user left it.
    if (show && !IsShown()) CentreOverParent(this);
    const bool result = wxDialog::Show(show);
    // Reads again after hiding too, so a dialog that is shown again starts from the model's
    // values.
    ReadLimits();
    return result;
}

void TimeWizard::ApplyAdminState() {
    const bool editable = g_core_client && g_core_client->logged_in();
    // Returns early when nothing changed, which keeps the repeated update-UI calls cheap.
    if (editable == m_editable) return;
    m_editable = editable;
    for (wxSlider* s : m_sliders) s->Enable(editable);
    for (wxTextCtrl* t : m_texts) t->Enable(editable);
    // Save is found by its id because the dialog keeps no pointer to it.
    if (wxWindow* save = FindWindow(wxID_SAVE)) save->Enable(editable);
}

void TimeWizard::OnUpdateAdmin(wxUpdateUIEvent& event) {
    ApplyAdminState();
    // Without this, the update-UI default would leave Save's state out of step with m_editable.
    event.Enable(m_editable);
}

void TimeWizard::OnScroll(wxScrollEvent& event) {
    // Skip lets the slider carry on with its own handling of the scroll.
    event.Skip();
    m_busy = true;
    // Copies every slot, not just the slider that moved; the others are normally unchanged, so
    // their copies are equal.
    for (int slot = 0; slot < 8; ++slot) {
        m_sliders[slot]->GetValidator()->TransferFromWindow();
        m_texts[slot]->GetValidator()->TransferToWindow();
    }
    m_busy = false;
    UpdateTotals();
}

void TimeWizard::OnText(wxCommandEvent& event) {
    event.Skip();
    // Ignores text events raised while ShowLimits or OnScroll writes the fields, and events from
    // this handler's own rewriting.
    if (m_busy) return;
    m_busy = true;
    for (int slot = 0; slot < 8; ++slot) {
        // A refused text, such as a partial "1:", leaves both the value and the slider as they are
        // until the text becomes a valid time.
        if (m_texts[slot]->GetValidator()->TransferFromWindow())
            m_sliders[slot]->GetValidator()->TransferToWindow();
    }
    m_busy = false;
    UpdateTotals();
}

void TimeWizard::OnSave(wxCommandEvent&) {
    SaveLimits();
    m_firstRun = false;
}

void TimeWizard::OnReset(wxCommandEvent&) {
    ReadLimits();
}

void TimeWizard::OnClose(wxCommandEvent&) {
    // Show(false) reads the limits again as well, after hiding.
    ReadLimits();
    Show(false);
}

void TimeWizard::OnUserChoice(wxCommandEvent&) {
    ReadLimits();
}

void TimeWizard::OnCloseWindow(wxCloseEvent& event) {
    // A close that can be vetoed only hides the dialog, so it can be shown again; a close that
    // cannot be vetoed destroys it.
    if (event.CanVeto()) {
        Show(false);
        event.Veto();
        return;
    }
    Destroy();
}
