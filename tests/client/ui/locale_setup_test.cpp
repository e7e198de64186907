// The catalog "pladorn" is found under the installation's share/locale.

#include "client/ui/locale_setup.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "tests/client/proxy/temp_dir.h"

namespace {

// Compiles a one-entry catalog for `lang` into the installation layout under `prefix`.
void install_catalog(const fs::path& prefix, const std::string& lang) {
    const fs::path dir = prefix / "share/locale" / lang / "LC_MESSAGES";
    fs::create_directories(dir);
    std::ofstream(dir / "pladorn.po") << "msgid \"\"\n"
                                         "msgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n"
                                         "\n"
                                         "msgid \"Unlimited\"\n"
                                         "msgstr \"Illimit\xC3\xA9\"\n";
    const std::string command =
        "msgfmt -o '" + (dir / "pladorn.mo").string() + "' '" + (dir / "pladorn.po").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(LocaleSetup, FindsTheCatalogUnderTheInstallation) {
    wxInitializer toolkit;
    ASSERT_TRUE(toolkit.IsOk());
    TempDir prefix;
    install_catalog(prefix.path(), "fr");
    // The user's language, as a desktop session sets it; its C locale need not be installed.
    setenv("LANG", "fr_FR.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    {
        wxLocale locale;
        EXPECT_TRUE(SetupLocale(locale, prefix.path().string()));
        EXPECT_EQ(wxGetTranslation("Unlimited"), wxString::FromUTF8("Illimit\xC3\xA9"));
        EXPECT_EQ(wxGetTranslation("Not in the catalog"), "Not in the catalog");
    }
    // A language without a catalog keeps the English texts, and nothing fails loudly.
    setenv("LANG", "de_DE.UTF-8", 1);
    {
        wxLocale locale;
        EXPECT_FALSE(SetupLocale(locale, prefix.path().string()));
        EXPECT_EQ(wxGetTranslation("Unlimited"), "Unlimited");
    }
}

}  // namespace
