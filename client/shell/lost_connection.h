#pragma once

// The one way the client ends when its connection to the server is gone (closed, reset, or a
// server that stopped answering for longer than the reply limit): whichever window notices it
// first tells the user once, and the program then ends in order with exit code 1.

/// The limit of one wait for the server once it has answered the first request, in
/// milliseconds: 30 s, unless the environment's PLADORN_REPLY_TIMEOUT_MS (1..600000) says
/// otherwise (for tests). The first answer itself is awaited without a limit.
int reply_timeout_ms_from_environment();

/// Tells the user that the connection was lost, on the first call only, after the change that
/// was under way when it was lost, if any (TakeLostChangeNote); true on that call. GUI thread
/// only.
bool ReportLostConnection();

/// True once the loss was reported: the program's exit code is then 1.
bool LostConnectionReported();

/// Forgets an earlier report, so that one test process can lose several connections.
void ForgetLostConnectionForTests();
