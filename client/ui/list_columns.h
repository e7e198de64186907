#pragma once

class wxListCtrl;

/// Gives a report list's last column the room that `width` (the list's new width) leaves after
/// the other columns and a `margin`, and at least `minimum`; a list without columns is left
/// alone. Called from the list's size handler, so the last column always fills the list.
void StretchLastColumn(wxListCtrl& list, int width, int margin, int minimum);
