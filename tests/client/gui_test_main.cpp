// The main of the client's window tests: starts the toolkit on the X server of the test run,
// installs an assertion handler that fails the running test (a toolkit assertion would otherwise
// open a modal box and hang the run), and runs the tests on the GUI thread.

#include <cstdio>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "client/ui/translation.h"

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "toolkit assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data()
        << " " << msg.utf8_str().data();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // A GUI application object, so that wxEntryStart opens the display (a bare start would
    // make a console application).
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "gui test: the toolkit could not start (no display?)\n");
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    // Log messages would otherwise be collected into a modal box at idle time.
    wxLog::SetActiveTarget(new wxLogStderr);
    install_toolkit_translator();
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
