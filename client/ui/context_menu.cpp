/*
 * Turns the event's screen position into client coordinates. A keyboard-opened menu carries
 * wxDefaultPosition, so a 300x200 client area gives (150, 100).
 */
#include "client/ui/context_menu.h"

#include <wx/event.h>
#include <wx/window.h>

wxPoint ContextMenuPoint(const wxWindow& window, const wxContextMenuEvent& event) {
    const wxPoint position = event.GetPosition();
    if (position != wxDefaultPosition) return window.ScreenToClient(position);
    const wxSize size = window.GetClientSize();
    return wxPoint(size.x / 2, size.y / 2);
}
