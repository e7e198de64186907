#include "client/editors/schedule_page.h"

#include <optional>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/valtext.h>

#include "client/editors/sched_grid.h"
#include "client/editors/schedule_events.h"
#include "client/editors/time_validators.h"
#include "client/ui/artwork.h"
#include "client/ui/bold_label.h"
#include "client/ui/imager.h"
#include "client/ui/text_conv.h"

namespace {

// The page's buttons, above the ids the toolkit and the frame use.
enum {
    ID_ADD_FORBIDDEN = wxID_HIGHEST + 1,
    ID_ADD_ALLOWED,
    ID_RESET,
    ID_REMOVE,
    ID_SAVE,
};

// A button's picture; an empty picture of the button size when the bytes do not decode, since
// a button must never get an invalid bitmap.
wxBitmap ButtonPicture(const EmbeddedPicture& picture) {
    // As the image list does, once per process, when nothing registered the decoders yet.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    wxBitmap bitmap = bitmap_from_memory(picture.data, picture.size);
    return bitmap.IsOk() ? bitmap : wxBitmap(24, 24);
}

}  // namespace

SchedulePage::SchedulePage(wxWindow* parent, wxWindow* /*frame*/)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateHeader(), 0, wxEXPAND | wxALL, 3);
    top->Add(CreateGrid(), 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    top->Add(CreateEditBox(), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);
    // The box keeps one size whether it shows the fields or the hint, so that the list does not
    // jump as the selection comes and goes.
    wxSize box = m_editBoxSizer->GetMinSize();
    ShowInterval(false);
    box.IncTo(m_editBoxSizer->GetMinSize());
    m_editBoxSizer->SetMinSize(box);
    SetSizerAndFit(top);

    Bind(EVT_INTERVAL_SELECTED, &SchedulePage::OnIntervalSelected, this);
    Bind(wxEVT_BUTTON, &SchedulePage::OnSave, this, ID_SAVE);
    Bind(wxEVT_BUTTON, &SchedulePage::OnRemove, this, ID_REMOVE);
    Bind(wxEVT_BUTTON, &SchedulePage::OnAddForbidden, this, ID_ADD_FORBIDDEN);
    Bind(wxEVT_BUTTON, &SchedulePage::OnAddAllowed, this, ID_ADD_ALLOWED);
    Bind(wxEVT_BUTTON, &SchedulePage::OnReset, this, ID_RESET);
}

SchedulePage::~SchedulePage() = default;

wxBoxSizer* SchedulePage::CreateHeader() {
    m_headerSizer = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // The placeholder keeps the room of a long weekday name until the first date.
    m_dayLabel = new BoldLabel(this, "##############:");
    row->Add(m_dayLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    row->AddStretchSpacer();
    row->Add(new wxStaticText(this, wxID_ANY, _("Please, add intervals when user can play")), 0,
             wxALIGN_CENTER_VERTICAL | wxTOP | wxRIGHT | wxBOTTOM, 3);
    row->AddStretchSpacer();
    const auto button = [&](int id, const EmbeddedPicture& picture, const wxString& tip) {
        auto* b = new wxBitmapButton(this, id, ButtonPicture(picture));
        b->SetToolTip(tip);
        row->Add(b, 0, wxTOP | wxRIGHT | wxBOTTOM, 3);
        return b;
    };
    m_addAllowedButton = button(ID_ADD_ALLOWED, artwork::add_allowed, _("Add allowed interval"));
    m_addForbiddenButton =
        button(ID_ADD_FORBIDDEN, artwork::add_forbidden, _("Add forbidden interval"));
    m_resetButton = button(ID_RESET, artwork::reset, _("Resets schedule"));
    m_headerSizer->AddStretchSpacer();
    m_headerSizer->Add(row, 0, wxEXPAND);
    m_headerSizer->AddStretchSpacer();
    return m_headerSizer;
}

SchedGrid* SchedulePage::CreateGrid() {
    m_grid = new SchedGrid(this, g_core_client);
    // The list scrolls: its columns need not widen the page, nor the window, on a small screen.
    m_grid->SetMinSize(wxSize(FromDIP(200), -1));
    return m_grid;
}

wxStaticBoxSizer* SchedulePage::CreateEditBox() {
    m_editBoxSizer = new wxStaticBoxSizer(wxVERTICAL, this, _("Edit time interval"));
    wxStaticBox* box = m_editBoxSizer->GetStaticBox();
    const auto label = [&](const wxString& text) { return new BoldLabel(box, text); };

    // The fields and buttons, shown only while an interval is selected.
    m_fieldsSizer = new wxBoxSizer(wxVERTICAL);
    auto* row1 = new wxBoxSizer(wxHORIZONTAL);
    m_commentText = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                   0, wxTextValidator(wxFILTER_NONE, &m_comment));
    row1->Add(label(_("Comment:")), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 3);
    row1->Add(m_commentText, 1, wxRIGHT, 3);
    m_fieldsSizer->Add(row1, 1, wxEXPAND | wxALL, 3);

    auto* row2 = new wxBoxSizer(wxHORIZONTAL);
    m_beginText = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                                 TimeValidator_text(&m_begin, false));
    m_endText = new wxTextCtrl(box, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                               TimeValidator_text(&m_end, false));
    row2->Add(label(_("Begin:")), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 3);
    row2->Add(m_beginText, 1, wxRIGHT, 3);
    row2->Add(FromDIP(10), 0, 1);
    row2->Add(label(_("End:")), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 3);
    row2->Add(m_endText, 1, wxRIGHT | wxBOTTOM, 3);
    m_fieldsSizer->Add(row2, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 3);

    m_fieldsSizer->Add(new wxStaticLine(box, wxID_ANY), 0, wxEXPAND);

    auto* row3 = new wxBoxSizer(wxHORIZONTAL);
    row3->Add(new wxButton(box, ID_REMOVE, _("Remove")), 0, wxALL, 3);
    row3->AddStretchSpacer();
    row3->Add(new wxButton(box, ID_SAVE, _("Save")), 0, wxALL, 3);
    m_fieldsSizer->Add(row3, 0, wxEXPAND | wxALL, 3);
    m_editBoxSizer->Add(m_fieldsSizer, 1, wxEXPAND);

    // In their place while no interval is selected (the day may have none), in the middle.
    m_hintSizer = new wxBoxSizer(wxVERTICAL);
    m_hintSizer->AddStretchSpacer();
    m_hintSizer->Add(new wxStaticText(box, wxID_ANY,
                                      _("Select an interval in the list to change or remove it.")),
                     0, wxALIGN_CENTER_HORIZONTAL | wxALL, 6);
    m_hintSizer->AddStretchSpacer();
    m_editBoxSizer->Add(m_hintSizer, 1, wxEXPAND);
    m_editBoxSizer->Hide(m_hintSizer);
    return m_editBoxSizer;
}

