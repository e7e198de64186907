#include <wx/app.h>

#include "client/shell/forced_end.h"
#include "client/shell/my_app.h"

wxIMPLEMENT_APP_NO_MAIN(MyApp);

int main(int argc, char** argv) {
    // From the first moment a SIGTERM or SIGHUP ends the client cleanly (exit code 0, the lock
    // with the process), also while the toolkit starts or the connection waits for the server.
    InstallForcedEnd();
    wxDISABLE_DEBUG_SUPPORT();
    return wxEntry(argc, argv);
}
