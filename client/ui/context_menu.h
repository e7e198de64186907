#pragma once

#include <wx/gdicmn.h>

class wxContextMenuEvent;
class wxWindow;

/// Where a window's context menu opens, in the window's client coordinates: at the mouse, or in
/// the middle of the window when the menu key asked for it (the event then has no position).
wxPoint ContextMenuPoint(const wxWindow& window, const wxContextMenuEvent& event);
