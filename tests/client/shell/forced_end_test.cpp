// The forced end on its own, without the toolkit: which exit code it ends with, what happens to
// the first signal, and which further signal ends the process at once. Each case runs in a
// child process of its own (a death test), since it installs signal handlers and ends the
// process.

#include "client/shell/forced_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The handler before ours: says that the signal was passed on to it.
void Recorder(int) {
    static const char text[] = "passed on\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
}

TEST(ForcedEnd, DoesNothingUntilInstalled) {
    // Window tests quit main windows in their own process, which must then go on.
    SetExitCodeOfNextEnd(1);
    ArmForcedEnd();
    EXPECT_FALSE(GivenEndCode().has_value());
    SetExitCodeOfNextEnd(0);
}

// The exit code of a process that the second signal did not end: it went on.
constexpr int kWentOn = 91;

// While the client starts, its one thread may wait for the server without limit, and no event
// loop runs: the first SIGTERM or SIGHUP ends the process at once, with the code of the end,
// and the handler that was there before is not asked.
TEST(ForcedEnd, WhileStartingTheFirstSignalEndsAtOnce) {
    for (bool lost : {false, true}) {
        EXPECT_EXIT(
            {
                ::signal(SIGHUP, &Recorder);
                InstallForcedEnd();
                InstallForcedEnd();  // a second call changes nothing
                if (lost) SetExitCodeOfNextEnd(1);
                ::raise(lost ? SIGTERM : SIGHUP);
                std::_Exit(kWentOn);
            },
            ::testing::ExitedWithCode(lost ? 1 : 0), "^$");
    }
}

struct end_case {
    const char* name;
    bool lost_before;  // the server was lost before the first end
    bool by_signal;    // the first end is a SIGHUP (else the program's own end, as Quit)
    bool lost_after;   // the server is found lost after the first end
    std::chrono::milliseconds second_after;  // when a SIGTERM follows the first end
    int code;
};

void PrintTo(const end_case& c, std::ostream* out) {
    *out << c.name;
}

class ForcedEndCase : public ::testing::TestWithParam<end_case> {};

TEST_P(ForcedEndCase, TheFirstEndDecides) {
    const end_case c = GetParam();
    EXPECT_EXIT(
        {
            // As the client does: ours first, then the toolkit's, then ours in front again.
            InstallForcedEnd();
            ::signal(SIGHUP, &Recorder);
            PassEndsOnFromNow();
            if (c.lost_before) SetExitCodeOfNextEnd(1);
            if (c.by_signal)
                ::raise(SIGHUP);
            else
                ArmForcedEnd();
            if (GivenEndCode() != (c.lost_before ? 1 : 0)) std::_Exit(90);
            if (c.lost_after) SetExitCodeOfNextEnd(1);
            std::this_thread::sleep_for(c.second_after);
            ::raise(SIGTERM);
            std::_Exit(kWentOn);
        },
        ::testing::ExitedWithCode(c.code), c.by_signal ? "^passed on\n$" : "^$");
}

// A second signal ends at once only a while after the first end: a logout's SIGTERM and SIGHUP
// come together, and a SIGTERM may come right after Quit.
INSTANTIATE_TEST_SUITE_P(
    Ends, ForcedEndCase,
    ::testing::Values(end_case{"QuitThenLostServer", false, false, true, 1100ms, 0},
                      end_case{"LostServerThenSignal", true, true, false, 1100ms, 1},
                      end_case{"SignalsTogetherAreOneEnd", false, true, false, 1ms, kWentOn},
                      end_case{"QuitThenSignalAtOnceIsOneEnd", false, false, false, 0ms, kWentOn}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
