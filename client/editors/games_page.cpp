/*
 * Builds the "Games" panel: a header, the GamesGrid list and an "Edit game" box whose name and
 * path fields are tied to m_name and m_path by validators. The page's buttons never change
 * anything themselves: they queue GameEvents to the grid, and the grid answers with
 * EVT_GAME_SELECTED, which loads the fields from the reported program (kept in m_shown), and
 * EVT_EDITABLE_CHANGED, which hides or shows the fields. SetEditable shows or hides the whole edit
 * box and records whether the user may edit. Each request first copies the fields into m_name and
 * m_path, then builds the record with EditedRecord.
 */
#include "client/editors/games_page.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "client/editors/games_grid.h"
#include "client/editors/games_model.h"
#include "client/ui/bold_label.h"
#include "client/ui/text_conv.h"

namespace {

// Window ids of the four edit-box buttons. The constructor binds each handler to its id.
enum { ID_BROWSE = 0, ID_ADD = 1, ID_REMOVE = 2, ID_SAVE = 3 };

// The bytes of a field: the original ones while the shown text is unchanged.
std::string FieldBytes(const wxString& field, const std::string& original) {
    // The comparison is made on the displayed text. If the user leaves a field as it was, or
    // retypes the same text, the original bytes go back unchanged rather than being converted
    // again from the wxString.
    return field == wx_from_bytes(original) ? original : bytes_from_wx(field);
}

}  // namespace

