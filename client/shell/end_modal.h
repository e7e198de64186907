#pragma once

class wxDialog;

/// Ends a dialog that runs modally now, answering Cancel: EndModal for a dialog of ours, and a
/// Cancel response for a message box of the toolkit, whose loop (GTK's own) EndModal cannot end
/// and asserts on. Does nothing for a null dialog.
void EndRunningModal(wxDialog* dialog);
