/*
 * Lays out the interval dialog: a bold prompt, two text fields and OK and Cancel buttons. Each
 * field carries a TimeValidator_text bound to m_begin or m_end, with week set to false. The
 * dialog's standard OK handling runs the validators' Validate and TransferFromWindow. So a field
 * that does not parse keeps the dialog open, and only an accepted entry writes the two values.
 */
#include "client/editors/time_interval_input.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "client/editors/time_validators.h"
#include "client/ui/bold_label.h"
#include "client/ui/centring.h"

TimeIntervalInput::TimeIntervalInput(wxWindow* parent, const wxString& title,
                                     const wxString& prompt)
    : wxDialog(parent, wxID_ANY, title) {
    const auto label = [&](const wxString& text) { return new BoldLabel(this, text); };
    // Room for "24:00" and a little more, in the user's font.
    const wxSize field_size(GetTextExtent("000:00").x + FromDIP(24), -1);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(label(prompt), 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 5);

    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    m_beginText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, field_size, 0,
                                 TimeValidator_text(&m_begin, false));
    m_endText = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, field_size, 0,
                               TimeValidator_text(&m_end, false));
    grid->Add(label(_("Begin of interval:")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_beginText, 1, wxEXPAND);
    grid->Add(label(_("End of interval:")), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_endText, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxBOTTOM, 5);
    // The stock sizer supplies the wxID_OK and wxID_CANCEL buttons that the dialog's default
    // handlers act on.
    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM,
             5);

    SetSizerAndFit(top);
    CentreWhenShown(this);
}
