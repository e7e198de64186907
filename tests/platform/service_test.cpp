/*
 * Tests the Linux service manager, which turns process signals into service controls and sends
 * state changes to the systemd notify socket. A test service registers a control handler and
 * reports running. A signal queued to the process then arrives at the handler as a stop or
 * shutdown control, and once the service reports stopped, start_dispatcher returns. The signals
 * have to be blocked before any thread starts, which the fixture does once per suite. The fake
 * manager replays a scripted list of controls for code that has no real host.
 */
#include "platform/service.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/testing/fake_service.h"
#include "temp_dir.h"

namespace platform {
namespace {

// A datagram socket that plays systemd's side of NOTIFY_SOCKET.
class NotifyReceiver {
  public:
    // Binds a receiving socket. A leading '@' selects an abstract name: that byte becomes NUL and
    // the length stops at the last character. A path name instead counts its terminating NUL. A
    // failed bind records a test failure but does not abort.
    explicit NotifyReceiver(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@') {
            addr.sun_path[0] = '\0';
        } else {
            ++len;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind";
    }
    ~NotifyReceiver() { ::close(fd_); }

    // Every datagram waiting now, without blocking.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) out.emplace_back(buf, n);
        return out;
    }

  private:
    std::string name_;
    int fd_;
};

TEST(NotifySocket, PathAndAbstractNamesReceiveTheMessage) {
    TempDir dir;
    const std::string path = dir.file("notify");
    // The process id goes into the abstract name so that test processes running side by side do
    // not bind the same name.
    const std::string abstract = "@pladorn-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstract}) {
        SCOPED_TRACE(name);
        NotifyReceiver receiver(name);
        // An empty return string means the datagram was sent.
        EXPECT_EQ(notify_socket_send(name, "READY=1"), "");
        EXPECT_EQ(receiver.drain(), std::vector<std::string>{"READY=1"});
    }
    // A relative path, a bare "@", a path too long for sun_path and a path with no socket bound
    // all return error text.
    EXPECT_NE(notify_socket_send("relative", "READY=1"), "");
    EXPECT_NE(notify_socket_send("@", "READY=1"), "");
    EXPECT_NE(notify_socket_send("/" + std::string(200, 'x'), "READY=1"), "");
    EXPECT_NE(notify_socket_send(dir.file("nobody"), "READY=1"), "");
}

// The shape of the server's service host, reduced to what the dispatcher has to carry.
struct MiniService {
    ServiceManager* manager = nullptr;
    ServiceStatusHandle handle = 0;
    // Starts as running and accepts stop and shutdown. The same object is reported again as
    // stopped by the handler.
    ServiceStatus status{kServiceWin32OwnProcess, kServiceRunning,
                         kServiceAcceptStop | kServiceAcceptShutdown};
    std::vector<std::uint32_t> controls;
    int raise_on_start = 0;  // signal sent to the process once running

    void main() {
        handle = manager->register_handler(
            "PladornSvc",
            [this](std::uint32_t control, std::uint32_t, void*, void* context) {
                EXPECT_EQ(context, this);
                controls.push_back(control);
                if (control != kServiceControlStop && control != kServiceControlShutdown) {
                    return kErrorCallNotImplemented;
                }
                status.current_state = kServiceStopped;
                manager->set_status(handle, status);
                return 0u;
            },
            this);
        manager->set_status(handle, status);
        // The signal is blocked, so kill leaves it pending. The manager then turns it into a
        // control.
        if (raise_on_start != 0) ::kill(::getpid(), raise_on_start);
    }
};

class LinuxServiceHost : public ::testing::Test {
  protected:
    // Signals must be blocked before any thread exists, as in the server's main.
    static void SetUpTestSuite() { prepare_service_signals(); }
};

TEST_F(LinuxServiceHost, SignalsBecomeControlsAndReportsReachSystemd) {
    struct Case {
        int sig;
        std::uint32_t control;
    };
    for (const Case c :
         {Case{SIGTERM, kServiceControlStop}, Case{SIGINT, kServiceControlStop},
          Case{SIGHUP, kServiceControlStop}, Case{SIGPWR, kServiceControlShutdown}}) {
        SCOPED_TRACE(c.sig);
        TempDir dir;
        NotifyReceiver receiver(dir.file("notify"));
        ::setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
        auto manager = make_linux_service_manager();
        ::unsetenv("NOTIFY_SOCKET");

        MiniService service;
        service.manager = manager.get();
        service.raise_on_start = c.sig;
        EXPECT_TRUE(manager->start_dispatcher("PladornSvc", [&](int argc, char** argv) {
            EXPECT_EQ(argc, 1);
            EXPECT_STREQ(argv[0], "PladornSvc");
            service.main();
        }));
        EXPECT_EQ(service.controls, std::vector<std::uint32_t>{c.control});
        const auto reports = manager->reports();
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].current_state, kServiceRunning);
        // 5 is the stop and shutdown accept flags combined, as MiniService sets them.
        EXPECT_EQ(reports[0].controls_accepted, 5u);
        EXPECT_EQ(reports[1].current_state, kServiceStopped);
        EXPECT_EQ(receiver.drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    }
}

