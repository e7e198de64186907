#pragma once

struct tick_view;

// The main window's timer as whole-program tests see it: a faster period, and a line on the
// standard error for each tick, so a test can tell when a change on the server reached the
// window without reading the screen. Neither is set in normal use.

/// The timer's period in milliseconds: 200, unless the environment's PLADORN_TICK_MS (10..5000)
/// says otherwise.
int tick_period_ms_from_environment();

/// With PLADORN_TRACE_TICKS=1, writes "pladorn tick N: day limit ...; week limit ...; shown"
/// for the tick's view to the standard error; otherwise does nothing.
void TraceTick(const tick_view& view, bool shown);
