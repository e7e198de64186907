#include "client/ui/bold_label.h"

#include <algorithm>

#include <wx/arrstr.h>
#include <wx/control.h>
#include <wx/settings.h>

namespace {

// The room a text needs in the window's current font, line by line. The toolkit draws a text in
// whole pixels rounded up, where the extent is rounded to the nearest: one more pixel of width
// keeps the last letter (or, in a wrapping label, the last word) from falling off.
wxSize TextRoom(const wxWindow* window, const wxString& text) {
    wxSize room;
    for (const wxString& line : wxSplit(text, '\n', '\0')) {
        const wxSize extent = window->GetTextExtent(line.empty() ? wxString(" ") : line);
        room.x = std::max(room.x, extent.x + 1);
        room.y += extent.y;
    }
    return room;
}

}  // namespace

wxFont BoldGuiFont() {
    wxFont bold = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    return bold;
}

BoldLabel::BoldLabel(wxWindow* parent, const wxString& text, long style)
    : wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, style) {
    SetFont(BoldGuiFont());
    InvalidateBestSize();
}

wxSize BoldLabel::DoGetBestSize() const {
    wxSize best = wxStaticText::DoGetBestSize();
    best.IncTo(TextRoom(this, GetLabelText()));
    return best;
}

void SetBoldFont(wxControl* control) {
    const wxString text = control->GetLabelText();
    // Measured now, in the font the control has: the measure it keeps until it is drawn.
    const wxSize best = control->GetBestSize();
    const wxSize plain = TextRoom(control, text);
    control->SetFont(BoldGuiFont());
    const wxSize bold = TextRoom(control, text);
    // Both widths were rounded: one pixel more covers the rounding of the difference.
    const wxSize more(std::max(0, bold.x - plain.x) + 1, std::max(0, bold.y - plain.y));
    control->SetMinSize(best + more);
}
