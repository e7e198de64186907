#pragma once

#include <wx/dialog.h>

// The About box: the About picture, the product line with the version and release date, the
// legal notice and an OK button. The main window makes it once and shows it on "About".
// Used on the GUI thread only.
class AboutDlg : public wxDialog {
  public:
    /// Builds the hidden box. The picture is `g_about_bitmap`, left out while there is none.
    explicit AboutDlg(wxWindow* parent);

    /// Shows the box modally until OK or the close box ends it.
    void ShowAbout();
};

/// The product's title with its version, "Pladorn Kestrin Edition <version>": the main window's
/// caption and the About box's title show the same.
wxString ProductTitle();

/// The version, the release date and the legal notice, as the build gives them.
wxString ProductVersion();
wxString ProductReleaseDate();
wxString ProductLegalNotice();
