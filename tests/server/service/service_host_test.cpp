// The service host under a scripted service manager: the first report, every control code, the
// order of the final save and the stopped report, failed starts and the plain-process path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/service.h"
#include "platform/testing/fake_service.h"
#include "server/service/service_host.h"

namespace {

using platform::FakePlatformCheck;
using platform::FakeServiceManager;
using platform::ServiceStatus;

// Start and stop hooks that record what happened, and what the manager had been told when the
// stop began and ended.
struct recording_server {
    // A scripted fake: the tests read back from it the dispatched and registered names, each
    // status report in order, and the answer the host gave to each control it was set to deliver.
    FakeServiceManager manager;
    bool start_result = true;
    int exit_code = 0;
    std::vector<std::string> events;
    // A value of 1 means only the first running report had been made when the stop hook returned,
    // so the stopped report must come after the final save that runs inside the stop.
    size_t reports_when_stop_ended = 0;

    // The returned environment points at this server's manager and at the given check, so both
    // must outlive it. A check built with true takes the dispatcher path, and one built with false
    // takes the plain-process path.
    service_environment environment(const platform::PlatformCheck& check) {
        service_environment env;
        env.manager = &manager;
        env.platform = &check;
        env.start = [this] {
            events.push_back("start");
            return start_result;
        };
        env.stop = [this] {
            events.push_back("stop");
            // The final save happens inside the stop; stopped must not be reported before it.
            reports_when_stop_ended = manager.reports().size();
        };
        // Read only after a failed start: its value becomes both the program's return value and
        // the report's service-specific exit code.
        env.startup_exit_code = [this] { return exit_code; };
        return env;
    }
};

// Every expected report shares one service type and one accepted set by default, so a comparison
// turns only on the state.
ServiceStatus status_with(std::uint32_t state, std::uint32_t accepted = 5) {
    ServiceStatus s;
    s.service_type = 0x10;
    s.current_state = state;
    s.controls_accepted = accepted;
    return s;
}

// Shared by the dispatcher-path tests; the plain-process test builds its own check with false.
const FakePlatformCheck service_check(true);

TEST(ServiceHost, FirstReportIsRunningWithStopAndShutdownAccepted) {
    recording_server server;
    const service_environment env = server.environment(service_check);
    EXPECT_EQ(run_server_program(env), 0);
    EXPECT_EQ(server.manager.dispatched_name(), "PladornSvc");
    EXPECT_EQ(server.manager.registered_name(), "PladornSvc");
    ASSERT_EQ(server.manager.reports().size(), 1u);
    EXPECT_EQ(server.manager.reports()[0], status_with(4));
    EXPECT_EQ(server.events, std::vector<std::string>{"start"});
}

TEST(ServiceHost, ControlCodesReportAndAnswerAsTheTableSays) {
    struct Case {
        std::uint32_t control;
        std::uint32_t result;
        int state_reported;  // -1: nothing reported
        bool stops;
    };
    const Case cases[] = {
        {1, 0, 1, true},   // stop
        {2, 0, 7, false},  // pause: reported, though nothing pauses
        {3, 0, 4, false},  // continue
        {4, 0, 4, false},  // interrogate: the current state again
        {5, 0, 1, true},   // shutdown stops exactly like stop
        {6, 120, -1, false}, {15, 120, -1, false}, {0, 120, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // A fresh server for each case, so the scripted manager delivers exactly this one control
        // after the first report.
        recording_server server;
        server.manager.set_controls({c.control});
        const service_environment env = server.environment(service_check);
        EXPECT_EQ(run_server_program(env), 0);
        // Unknown codes such as 0, 6 and 15 get the answer 120 and add no report, leaving the
        // running report as the only one.
        EXPECT_EQ(server.manager.control_results(), std::vector<std::uint32_t>{c.result});
        const std::vector<ServiceStatus> reports = server.manager.reports();
        if (c.state_reported < 0) {
            EXPECT_EQ(reports.size(), 1u);
        } else {
            ASSERT_EQ(reports.size(), 2u);
            EXPECT_EQ(reports[1], status_with(static_cast<std::uint32_t>(c.state_reported)));
        }
        // True exactly when the stop hook ran after the start, which only the stop and shutdown
        // cases expect.
        EXPECT_EQ(server.events.size() == 2 && server.events[1] == "stop", c.stops);
        if (c.stops) {
            EXPECT_EQ(server.reports_when_stop_ended, 1u);
        }
    }
}

TEST(ServiceHost, InterrogateAfterPauseReportsPausedAgain) {
    recording_server server;
    server.manager.set_controls({2, 4, 3, 4});
    const service_environment env = server.environment(service_check);
    EXPECT_EQ(run_server_program(env), 0);
    std::vector<std::uint32_t> states;
    for (const ServiceStatus& s : server.manager.reports()) states.push_back(s.current_state);
    // Traced: the first report is 4; pause reports 7; interrogate repeats the paused 7 rather than
    // 4; continue reports 4; interrogate then repeats 4.
    EXPECT_EQ(states, (std::vector<std::uint32_t>{4, 7, 7, 4, 4}));
}

TEST(ServiceHost, FailedStartReportsStoppedAndEndsWithItsExitCode) {
    recording_server server;
    server.start_result = false;
    server.exit_code = 1;
    server.manager.set_controls({1});
    const service_environment env = server.environment(service_check);
    // A failed start yields its exit code and a single stopped report, with no running report
    // before it.
    EXPECT_EQ(run_server_program(env), 1);
    ASSERT_EQ(server.manager.reports().size(), 1u);
    const ServiceStatus report = server.manager.reports()[0];
    EXPECT_EQ(report.current_state, 1u);
    EXPECT_EQ(report.service_specific_exit_code, 1u);
    // Only that it is non-zero is checked, since the service-specific code is the one that carries
    // the start's failure.
    EXPECT_NE(report.win32_exit_code, 0u);
    // The stop control is never delivered: the service already stopped.
    EXPECT_EQ(server.events, std::vector<std::string>{"start"});
}

TEST(ServiceHost, DispatcherThatCannotRunStartsNothing) {
    recording_server server;
    server.manager.set_dispatcher_fails(true);
    const service_environment env = server.environment(service_check);
    // When the dispatcher cannot run, the host returns 1 before start is called and before
    // anything is reported.
    EXPECT_EQ(run_server_program(env), 1);
    EXPECT_TRUE(server.events.empty());
    EXPECT_TRUE(server.manager.reports().empty());
}

TEST(ServiceHost, PlainProcessPathServesUntilAStopSignalWithoutTheDispatcher) {
    const FakePlatformCheck plain(false);
    recording_server server;
    const service_environment env = server.environment(plain);
    EXPECT_EQ(run_server_program(env), 0);
    EXPECT_EQ(server.manager.service_main_calls(), 0);
    EXPECT_EQ(server.manager.dispatched_name(), "");
    // The plain path waits once for a stop signal and then runs the stop hook, without ever
    // entering the service main.
    EXPECT_EQ(server.manager.stop_waits(), 1);
    EXPECT_EQ(server.events, (std::vector<std::string>{"start", "stop"}));

    recording_server failing;
    failing.start_result = false;
    failing.exit_code = 1;
    const service_environment failing_env = failing.environment(plain);
    EXPECT_EQ(run_server_program(failing_env), 1);
    // A failed start on the plain path returns its exit code before any wait for a stop signal.
    EXPECT_EQ(failing.manager.stop_waits(), 0);
}

}  // namespace
