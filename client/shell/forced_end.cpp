#include "client/shell/forced_end.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace {

// What follows is read by signal handlers, which may run on any thread of the process (the
// toolkit starts threads of its own): lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);

constexpr int kNotInstalled = -1;
constexpr int kNoEndGiven = 0;
// kNotInstalled, kNoEndGiven, or 1 + the exit code of the end that was given.
std::atomic<int> g_state{kNotInstalled};
std::atomic<int> g_next_code{0};
// When the end was given, in milliseconds of the monotonic clock; 0 until the call that gave
// it has stored the time.
std::atomic<std::int64_t> g_given_at_ms{0};
// False while the client starts: a SIGTERM or SIGHUP then ends the process at once.
std::atomic<bool> g_pass_on{false};

// The handlers to pass the first signal on to, written before g_pass_on is set.
struct sigaction g_previous_term;
struct sigaction g_previous_hup;

[[noreturn]] void EndNow(int code) {
    ::_exit(code);
}

// clock_gettime may be called from a signal handler; the standard library's clocks promise
// nothing of the kind.
std::int64_t NowMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True for the call that gave the end.
bool Arm() {
    int expected = kNoEndGiven;
    if (!g_state.compare_exchange_strong(expected, 1 + g_next_code.load())) return false;
    const std::int64_t now = NowMs();
    g_given_at_ms.store(now > 0 ? now : 1);
    ::alarm(static_cast<unsigned>(kForcedEndDeadline.count()));
    return true;
}

// True when a signal that comes now is a new try rather than part of the end already given.
bool LaterThanTheSameEnd() {
    const std::int64_t given = g_given_at_ms.load();
    // 0: the end is being given on another thread at this very moment.
    return given != 0 &&
           NowMs() - given >=
               std::chrono::duration_cast<std::chrono::milliseconds>(kSameEndWindow).count();
}

void PassOn(const struct sigaction& previous, int signal_number, siginfo_t* info, void* context) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signal_number, info, context);
    } else if (previous.sa_handler == SIG_DFL) {
        // The default would end the process: end it with the code of this end instead.
        EndNow(g_state.load() - 1);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal_number);
    }
}

// The exit code of the end given, or of one given now.
int CodeOfEnd() {
    const int state = g_state.load();
    return state > kNoEndGiven ? state - 1 : g_next_code.load();
}

void OnSignal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (signal_number == SIGALRM) {
        // The deadline. An alarm before any end was given is none of ours.
        const int state = g_state.load();
        if (state > kNoEndGiven) EndNow(state - 1);
    } else if (!g_pass_on.load()) {
        // Starting: nothing to end in order yet, and perhaps a wait that no loop would leave.
        EndNow(CodeOfEnd());
    } else if (g_state.load() == kNoEndGiven && Arm()) {
        PassOn(signal_number == SIGHUP ? g_previous_hup : g_previous_term, signal_number, info,
               context);
    } else if (LaterThanTheSameEnd()) {
        EndNow(g_state.load() - 1);
    }
    // Otherwise the signal is part of the end under way, which goes on undisturbed.
    errno = saved_errno;
}

// Our handler for `signal_number`; `previous` receives the one it replaces unless that was ours.
void InstallOne(int signal_number, struct sigaction* previous) {
    struct sigaction action {};
    action.sa_sigaction = &OnSignal;
    // One of our handlers at a time; the GUI thread's interrupted calls go on as before.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int blocked : {SIGTERM, SIGHUP, SIGALRM}) sigaddset(&action.sa_mask, blocked);
    struct sigaction replaced {};
    ::sigaction(signal_number, &action, &replaced);
    const bool ours = (replaced.sa_flags & SA_SIGINFO) != 0 && replaced.sa_sigaction == &OnSignal;
    if (previous != nullptr && !ours) *previous = replaced;
}

}  // namespace

void InstallForcedEnd() {
    int expected = kNotInstalled;
    if (!g_state.compare_exchange_strong(expected, kNoEndGiven)) return;
    InstallOne(SIGTERM, &g_previous_term);
    InstallOne(SIGHUP, &g_previous_hup);
    InstallOne(SIGALRM, nullptr);
}

void PassEndsOnFromNow() {
    InstallForcedEnd();
    // A signal that comes before g_pass_on is set still ends the start at once, so the handlers
    // to pass on to are written before any handler may read them.
    InstallOne(SIGTERM, &g_previous_term);
    InstallOne(SIGHUP, &g_previous_hup);
    g_pass_on.store(true);
}

void SetExitCodeOfNextEnd(int code) {
    g_next_code.store(code);
}

void ArmForcedEnd() {
    Arm();
}

std::optional<int> GivenEndCode() {
    const int state = g_state.load();
    if (state <= kNoEndGiven) return std::nullopt;
    return state - 1;
}