// The order matters. The sizers and their controls are built first, then the handlers are bound,
// and finally TransferDataToWindow loads the still-empty m_name and m_path into the fields.
GamesPage::GamesPage(wxWindow* parent) : wxPanel(parent, wxID_ANY) {
    // The fields live inside the static box: validate them through it.
    SetExtraStyle(GetExtraStyle() | wxWS_EX_VALIDATE_RECURSIVELY);
    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(CreateHeader(), 0, wxEXPAND | wxALL, 3);
    m_grid = new GamesGrid(this);
    // The list scrolls: its columns need not widen the page, nor the window, on a small screen.
    m_grid->SetMinSize(wxSize(FromDIP(200), -1));
    main->Add(m_grid, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    main->Add(CreateEditBox(), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    // Gives the panel the minimum size of everything laid out above.
    SetSizerAndFit(main);

    Bind(wxEVT_BUTTON, &GamesPage::OnAdd, this, ID_ADD);
    Bind(wxEVT_BUTTON, &GamesPage::OnRemove, this, ID_REMOVE);
    Bind(wxEVT_BUTTON, &GamesPage::OnSave, this, ID_SAVE);
    Bind(wxEVT_BUTTON, &GamesPage::OnBrowse, this, ID_BROWSE);
    Bind(EVT_GAME_SELECTED, &GamesPage::OnGameSelected, this);
    Bind(EVT_EDITABLE_CHANGED, &GamesPage::OnEditableChanged, this);
    TransferDataToWindow();
}

// Stretch spacers go above and below the row. When the main window raises the header's minimum
// height through SetHeaderMinSize, the labels stay vertically centred.
wxSizer* GamesPage::CreateHeader() {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new BoldLabel(this, _("Games list:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    row->Add(10, 0, 1);
    row->Add(new wxStaticText(this, wxID_ANY,
                              _("Please, add all applications which use must be schelduled")),
             0, wxALIGN_CENTER_VERTICAL | wxRIGHT | wxTOP | wxBOTTOM, 3);
    row->AddStretchSpacer(1);
    m_headerSizer = new wxBoxSizer(wxVERTICAL);
    m_headerSizer->AddStretchSpacer(1);
    m_headerSizer->Add(row, 0, wxEXPAND);
    m_headerSizer->AddStretchSpacer(1);
    return m_headerSizer;
}

// The controls are children of the static box, not of the page, which is why the panel needs
// recursive validation. Each wxTextCtrl's validator moves text between the control and m_name or
// m_path. The flex grid has two columns, and only column 1, the fields, widens.
wxSizer* GamesPage::CreateEditBox() {
    m_editBoxSizer = new wxStaticBoxSizer(wxVERTICAL, this, _("Edit game"));
    wxStaticBox* box = m_editBoxSizer->GetStaticBox();

    m_fieldsSizer = new wxFlexGridSizer(2, 3, 3);
    m_fieldsSizer->AddGrowableCol(1);
    m_fieldsSizer->Add(new BoldLabel(box, _("Application name:")), 0, wxALIGN_CENTER_VERTICAL);
    m_fieldsSizer->Add(
        new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                       wxTextValidator(wxFILTER_NONE, &m_name), "gameName"),
        0, wxEXPAND);
    m_fieldsSizer->Add(new BoldLabel(box, _("Path to executable file:")), 0,
                       wxALIGN_CENTER_VERTICAL);
    auto* pathRow = new wxBoxSizer(wxHORIZONTAL);
    pathRow->Add(new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                wxTextValidator(wxFILTER_NONE, &m_path), "gamePath"),
                 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 3);
    pathRow->Add(new wxButton(box, ID_BROWSE, _("Browse...")), 0, wxRIGHT, 3);
    m_fieldsSizer->Add(pathRow, 0, wxEXPAND);
    m_editBoxSizer->Add(m_fieldsSizer, 1, wxEXPAND | wxALL, 6);

    m_editBoxSizer->Add(new wxStaticLine(box), 0, wxEXPAND);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(box, ID_ADD, _("Add")), 0, wxALL, 3);
    buttons->AddStretchSpacer();
    m_removeButton = new wxButton(box, ID_REMOVE, _("Remove"));
    buttons->Add(m_removeButton, 0, wxALL, 3);
    buttons->AddStretchSpacer();
    m_saveButton = new wxButton(box, ID_SAVE, _("Save"));
    buttons->Add(m_saveButton, 0, wxALL, 3);
    m_editBoxSizer->Add(buttons, 0, wxEXPAND | wxALL, 3);
    return m_editBoxSizer;
}

// m_editable is also read by OnEditableChanged, so on a page the user may not edit, the Save and
// Remove buttons are never shown again.
void GamesPage::SetEditable(bool editable) {
    m_editable = editable;
    GetSizer()->Show(m_editBoxSizer, editable, true);
    Layout();
    m_grid->SetEditable(editable);
}

void GamesPage::SetDate(const wxDateTime&) {}

void GamesPage::RefreshGames() {
    // The page only forwards the refresh. How the list is rebuilt is up to GamesGrid::Fill.
    m_grid->Fill(0);
}

wxSize GamesPage::GetHeaderMinSize() const {
    return m_headerSizer->GetMinSize();
}

void GamesPage::SetHeaderMinSize(const wxSize& size) {
    m_headerSizer->SetMinSize(size);
    Layout();
}

wxSize GamesPage::GetEditBoxMinSize() const {
    return m_editBoxSizer->GetMinSize();
}

void GamesPage::SetEditBoxMinSize(const wxSize& size) {
    m_editBoxSizer->SetMinSize(size);
    Layout();
}

// The record carries only the name and a single path. The grid receiving the event is left to pair
// it with a program id. When the shown program has no paths, the original path is the empty
// string, so an unchanged empty field stays empty.
program GamesPage::EditedRecord() const {
    program record;
    record.name = FieldBytes(m_name, m_shown.name);
    record.add_path(FieldBytes(m_path, m_shown.paths.empty() ? std::string() : m_shown.paths[0]));
    return record;
}

void GamesPage::OnAdd(wxCommandEvent&) {
    wxQueueEvent(m_grid, new GameEvent(EVT_ADD_GAME, wxID_ANY));
}

void GamesPage::OnSave(wxCommandEvent&) {
    // Copies the fields into m_name and m_path. A failing validator stops the request before
    // anything is queued.
    if (!TransferDataFromWindow()) return;
    // wxQueueEvent posts the event, so the grid handles it later, not inside this button handler.
    wxQueueEvent(m_grid, new GameEvent(EVT_SAVE_GAME, wxID_ANY, EditedRecord()));
}

void GamesPage::OnRemove(wxCommandEvent&) {
    if (!TransferDataFromWindow()) return;
    wxQueueEvent(m_grid, new GameEvent(EVT_REMOVE_GAME, wxID_ANY, EditedRecord()));
}

void GamesPage::OnBrowse(wxCommandEvent&) {
    const wxString chosen = ChooseGameFile(this, m_folder);
    if (chosen.empty()) return;
    // The fields are read before m_path is replaced, because TransferDataToWindow below rewrites
    // both fields. Without this step, a name typed but not yet transferred would be lost.
    if (!TransferDataFromWindow()) return;
    m_path = chosen;
    TransferDataToWindow();
}

void GamesPage::OnGameSelected(GameEvent& event) {
    // m_shown keeps the original bytes that EditedRecord falls back to for unchanged fields.
    m_shown = event.GetProgram();
    m_name = wx_from_bytes(m_shown.name);
    m_path = m_shown.paths.empty() ? wxString() : wx_from_bytes(m_shown.paths[0]);
    TransferDataToWindow();
}

void GamesPage::OnEditableChanged(GameEvent& event) {
    // The event's extra long is a count. Zero hides the fields and the Save and Remove buttons
    // whatever the editable state. A nonzero count shows them only when editable, and otherwise
    // returns early because nothing changed.
    const long count = event.GetExtraLong();
    if (count == 0) {
        m_saveButton->Hide();
        m_removeButton->Hide();
        m_fieldsSizer->ShowItems(false);
    } else if (m_editable) {
        m_saveButton->Show();
        m_removeButton->Show();
        m_fieldsSizer->ShowItems(true);
    } else {
        return;
    }
    m_editBoxSizer->Layout();
    Layout();
}
