// A command proxy on a connection to the real server program, installed as the client's
// g_core_client for the life of the session, with the image list the windows need.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <wx/app.h>
#include <wx/evtloop.h>

#include "client/proxy/core_client.h"
#include "client/proxy/server_peer.h"
#include "client/shell/my_frame.h"
#include "client/ui/imager.h"
#include "common/smstream.h"
#include "platform/socket.h"
#include "tests/server/service/server_fixture.h"

inline const char* const kLogin = "admin";
inline const char* const kPassword = "s3cret-pass";

class ShellSession {
  public:
    // The installation's default login is kLogin with kPassword. The server starts with the
    // administrator set up (that login, "first_run" = "n"), or on the first run of a new
    // database ("first_run" = "y"), where the set-up needs kPassword as the installation's.
    enum class Start { administrator, first_run };

    explicit ShellSession(Start start = Start::administrator)
        : server(std::make_pair(std::string(kLogin), std::string(kPassword))),
          stream(platform::loopback_address(server.port())) {
        stream.open();
        client.emplace(stream);
        const std::string registry = server.installation().registry_file();
        client->set_credential_check([this, registry] {
            return check_server_peer(stream.native_handle(), registry).trusted;
        });
        g_core_client = &*client;
        imager.emplace();
        g_imager = &*imager;
        // No tip of the day in a test: it is a modal dialog of the toolkit's own.
        client->set_property("tips:is_show", "n");
        // The default login works until the first-run set-up stores one; a session with a
        // login is past that set-up, which stored the same pair as the administrator's own.
        if (start == Start::administrator && client->auth(kLogin, kPassword)) {
            client->set_property("user.username", kLogin);
            client->set_property("user.password", kPassword);
            client->auth(kLogin, kPassword);
            client->set_property("first_run", "n");
            client->logout();
        }
    }
    ~ShellSession() {
        g_imager = nullptr;
        g_core_client = nullptr;
        client.reset();
        stream.close();
    }

    running_server server;
    smstream stream;
    std::optional<CoreClient> client;
    std::optional<Imager> imager;
};

// Runs the toolkit's pending events and idle work (delayed deletions, CallAfter) a few times.
inline void Pump() {
    for (int i = 0; i < 5; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
}

// The main window as the start-up makes it; quit at the end unless the test quit it.
struct FrameUnderTest {
    FrameUnderTest() : frame(new MyFrame) {}
    ~FrameUnderTest() {
        if (g_main_frame != nullptr) g_main_frame->DoQuit();
        Pump();
    }
    MyFrame* frame;
};
