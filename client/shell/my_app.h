#pragma once

#include <memory>

#include <wx/app.h>
#include <wx/intl.h>

class smstream;
class CoreClient;
class Imager;
class instance_lock;

/// The client's application object: one copy per user, the connection to the server, the
/// command proxy and image list, the locale, then the main window.
class MyApp : public wxApp {
  public:
    MyApp();
    ~MyApp() override;
    bool OnInit() override;
    int OnExit() override;
    /// The main loop; exit code 1 once the connection to the server was lost.
    int OnRun() override;
    /// An exception that escaped an event handler: reported once, then the program ends in
    /// order instead of being torn down by the toolkit.
    bool OnExceptionInMainLoop() override;

    /// SIGTERM and SIGHUP from now on: the first runs the same path as a close that cannot be
    /// refused, on the GUI thread; one that comes a second or more after the first end, or the
    /// deadline after it, ends the process whatever the GUI thread does
    /// (client/shell/forced_end.h). Before this call the start's end applies: main installs it,
    /// and a signal then ends the process at once. Call once, on the GUI thread, once the main
    /// window exists.
    static void InstallEndSignals();

  private:
    // Connects (ending the process with the error box when the server never answers) and makes
    // the command proxy and the image list.
    void ConnectToServer();
    void InitLocale();
    // Run by the toolkit on the GUI thread after the first SIGTERM or SIGHUP.
    static void OnTerminateSignal(int signal_number);

    wxLocale m_locale;
    std::unique_ptr<smstream> m_connection;
    std::unique_ptr<CoreClient> m_core_client;
    std::unique_ptr<Imager> m_imager;
    // Held from the start to OnExit, and by the process until it ends however it ends.
    std::unique_ptr<instance_lock> m_instance_lock;
    bool m_exception_reported = false;
};
