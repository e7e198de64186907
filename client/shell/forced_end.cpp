#include "client/shell/forced_end.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// What follows is read by signal handlers, which may run on any thread of the process (the
// toolkit starts threads of its own): lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kNotInstalled = -1;
constexpr int kNoEndGiven = 0;
// kNotInstalled, kNoEndGiven, or 1 + the exit code of the end that was given.
std::atomic<int> g_state{kNotInstalled};
std::atomic<int> g_next_code{0};

// The handlers that were installed before ours, written before ours are installed.
struct sigaction g_previous_term;
struct sigaction g_previous_hup;

[[noreturn]] void EndNow(int code) {
    ::_exit(code);
}

// True for the call that gave the end.
bool Arm() {
    int expected = kNoEndGiven;
    if (!g_state.compare_exchange_strong(expected, 1 + g_next_code.load())) return false;
    ::alarm(static_cast<unsigned>(kForcedEndDeadline.count()));
    return true;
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

void OnSignal(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const int state = g_state.load();
    if (state > kNoEndGiven) EndNow(state - 1);
    // An alarm before any end was given is none of ours.
    if (signal_number != SIGALRM && state == kNoEndGiven) {
        if (!Arm()) EndNow(g_state.load() - 1);  // an end was given meanwhile on another thread
        PassOn(signal_number == SIGHUP ? g_previous_hup : g_previous_term, signal_number, info,
               context);
    }
    errno = saved_errno;
}

}  // namespace

void InstallForcedEnd() {
    int expected = kNotInstalled;
    if (!g_state.compare_exchange_strong(expected, kNoEndGiven)) return;
    struct sigaction action {};
    action.sa_sigaction = &OnSignal;
    // One of our handlers at a time; the GUI thread's interrupted calls go on as before.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int blocked : {SIGTERM, SIGHUP, SIGALRM}) sigaddset(&action.sa_mask, blocked);
    ::sigaction(SIGTERM, &action, &g_previous_term);
    ::sigaction(SIGHUP, &action, &g_previous_hup);
    ::sigaction(SIGALRM, &action, nullptr);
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
