// A bare toolkit program, the reference for the client's memory: a frame with a notebook, a
// list, a calendar and a tray icon, and nothing of ours. scripts/client-memory runs it beside
// the client on the same X server and prints the ratio of their resident memory.

#include <wx/app.h>
#include <wx/calctrl.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/taskbar.h>

namespace {

// A plain square, so that no icon theme is read for the tray icon.
wxIcon SquareIcon() {
    wxImage image(16, 16);
    image.SetRGB(wxRect(0, 0, 16, 16), 40, 120, 200);
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image));
    return icon;
}

class BareFrame : public wxFrame {
  public:
    BareFrame() : wxFrame(nullptr, wxID_ANY, "Bare toolkit program") {
        auto* book = new wxNotebook(this, wxID_ANY);
        auto* list = new wxListCtrl(book, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
        list->AppendColumn("Name");
        list->AppendColumn("Time");
        for (int i = 0; i < 20; ++i) {
            const long row = list->InsertItem(i, wxString::Format("row %d", i));
            list->SetItem(row, 1, wxString::Format("%d:00", i));
        }
        book->AddPage(list, "List");
        auto* page = new wxPanel(book);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(new wxCalendarCtrl(page, wxID_ANY), 0, wxALL, 5);
        page->SetSizer(sizer);
        book->AddPage(page, "Calendar");
        SetClientSize(600, 400);
        m_tray.SetIcon(SquareIcon(), "Bare toolkit program");
        Bind(wxEVT_CLOSE_WINDOW, &BareFrame::OnClose, this);
    }

  private:
    void OnClose(wxCloseEvent&) {
        m_tray.RemoveIcon();
        Destroy();
    }

    wxTaskBarIcon m_tray;
};

class BareApp : public wxApp {
  public:
    bool OnInit() override {
        (new BareFrame)->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(BareApp);
