#pragma once

#include <cstddef>

#include <wx/panel.h>
#include <wx/validate.h>

#include "client/editors/settings_model.h"

class CoreClient;

// Binds one melody choice to one row of the sound settings: the toolkit's transfers show the
// row's name in the choice and take the choice's selection back into the row.
class MyValidator : public wxValidator {
  public:
    MyValidator(SoundSettings* model, size_t row) : m_model(model), m_row(row) {}

    wxObject* Clone() const override { return new MyValidator(*this); }
    bool Validate(wxWindow*) override { return true; }
    /// Selects the row's name (exact comparison); a name the list lacks leaves this choice
    /// without a selection and does not stop the other choices.
    bool TransferToWindow() override;
    /// Takes the selected entry; without a selection the row keeps its name.
    bool TransferFromWindow() override;

  private:
    SoundSettings* m_model;  // the page's, which outlives its choices
    size_t m_row;
};

// The "Sound" page of the settings dialog: the melody of each of the three warnings, chosen from
// the names the server offers, each with a "Test sound" button that plays the choice shown.
class SettingsSoundPage : public wxPanel {
  public:
    SettingsSoundPage(wxWindow* parent, CoreClient& core);

    /// Reads the three warning names and shows them.
    void Load();
    /// Stores the three names when a choice was made since the last save; says so when the
    /// server refuses. The choices stay until the next Load, which the settings dialog makes each
    /// time it opens: a refused choice is then replaced by the name the server holds.
    void Save();

  private:
    void CreateControls();
    void OnModified(wxCommandEvent& event, size_t row);
    void OnTestSound(size_t row);

    CoreClient& m_core;
    SoundSettings m_model;
};
