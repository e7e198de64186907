/*
 * Lets proxy code translate English texts through the toolkit's catalogs, passing UTF-8 both ways.
 */
#include "client/ui/translation.h"

#include "client/proxy/translate.h"

namespace {

std::string toolkit_translation(const char* english) {
    return bytes_from_wx(wxGetTranslation(wxString::FromUTF8(english)));
}

}  // namespace

void install_toolkit_translator() {
    set_translator(&toolkit_translation);
}