TEST_F(LinuxServiceHost, StopReportedFromAnotherThreadEndsTheDispatch) {
    auto manager = make_linux_service_manager();
    MiniService service;
    service.manager = manager.get();
    std::thread worker;
    // The stopped report comes from a worker thread after the service main has returned, and that
    // report alone lets the dispatcher return. The worker is joined only after that.
    EXPECT_TRUE(manager->start_dispatcher("PladornSvc", [&](int, char**) {
        service.main();
        worker = std::thread([&] {
            service.status.current_state = kServiceStopped;
            manager->set_status(service.handle, service.status);
        });
    }));
    worker.join();
    EXPECT_TRUE(service.controls.empty());
    EXPECT_EQ(manager->reports().back().current_state, kServiceStopped);
}

TEST_F(LinuxServiceHost, ServiceMainWithoutHandlerEndsTheDispatch) {
    auto manager = make_linux_service_manager();
    int calls = 0;
    // A service main that never registers a handler does not keep the dispatcher waiting; it
    // returns after the single call.
    EXPECT_TRUE(manager->start_dispatcher("PladornSvc", [&](int, char**) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(LinuxServiceHost, PlainProcessWaitsForAStopSignal) {
    auto manager = make_linux_service_manager();
    ::kill(::getpid(), SIGHUP);
    EXPECT_EQ(manager->wait_for_stop_control(), kServiceControlStop);
    ::kill(::getpid(), SIGPWR);
    EXPECT_EQ(manager->wait_for_stop_control(), kServiceControlShutdown);
}

TEST_F(LinuxServiceHost, StatusNeedsTheRegisteredHandle) {
    auto manager = make_linux_service_manager();
    // Calls with a handle that is not the registered one, and registration with a null handler,
    // fail without leaving anything in reports.
    EXPECT_FALSE(manager->set_status(1, ServiceStatus{}));  // nothing registered yet
    EXPECT_EQ(manager->register_handler("PladornSvc", nullptr, nullptr), 0u);
    const auto handle = manager->register_handler(
        "PladornSvc", [](std::uint32_t, std::uint32_t, void*, void*) { return 0u; }, nullptr);
    EXPECT_NE(handle, 0u);
    EXPECT_FALSE(manager->set_status(handle + 1, ServiceStatus{}));
    EXPECT_TRUE(manager->reports().empty());
}

TEST_F(LinuxServiceHost, SigpipeIsIgnored) {
    struct sigaction current;
    ::sigaction(SIGPIPE, nullptr, &current);
    // This relies on the signal setup that the fixture's SetUpTestSuite runs.
    EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(FakeServiceManager, DeliversScriptedControlsUntilStopped) {
    FakeServiceManager fake;
    MiniService service;
    service.manager = &fake;
    // Four controls are scripted but only three results come back. The first two are the
    // not-implemented replies to interrogate and 99. The first stop returns 0 and reports stopped,
    // so the second stop is never delivered.
    fake.set_controls({kServiceControlInterrogate, 99, kServiceControlStop, kServiceControlStop});
    EXPECT_TRUE(fake.start_dispatcher("PladornSvc", [&](int, char**) { service.main(); }));
    EXPECT_EQ(fake.control_results(), (std::vector<std::uint32_t>{120, 120, 0}));
    EXPECT_EQ(fake.reports().size(), 2u);
    EXPECT_EQ(fake.registered_name(), "PladornSvc");

    FakeServiceManager failing;
    failing.set_dispatcher_fails(true);
    // When the dispatcher fails, the service main must not run, and waiting for a stop control
    // still returns stop.
    EXPECT_FALSE(failing.start_dispatcher("PladornSvc", [](int, char**) { FAIL(); }));
    EXPECT_EQ(failing.wait_for_stop_control(), kServiceControlStop);
}

TEST(PlatformCheck, LinuxRunsAsService) {
    EXPECT_TRUE(make_platform_check()->runs_as_service());
}

}  // namespace
}  // namespace platform
