#pragma once

class wxDialog;
class wxTopLevelWindow;

/// Centres the window over its parent while the parent is on the screen, else on the screen.
/// Called right before the window shows, when the parent's place is known: a parent that is not
/// on the screen (not shown yet, or hidden in the tray) has no place to centre over.
void CentreOverParent(wxTopLevelWindow* window);

/// Centres the dialog over its parent (CentreOverParent) every time it is shown modally, right
/// before it appears. The dialog is forgotten when it is destroyed. GUI thread only.
void CentreWhenShown(wxDialog* dialog);
