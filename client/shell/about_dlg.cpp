/*
 * Builds the About dialog from macros set by the build, which fall back to "unknown" or an empty
 * notice. The Product functions turn them into wxString. The dialog stacks, top to bottom, the
 * picture when there is one, the translated product line, the notice and an OK button. It sizes
 * itself to them and centres when shown; ShowAbout refits it before each modal run.
 */
#include "client/shell/about_dlg.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "client/ui/centring.h"
#include "client/ui/imager.h"
#include "client/ui/text_conv.h"
#include "client/ui/translation.h"

// The build defines these (client/shell/CMakeLists.txt); the fallbacks keep a build that
// forgets them compiling and honest.
#ifndef PLADORN_VERSION
#define PLADORN_VERSION "unknown"
#endif
#ifndef PLADORN_RELEASE_DATE
#define PLADORN_RELEASE_DATE "unknown"
#endif
#ifndef PLADORN_LEGAL_NOTICE
#define PLADORN_LEGAL_NOTICE ""
#endif

wxString ProductVersion() {
    return wx_from_bytes(PLADORN_VERSION);
}
wxString ProductReleaseDate() {
    return wx_from_bytes(PLADORN_RELEASE_DATE);
}
wxString ProductLegalNotice() {
    return wx_from_bytes(PLADORN_LEGAL_NOTICE);
}

wxString ProductTitle() {
    // The product's name is not translated.
    return "Pladorn Kestrin Edition " + ProductVersion();
}

// The caption joins the translated "About " with the untranslated title.
AboutDlg::AboutDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, _("About ") + ProductTitle(), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    // The picture is left out when the global is null or holds no usable bitmap.
    if (g_about_bitmap && g_about_bitmap->IsOk()) {
        top->Add(new wxStaticBitmap(this, wxID_ANY, *g_about_bitmap), 0, wxALIGN_CENTER | wxALL, 5);
    }
    // TRANSLATORS: %1% is the version number, %2% the release date.
    const wxString product = format_translated("Pladorn Kestrin Edition %1% (%2%)", [](auto& f) {
        // The raw macro strings fill the translated pattern, so a translation may reorder them
        // through %1% and %2%.
        f % PLADORN_VERSION % PLADORN_RELEASE_DATE;
    });
    // Every row below the first takes its 5-pixel border on the left, right and bottom only, so
    // neighbouring rows are 5 pixels apart rather than 10.
    const int below = wxLEFT | wxRIGHT | wxBOTTOM;
    top->Add(new wxStaticText(this, wxID_ANY, product), 0, wxALIGN_CENTER | below, 5);
    top->Add(new wxStaticText(this, wxID_ANY, ProductLegalNotice()), 0, wxALIGN_CENTER | below, 5);
    top->Add(new wxButton(this, wxID_OK), 0, wxALIGN_CENTER | below, 5);
    SetSizerAndFit(top);
    CentreWhenShown(this);
}

void AboutDlg::ShowAbout() {
    // Fitting and laying out again before each run sizes the box to its contents as they stand at
    // that moment.
    GetSizer()->Fit(this);
    Layout();
    ShowModal();
}
