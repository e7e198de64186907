#pragma once

#include <string>

#include <wx/string.h>

// The toolkit's catalog lookup, for the texts that the proxy's helpers build.

/// Installs the toolkit's translation lookup (wxGetTranslation) as the proxy's translator.
void install_toolkit_translator();

/// `format` (a translated boost::format text with "%1%"-style places) filled by `fill`, or, when
/// the translation is rejected by boost::format, the same filled into `english`. A translator's
/// mistake must never throw out of an event handler.
template <class Fill>
wxString format_translated(const char* english, Fill fill);

// ---- implementation ----

#include <wx/intl.h>
#include <boost/format.hpp>

#include "client/ui/text_conv.h"

template <class Fill>
wxString format_translated(const char* english, Fill fill) {
    try {
        boost::format f(bytes_from_wx(wxGetTranslation(english)));
        fill(f);
        return wx_from_bytes(f.str());
    } catch (const boost::io::format_error&) {
        boost::format f(english);
        fill(f);
        return wx_from_bytes(f.str());
    }
}
