/*
 * Caps the choice's best width and keeps its tooltip matched to the selection. Both SetSelection
 * from code and the user's choice re-check whether the selected text fits within m_maxWidth.
 */
#include "client/ui/bounded_choice.h"

#include <algorithm>

BoundedChoice::BoundedChoice(wxWindow* parent, wxWindowID id, int max_width)
    : wxChoice(parent, id), m_maxWidth(max_width) {
    Bind(wxEVT_CHOICE, &BoundedChoice::OnChoice, this);
}

void BoundedChoice::SetSelection(int n) {
    wxChoice::SetSelection(n);
    ShowShortenedAsTip();
}

wxSize BoundedChoice::DoGetBestSize() const {
    wxSize best = wxChoice::DoGetBestSize();
    // Only the width is capped: a narrower natural width and the height stay as the toolkit gives
    // them.
    best.x = std::min(best.x, m_maxWidth);
    return best;
}

void BoundedChoice::OnChoice(wxCommandEvent& event) {
    ShowShortenedAsTip();
    // The owner handles the choice as well.
    event.Skip();
}

void BoundedChoice::ShowShortenedAsTip() {
    const int selected = GetSelection();
    const wxString text = selected == wxNOT_FOUND ? wxString() : GetString(selected);
    // The text's width is grown to the whole control's width before the comparison: with a cap of
    // 200, an entry needing 240 gets the tooltip. Nothing selected, or an empty entry, clears it.
    if (!text.empty() && GetSizeFromTextSize(GetTextExtent(text).x).x > m_maxWidth)
        SetToolTip(text);
    else
        UnsetToolTip();
}
