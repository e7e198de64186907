#include "client/ui/locale_setup.h"

#include <wx/log.h>

#include "client/ui/text_conv.h"

bool SetupLocale(wxLocale& locale, const std::string& install_prefix, int language) {
    // A language whose C locale is not installed makes Init log an error, which would open a
    // box before the first window; the catalogs still load without it.
    wxLogNull no_messages;
    if (!install_prefix.empty()) {
        wxLocale::AddCatalogLookupPathPrefix(wx_from_bytes(install_prefix + "/share/locale"));
    }
    locale.Init(language, wxLOCALE_LOAD_DEFAULT);
    return locale.AddCatalog("pladorn");
}