void SchedulePage::SetDate(const wxDateTime& date) {
    if (date.IsValid()) {
        // The English name through the catalog: the toolkit's own names are localised already.
        const wxString name = wxGetTranslation(
            wxDateTime::GetEnglishWeekDayName(date.GetWeekDay(), wxDateTime::Name_Full));
        m_dayLabel->SetLabel(wxString::Format("%s:", name));
    }
    m_grid->SetDate(date);
    Layout();
}

void SchedulePage::SetUser(int32_t user) {
    m_user = user;
    m_grid->SetUser(user);
}

void SchedulePage::SetEditable(bool editable) {
    m_editable = editable;
    GetSizer()->Show(m_editBoxSizer, editable, true);
    ShowInterval(m_hasInterval);
    m_grid->SetEditable(editable);
    m_addAllowedButton->Enable(editable);
    m_addForbiddenButton->Enable(editable);
    m_resetButton->Enable(editable);
}

wxSize SchedulePage::GetHeaderMinSize() const {
    return m_headerSizer->GetMinSize();
}

void SchedulePage::SetHeaderMinSize(const wxSize& size) {
    m_headerSizer->SetMinSize(size);
}

wxSize SchedulePage::GetEditBoxMinSize() const {
    return m_editBoxSizer->GetMinSize();
}

void SchedulePage::SetEditBoxMinSize(const wxSize& size) {
    m_editBoxSizer->SetMinSize(size);
}

void SchedulePage::OnAddAllowed(wxCommandEvent&) {
    m_grid->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_ADD_ALLOWED_INTERVAL));
}

void SchedulePage::OnAddForbidden(wxCommandEvent&) {
    m_grid->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_ADD_FORBIDDEN_INTERVAL));
}

void SchedulePage::OnReset(wxCommandEvent&) {
    m_grid->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_RESET_SCHEDULE));
}

void SchedulePage::ShowInterval(bool shown) {
    m_hasInterval = shown;
    if (m_editable) {
        m_editBoxSizer->Show(m_fieldsSizer, shown, true);
        m_editBoxSizer->Show(m_hintSizer, !shown, true);
    }
    Layout();
}

void SchedulePage::OnRemove(wxCommandEvent&) {
    if (!m_hasInterval) return;
    m_grid->GetEventHandler()->QueueEvent(new wxCommandEvent(EVT_REMOVE_INTERVAL));
}

void SchedulePage::OnSave(wxCommandEvent&) {
    if (!m_hasInterval) return;
    // The page's own fields only, in order; a time that does not parse stops the save quietly
    // and leaves the fields as typed.
    for (wxTextCtrl* field : {m_commentText, m_beginText, m_endText}) {
        wxValidator* v = field->GetValidator();
        if (!v || !v->TransferFromWindow()) return;
    }
    if (!(m_begin < m_end)) return;
    m_grid->GetEventHandler()->QueueEvent(
        new IntervalEvent(EVT_SAVE_INTERVAL, wxID_ANY,
                          time_interval(m_begin, m_end, bytes_from_wx(m_comment), m_user)));
}

void SchedulePage::OnIntervalSelected(IntervalEvent& event) {
    const std::optional<time_interval>& i = event.GetInterval();
    // Fields that show no interval are emptied as well as hidden.
    m_begin = i ? i->start : boost::posix_time::time_duration();
    m_end = i ? i->end : boost::posix_time::time_duration();
    m_comment = i ? wx_from_bytes(i->text) : wxString();
    if (i) {
        for (wxTextCtrl* field : {m_commentText, m_beginText, m_endText})
            if (wxValidator* v = field->GetValidator()) v->TransferToWindow();
    } else {
        for (wxTextCtrl* field : {m_commentText, m_beginText, m_endText}) field->ChangeValue("");
    }
    ShowInterval(i.has_value());
}
