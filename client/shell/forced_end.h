#pragma once

#include <chrono>
#include <optional>

// The end that always ends. The client holds nothing that an end could lose (all its data is on
// the server), so once an end was given (SIGTERM or SIGHUP, Quit, the end of the session, the
// lost server) nothing may keep the process alive: a further SIGTERM or SIGHUP that comes a
// while after the first ends it at once, and the deadline after the first end ends it whatever
// its windows do. The orderly end runs on the GUI thread; this guard needs neither that thread
// nor the toolkit (plain signal handlers that call _exit), so it works while the GUI thread is
// stuck in a loop that never returns. The single-instance lock dies with the process, so an end
// of any kind leaves nothing for the next client to trip over.

/// How long the orderly end may take, from the first end given, before the process is ended.
inline constexpr std::chrono::seconds kForcedEndDeadline{10};

/// How long after the first end a further SIGTERM or SIGHUP is still part of it. A logout sends
/// SIGTERM and SIGHUP at once (systemd's session scopes), and a parent may press Quit as the
/// session ends: neither may cut the orderly end short. Only a signal that comes later, as a
/// person's or a session manager's second try, ends the process at once.
inline constexpr std::chrono::seconds kSameEndWindow{1};

/// Installs the handlers of SIGTERM, SIGHUP and SIGALRM (nothing else in the client may use
/// SIGALRM). Until PassEndsOnFromNow, the first SIGTERM or SIGHUP ends the process at once with
/// the code of the end: while the client starts, its one thread may wait without limit (a
/// queued connection's first answer, a stopped server) where no event loop could run an orderly
/// end, and there is nothing yet to end in order. Call it first of all, before the toolkit
/// starts; later calls do nothing. In a process that never calls it, ArmForcedEnd does nothing.
void InstallForcedEnd();

/// From now on the first SIGTERM or SIGHUP gives the end and is passed on to the handlers
/// installed since InstallForcedEnd (the toolkit's, which run the orderly end on the GUI
/// thread), which ours are put in front of again; a later one is dropped within kSameEndWindow
/// of the first end and ends the process at once after it. Call from the GUI thread once the
/// toolkit's handlers are installed and there is a main window to close; InstallForcedEnd
/// first, when it was not called yet.
void PassEndsOnFromNow();

/// The exit code of an end given from now on: 0 until the server is found lost, then 1.
void SetExitCodeOfNextEnd(int code);

/// An end was given. The first call (or the first SIGTERM or SIGHUP) fixes the exit code and
/// starts the deadline; later calls change nothing. Any thread.
void ArmForcedEnd();

/// The exit code of the end that was given, or nothing when none was.
std::optional<int> GivenEndCode();
