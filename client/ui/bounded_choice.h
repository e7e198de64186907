#pragma once

#include <wx/choice.h>

/// A choice never wider than a given width, whatever its entries: the toolkit shows a longer
/// entry shortened with an ellipsis, and while such an entry is selected its whole text is the
/// choice's tooltip. The entries keep their order and indexes, so a caller that maps an index to
/// its own data still finds the right item.
class BoundedChoice : public wxChoice {
  public:
    BoundedChoice(wxWindow* parent, wxWindowID id, int max_width);

    void SetSelection(int n) override;

  protected:
    wxSize DoGetBestSize() const override;

  private:
    void OnChoice(wxCommandEvent& event);
    // The selected entry's whole text as the tooltip when the choice shows it shortened.
    void ShowShortenedAsTip();

    int m_maxWidth;
};
