/*
 * Shows the three warning rows as choices among the server's melodies, each with a button that
 * plays the current choice. MyValidator ties each choice to one SoundSettings row. The toolkit's
 * data transfers move names through it with Take, which never marks the page as changed. A user's
 * pick raises a choice event that goes to Choose, which does. Load reads the names and then shows
 * them. Save takes what the choices show, then stores it.
 */
#include "client/editors/settings_sound_page.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "client/ui/bold_label.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"

bool MyValidator::TransferToWindow() {
    auto* choice = dynamic_cast<wxChoice*>(GetWindow());
    if (!choice) return false;
    // The index is checked against the choice's own count before selecting. Otherwise the choice
    // is left without a selection.
    const std::optional<size_t> index = m_model->selection(m_row);
    if (index && *index < choice->GetCount())
        choice->SetSelection(static_cast<int>(*index));
    else
        choice->SetSelection(wxNOT_FOUND);
    // Returns true even with no match, so the transfer still reaches the other choices.
    return true;
}

bool MyValidator::TransferFromWindow() {
    auto* choice = dynamic_cast<wxChoice*>(GetWindow());
    if (!choice) return false;
    const int index = choice->GetSelection();
    // Take, not Choose: a transfer alone does not make the page modified.
    if (index != wxNOT_FOUND) m_model->Take(m_row, static_cast<size_t>(index));
    return true;
}

SettingsSoundPage::SettingsSoundPage(wxWindow* parent, CoreClient& core)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      m_core(core),
      m_model(core) {
    CreateControls();
    Load();
}

void SettingsSoundPage::CreateControls() {
    auto* box = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(3, 5, 5);
    grid->AddGrowableCol(1, 0);
    box->Add(grid, 0, wxEXPAND | wxALL, 5);

    wxArrayString entries;
    // Entries are added in melodies() order, so a choice's index is the model's melody index.
    for (const std::string& name : m_model.melodies()) entries.Add(wx_from_bytes(name));

    const wxString labels[SoundSettings::rows] = {
        _("Five minutes warning:"), _("One minute warning:"), _("Ten seconds warning:")};
    for (size_t row = 0; row < SoundSettings::rows; ++row) {
        grid->Add(new BoldLabel(this, labels[row]), 0, wxALIGN_CENTER_VERTICAL);
        auto* choice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, entries, 0,
                                    MyValidator(&m_model, row));
        grid->Add(choice, 0, wxEXPAND);
        // row is captured by value, so each choice reports its own row.
        choice->Bind(wxEVT_CHOICE, [this, row](wxCommandEvent& e) { OnModified(e, row); });
        auto* button = new wxButton(this, wxID_ANY, _("Test sound"));
        grid->Add(button, 0, wxEXPAND);
        button->Bind(wxEVT_BUTTON, [this, row](wxCommandEvent&) { OnTestSound(row); });
    }

    SetSizer(box);
    box->SetSizeHints(this);
}

void SettingsSoundPage::OnModified(wxCommandEvent& event, size_t row) {
    const int index = event.GetSelection();
    if (index != wxNOT_FOUND) m_model.Choose(row, static_cast<size_t>(index));
}

void SettingsSoundPage::OnTestSound(size_t row) {
    // Makes the model hold exactly what the choices show before playing.
    TransferDataFromWindow();
    m_model.Test(row);
}

void SettingsSoundPage::Load() {
    m_model.Load();
    TransferDataToWindow();
}

void SettingsSoundPage::Save() {
    if (!m_model.modified()) return;
    // Runs only when modified, so that the model holds the shown selections right before they are
    // sent.
    TransferDataFromWindow();
    // The settings dialog closes after OK all the same, and reloads the pages when it is opened
    // again: a refused choice is then replaced by the name the server holds. The page still
    // counts as changed, so the next OK writes the names shown then once more.
    if (!m_model.Save()) ReportFailedChange(m_core, wx_from_bytes(m_model.failure().message), this);
}
