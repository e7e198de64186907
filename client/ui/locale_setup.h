#pragma once

#include <string>

#include <wx/intl.h>

// The client's language: the user's locale and the message catalog "pladorn", looked up under
// the installation's share/locale (<prefix>/share/locale/<lang>/LC_MESSAGES/pladorn.mo) before
// the system's folders.

/// Initialises `locale` (which the caller keeps for the whole run) for `language` (the user's
/// language by default) and adds the catalog "pladorn" from under `install_prefix`. A language
/// without a locale or catalog on the machine is not an error: the texts stay in English, and
/// no message is shown. True when the catalog was found (or English needs none).
bool SetupLocale(wxLocale& locale, const std::string& install_prefix,
                 int language = wxLANGUAGE_DEFAULT);
