/*
 * Shows the launch history as a panel: a header row with a period choice and a sort choice, a
 * centred summary-duration line, and a HistoryGrid that takes the remaining height. Every path
 * that changes what is shown (a new date, a choice change, or a poll that finds a server update)
 * ends in RefreshHistory. RefreshHistory refills the grid and copies its summary into the label.
 * The header sizer is kept so the main window can read and set its minimum size.
 */
#include "client/editors/history_page.h"

#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "client/editors/history_grid.h"
#include "client/editors/history_model.h"
#include "client/proxy/core_client.h"
#include "client/ui/bold_label.h"
#include "client/ui/wx_time.h"

HistoryPage::HistoryPage(wxWindow* parent)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    CreateControls();
    // Command events from both choice controls travel up to the panel, so this one binding serves
    // the period choice and the sort choice alike.
    Bind(wxEVT_CHOICE, &HistoryPage::OnChoice, this);
}

void HistoryPage::CreateControls() {
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(CreateHeader(), 0, wxEXPAND | wxALL, 3);

    auto* summary = new wxBoxSizer(wxHORIZONTAL);
    summary->AddStretchSpacer();
    summary->Add(new BoldLabel(this, _("Summary duration:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT,
                 5);
    m_summaryText = new wxStaticText(this, wxID_ANY, "1234:567:89");
    summary->Add(m_summaryText, 0, wxALIGN_CENTER_VERTICAL);
    summary->AddStretchSpacer();
    main->Add(summary, 0, wxEXPAND | wxBOTTOM, 3);

    m_grid = new HistoryGrid(this);
    // The list scrolls: its columns need not widen the page, nor the window, on a small screen.
    m_grid->SetMinSize(wxSize(FromDIP(200), -1));
    main->Add(m_grid, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    SetSizer(main);
    main->Fit(this);
    // Fit sizes the panel to the sizer's minimum, and SetSizeHints makes that minimum the panel's
    // smallest allowed size too.
    main->SetSizeHints(this);
}

wxSizer* HistoryPage::CreateHeader() {
    m_headerSizer = new wxBoxSizer(wxHORIZONTAL);
    m_headerSizer->Add(new BoldLabel(this, _("Launched games:")), 0,
                       wxALIGN_CENTER_VERTICAL | wxALL, 3);
    // A 10-pixel spacer with proportion 1 takes all the spare width, pushing the period and sort
    // controls to the right end of the row.
    m_headerSizer->Add(10, 0, 1);
    m_headerSizer->Add(new BoldLabel(this, _("For:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    const wxString periods[] = {_("Selected day"), _("Selected week"), _("Selected month"),
                                _("Selected year")};
    m_periodChoice =
        new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(periods), periods);
    m_headerSizer->Add(m_periodChoice, 0, wxRIGHT | wxTOP | wxBOTTOM, 3);
    m_headerSizer->Add(new BoldLabel(this, _("Sort by:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    const wxString keys[] = {_("Begin time"), _("End time"), _("Duration"), _("Game")};
    m_sortChoice =
        new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, WXSIZEOF(keys), keys);
    m_headerSizer->Add(m_sortChoice, 0, wxRIGHT | wxTOP | wxBOTTOM, 3);
    // A programmatic SetSelection sends no wxEVT_CHOICE, so OnChoice does not run for these
    // initial picks.
    m_periodChoice->SetSelection(0);
    m_sortChoice->SetSelection(0);
    return m_headerSizer;
}

void HistoryPage::SetDate(const wxDateTime& date) {
    m_grid->SetDate(date);
    RefreshHistory();
}

void HistoryPage::Poll() {
    // Without a client no request is sent; take_history_update is asked once per poll, and a
    // refresh follows only when it returns true.
    if (g_core_client && take_history_update(*g_core_client)) RefreshHistory();
}

void HistoryPage::RefreshHistory() {
    m_grid->Fill();
    m_summaryText->SetLabel(format_time_text(m_grid->GetSummary(), true));
    // The summary label's width can change with its text, so the sizers are laid out again.
    Layout();
}

wxString HistoryPage::GetSummaryText() const {
    return m_summaryText->GetLabel();
}

wxSize HistoryPage::GetHeaderMinSize() const {
    return m_headerSizer->GetMinSize();
}

void HistoryPage::SetHeaderMinSize(const wxSize& size) {
    m_headerSizer->SetMinSize(size);
    Layout();
}

void HistoryPage::OnChoice(wxCommandEvent&) {
    // Both indexes are sent together on either change, and they follow the arrays' order; for
    // example, period 2 is a month and sort 3 is by game.
    m_grid->SetPeriodAndSort(m_periodChoice->GetSelection(), m_sortChoice->GetSelection());
    RefreshHistory();
}
