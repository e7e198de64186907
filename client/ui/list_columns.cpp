#include "client/ui/list_columns.h"

#include <algorithm>

#include <wx/listctrl.h>

void StretchLastColumn(wxListCtrl& list, int width, int margin, int minimum) {
    const int last = list.GetColumnCount() - 1;
    if (last < 0) return;
    int others = 0;
    for (int c = 0; c < last; ++c) others += list.GetColumnWidth(c);
    // Never a negative width: -1 and -2 mean automatic sizes to the list control.
    list.SetColumnWidth(last, std::max({0, minimum, width - others - margin}));
}
