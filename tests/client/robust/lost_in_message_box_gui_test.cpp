// The server goes away while a message box of the toolkit is open over the main window. Such a
// box runs a loop of its own that EndModal does not reach (and asserts on): the window must
// still close it, tell once that the connection was lost and end.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>

#include <memory>

#include "client/proxy/core_client.h"
#include "client/shell/lost_connection.h"
#include "client/shell/my_frame.h"
#include "client/ui/imager.h"
#include "client/ui/nested_loops.h"
#include "common/smstream.h"
#include "platform/socket.h"
#include "protocol_client.h"
#include "server_fixture.h"
#include "tests/client/scripted_prompter.h"

namespace {

TEST(LostInMessageBox, TheBoxClosesAndTheWindowEndsWithOneMessage) {
    running_server server(std::make_pair(std::string("admin"), std::string("pw-1234")));
    ASSERT_TRUE(
        protocol_client(server.port())
            .set_as_administrator("admin", "pw-1234", {{"first_run", "n"}, {"tips:is_show", "n"}}));
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    ASSERT_TRUE(stream.is_connected());
    stream.set_wait_timeout(5000);
    CoreClient client(stream);
    g_core_client = &client;
    // The image list the windows need, freed with the test's other objects.
    std::unique_ptr<Imager> imager;
    if (g_imager == nullptr) {
        imager = std::make_unique<Imager>();
        g_imager = imager.get();
    }
    ScriptedPrompter prompter;
    ForgetLostConnectionForTests();

    auto* frame = new MyFrame;
    frame->PostInit();
    wxTimer stop_server;
    stop_server.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { server.stop(); });
    stop_server.StartOnce(300);
    // A box left open by a failing fix must not hang the test.
    auto box = std::make_unique<wxMessageDialog>(nullptr, "Go on?", "Question", wxYES_NO);
    bool gave_up = false;
    wxTimer guard;
    guard.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        gave_up = true;
        EndRunningModal(box.get());
    });
    guard.StartOnce(15000);
    box->ShowModal();
    guard.Stop();
    box.reset();  // before the main window (the box's parent) goes
    for (int i = 0; i < 10 && g_main_frame != nullptr; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
        wxMilliSleep(20);
    }
    EXPECT_FALSE(gave_up) << "the box was left open";
    EXPECT_EQ(g_main_frame, nullptr);
    EXPECT_TRUE(LostConnectionReported());
    ASSERT_EQ(prompter.asked.size(), 1u);
    EXPECT_NE(prompter.asked[0].text.find("connection to the Pladorn server was lost"),
              std::string::npos);
    if (g_main_frame != nullptr) g_main_frame->DoQuit();
    wxTheApp->ProcessPendingEvents();
    if (imager) g_imager = nullptr;
    g_core_client = nullptr;
}

}  // namespace
