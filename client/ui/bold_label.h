#pragma once

#include <wx/font.h>
#include <wx/stattext.h>

class wxControl;

/// The toolkit's default GUI font in bold weight: the one font of the client's bold texts.
wxFont BoldGuiFont();

/// A static text in the bold GUI font, sized for its text in that font. Under GTK a label
/// measures itself with the font its widget had when it was made, until it is first drawn, so a
/// bold font set on a plain label leaves it sized for regular type and cut off. This label's best
/// size is never smaller than its text measured in its own font, also after SetLabel. Every bold
/// label of the client is one of these.
class BoldLabel : public wxStaticText {
  public:
    BoldLabel(wxWindow* parent, const wxString& text, long style = 0);

  protected:
    wxSize DoGetBestSize() const override;
};

/// Gives a control that shows a text of its own (a toggle button, say) the bold GUI font, and a
/// minimum size that is its best size grown by what the bold text needs more than the text in
/// the font it had: the control, like a label, would measure in its old font until drawn.
void SetBoldFont(wxControl* control);
