#include "client/shell/my_app.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/stdpaths.h>

#include "client/proxy/connect_loop.h"
#include "client/proxy/core_client.h"
#include "client/proxy/instance_lock.h"
#include "client/proxy/server_peer.h"
#include "client/shell/forced_end.h"
#include "client/shell/lost_connection.h"
#include "client/shell/my_frame.h"
#include "client/ui/imager.h"
#include "client/ui/locale_setup.h"
#include "client/ui/prompter.h"
#include "client/ui/text_conv.h"
#include "client/ui/translation.h"
#include "common/smstream.h"
#include "platform/socket.h"

MyApp::MyApp() = default;
MyApp::~MyApp() = default;

bool MyApp::OnInit() {
    // A lock that cannot be taken (no runtime folder, no writable home) must not stop the
    // client.
    m_instance_lock = std::make_unique<instance_lock>(instance_lock_path_from_environment());
    if (m_instance_lock->another_running()) return false;
    // Until the main window is there, a SIGTERM or SIGHUP ends the process at once (main
    // installed that end before the toolkit started): the connection may wait without limit.
    ConnectToServer();
    InitLocale();
    auto* frame = new MyFrame;
    SetTopWindow(frame);
    // From here on an end is orderly: the first-run dialog and the tip run event loops of
    // their own, which close the main window as the main loop would.
    InstallEndSignals();
    frame->PostInit();
    return true;
}

void MyApp::ConnectToServer() {
    m_connection = std::make_unique<smstream>(platform::loopback_address(platform::control_port()));
    if (!connect_with_retries(*m_connection, connect_plan_from_environment())) {
        // The catalog is not loaded yet: the message shows as written.
        prompter().Message(
            wxGetTranslation("Can't connect to Pladorn server.\nCheck, is it runned"), "Error",
            wxOK | wxICON_ERROR, nullptr);
        std::_Exit(1);  // the lock goes with the process
    }
    // A server that keeps the socket open but stops answering would otherwise hang the client.
    // The limit starts with the server's first answer: while the server serves as many other
    // clients as it can, our connection waits complete in its queue, and the first request is
    // answered only when one of them leaves, however long that takes.
    m_connection->set_wait_timeout(reply_timeout_ms_from_environment());
    m_connection->set_unlimited_until_answered(true);
    m_core_client = std::make_unique<CoreClient>(*m_connection);
    g_core_client = m_core_client.get();
    // The administrator's credentials go only to the installation's own server.
    smstream* connection = m_connection.get();
    g_core_client->set_credential_check(
        [connection] { return check_server_peer(connection->native_handle()).trusted; });
    m_imager = std::make_unique<Imager>();
    g_imager = m_imager.get();
    if (g_core_client->connection_lost()) {
        ReportLostConnection();
        std::_Exit(1);
    }
}

void MyApp::InitLocale() {
    // The installation is the folder above bin/, wherever `cmake --install --prefix` put it.
    const wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    wxFileName prefix = wxFileName::DirName(program.GetPath());
    prefix.RemoveLastDir();
    SetupLocale(m_locale, bytes_from_wx(prefix.GetPath()));
    install_toolkit_translator();
}

int MyApp::OnExit() {
    m_instance_lock.reset();
    g_imager = nullptr;
    m_imager.reset();
    g_core_client = nullptr;
    return wxApp::OnExit();
}

int MyApp::OnRun() {
    const int code = wxApp::OnRun();
    // The end that was given decides, even when the server was found lost while it ran.
    if (const std::optional<int> given = GivenEndCode()) return *given;
    return LostConnectionReported() ? 1 : code;
}

bool MyApp::OnExceptionInMainLoop() {
    if (!m_exception_reported) {
        m_exception_reported = true;
        ShowError(_("An unexpected error stopped Pladorn.\nThe program ends now."));
    }
    if (g_main_frame != nullptr) g_main_frame->DoQuit();
    return false;
}

void MyApp::InstallEndSignals() {
    wxTheApp->SetSignalHandler(SIGTERM, &MyApp::OnTerminateSignal);
    wxTheApp->SetSignalHandler(SIGHUP, &MyApp::OnTerminateSignal);
    // In front of the toolkit's, which only records a signal for its event loop to handle.
    PassEndsOnFromNow();
}

void MyApp::OnTerminateSignal(int) {
    if (g_main_frame != nullptr)
        g_main_frame->Close(true);
    else
        wxTheApp->ExitMainLoop();
}
