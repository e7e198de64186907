// The main window's construction: menus, controls, statistics box, dialogs, tips, help, timer
// and tray icon.

#include "client/shell/my_frame.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/calctrl.h>
#include <wx/choice.h>
#include <wx/filesys.h>
#include <wx/fs_zip.h>
#include <wx/generic/calctrlg.h>
#include <wx/html/helpctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>
#include <wx/tipdlg.h>

#include "client/editors/games_page.h"
#include "client/editors/history_page.h"
#include "client/editors/schedule_page.h"
#include "client/editors/settings_window.h"
#include "client/editors/time_wizard.h"
#include "client/proxy/core_client.h"
#include "client/proxy/log_reader.h"
#include "client/proxy/tips.h"
#include "client/shell/about_dlg.h"
#include "client/shell/log_window.h"
#include "client/shell/login_dlg.h"
#include "client/shell/tick_trace.h"
#include "client/shell/tray_icon.h"
#include "client/ui/bold_label.h"
#include "client/ui/bounded_choice.h"
#include "client/ui/help.h"
#include "client/ui/imager.h"
#include "client/ui/nested_loops.h"
#include "client/ui/text_conv.h"
#include "client/ui/wx_time.h"

// Set by the constructor before any child window is made; the destructor clears it only while it
// still points at the frame being destroyed.
MyFrame* g_main_frame = nullptr;

namespace {

// 64 << 20 is 64 MiB; a help book larger than this is not opened by CreateHelpController.
constexpr std::size_t max_help_bytes = 64u << 20;

// Reads a property through g_core_client, or returns default_value when no client exists, so the
// frame can be built and started without a server connection.
std::string property(const char* key, const char* default_value) {
    return g_core_client != nullptr ? g_core_client->get_property(key, default_value, false)
                                    : std::string(default_value);
}

// Tips read from a file that was checked to be a small regular file; the toolkit's own file
// provider would open whatever the path names and block on a FIFO.
class TipsFromText final : public wxTipProvider {
  public:
    // The stored index is reduced modulo the tip count, so a stale index cannot point past the
    // list: index 12 with 5 tips starts at tip 2, and an empty list starts at 0.
    TipsFromText(std::vector<tip_line> tips, std::size_t index)
        : wxTipProvider(tips.empty() ? 0 : index % tips.size()), m_tips(std::move(tips)) {}

    // Returns the current tip and then advances m_currentTip with wraparound, so the index that
    // ShowTips stores after the dialog closes is the next tip to show.
    wxString GetTip() override {
        // Also shown when CreateTipProvider could not read the tips file, since it then passes an
        // empty list.
        if (m_tips.empty()) return _("There are no tips, sorry!");
        // The modulo keeps the read in range even if m_currentTip was changed through the base
        // class.
        const tip_line& tip = m_tips[m_currentTip % m_tips.size()];
        m_currentTip = (m_currentTip + 1) % m_tips.size();
        const wxString text = wx_from_bytes(tip.text);
        // Only lines marked as translated go through the message catalogue; the others are shown
        // as read.
        return tip.translated ? wxGetTranslation(text) : text;
    }

  private:
    std::vector<tip_line> m_tips;
};

}  // namespace

int toggle_id_of_weekday(int wx_weekday) {
    if (wx_weekday == 0) return ID_TOGGLE_SUNDAY;
    // Monday (1) is left to the final return; Wednesday (3), for example, gives 21 + 3 - 1 = 23.
    if (wx_weekday >= 2 && wx_weekday <= 6) return ID_TOGGLE_MONDAY + wx_weekday - 1;
    return ID_TOGGLE_MONDAY;
}

MyFrame::MyFrame()
    : wxFrame(nullptr, wxID_ANY, ProductTitle(), wxPoint(50, 50), wxSize(600, 400),
              wxDEFAULT_FRAME_STYLE | wxFULL_REPAINT_ON_RESIZE, "frame") {
    g_main_frame = this;
    // HideToTray, HideWindows, OnIconize and PostInit read this to avoid hiding the window where
    // no notification area could bring it back.
    m_has_tray = wxTaskBarIcon::IsAvailable();
    NestedLoops::Get();  // knows every modal dialog from now on
    CreateTipProvider();
    CreateHelpController();
    // The client's data is refreshed here, before the dialogs and pages are built, and again in
    // PostInit.
    if (g_core_client != nullptr) g_core_client->refresh_all();
    // The same first_run property decides in PostInit whether the first-run login is shown.
    m_limits_dialog = new TimeWizard(this, property("first_run", "y") == "y");
    m_settings_dialog = new SettingsWindow(this);
    m_login_dialog = new LoginDlg(this, false);
    m_log_window = new LogWindow(this, g_core_client);
    m_about_dialog = new AboutDlg(this);
    // Built after the dialogs, because the SetLoggedIn call at its end passes the chosen user on
    // to the limits dialog through SelectUser.
    CreateControls();
    // The timer is created stopped; PostInit starts it, and each tick goes to OnTimer through the
    // Bind below.
    m_timer = std::make_unique<wxTimer>(this, wxID_ANY);
    Centre(wxBOTH | wxCENTRE_ON_SCREEN);

    Bind(wxEVT_MENU, &MyFrame::OnQuit, this, ID_QUIT);
    Bind(wxEVT_MENU, &MyFrame::OnLogon, this, ID_LOGON);
    Bind(wxEVT_MENU, &MyFrame::OnLogFile, this, ID_LOG_FILE);
    Bind(wxEVT_MENU, &MyFrame::OnSettings, this, ID_SETTINGS);
    Bind(wxEVT_MENU, &MyFrame::OnLogout, this, ID_LOGOUT);
    Bind(wxEVT_MENU, &MyFrame::OnLimitation, this, ID_LIMITATION);
    Bind(wxEVT_MENU, &MyFrame::OnAddWindowsGames, this, ID_ADD_GAMES);
    Bind(wxEVT_MENU, &MyFrame::OnHelpContents, this, ID_HELP_CONTENTS);
    Bind(wxEVT_MENU, &MyFrame::OnContextHelp, this, ID_CONTEXT_HELP);
    Bind(wxEVT_MENU, &MyFrame::OnTipOfTheDay, this, ID_TIP);
    Bind(wxEVT_MENU, &MyFrame::OnAbout, this, ID_ABOUT);
    // The range ID_SUPPORT..ID_SITE also takes ID_FORUM (13); OnWebPage tells the three apart by
    // id.
    Bind(wxEVT_MENU, &MyFrame::OnWebPage, this, ID_SUPPORT, ID_SITE);
    Bind(wxEVT_BUTTON, &MyFrame::OnToday, this, ID_BTN_TODAY);
    // ID_BTN_LOGON and ID_BTN_LOGOUT name one button: SetLoggedIn switches its id, so a click
    // reaches OnLogon or OnLogout according to the state.
    Bind(wxEVT_BUTTON, &MyFrame::OnLogon, this, ID_BTN_LOGON);
    Bind(wxEVT_BUTTON, &MyFrame::OnLimitation, this, ID_BTN_LIMITATION);
    Bind(wxEVT_BUTTON, &MyFrame::OnLogFile, this, ID_BTN_LOG_FILE);
    Bind(wxEVT_BUTTON, &MyFrame::OnSettings, this, ID_BTN_SETTINGS);
    Bind(wxEVT_BUTTON, &MyFrame::OnLogout, this, ID_BTN_LOGOUT);
    // Covers ids 21 to 27, one for each toggle made in CreateWeekdayRow.
    Bind(wxEVT_TOGGLEBUTTON, &MyFrame::OnWeekdayToggle, this, ID_TOGGLE_MONDAY, ID_TOGGLE_SUNDAY);
    Bind(wxEVT_CHOICE, &MyFrame::OnUserChoice, this, ID_USER_CHOICE);
    Bind(wxEVT_CALENDAR_SEL_CHANGED, &MyFrame::OnCalendar, this);
    Bind(wxEVT_TIMER, &MyFrame::OnTimer, this);
    // A close request that can be vetoed only hides the window; one that cannot be vetoed quits.
    Bind(wxEVT_CLOSE_WINDOW, &MyFrame::OnClose, this);
    Bind(wxEVT_SYS_COLOUR_CHANGED, &MyFrame::OnSysColourChanged, this);
    Bind(wxEVT_ICONIZE, &MyFrame::OnIconize, this);
}

MyFrame::~MyFrame() {
    if (g_main_frame == this) g_main_frame = nullptr;
    // A quit that never finished must not tear down a frame that is gone.
    if (m_closing) NestedLoops::Get().CancelEnding();
    // The help controller goes with the window that made it.
    delete g_help_controller;
    g_help_controller = nullptr;
}

void MyFrame::CreateTipProvider() {
    const std::size_t index = tip_index_from(property("tips.index", "0"));
    const std::string path = property("tips.path", "") + "tips.txt";
    std::vector<tip_line> tips;
    // When the read does not succeed, tips stays empty and GetTip returns its fallback text.
    const capped_text text = read_text_file_capped(path, tips_file_max_bytes, false);
    if (text.ok()) tips = parse_tips(text.text);
    m_tips = std::make_unique<TipsFromText>(std::move(tips), index);
}

void MyFrame::CreateHelpController() {
    // The zip handler is registered at most once per process, so building a second frame adds no
    // duplicate handler.
    static bool zip_handler_added = false;
    if (!zip_handler_added) {
        wxFileSystem::AddHandler(new wxZipFSHandler);
        zip_handler_added = true;
    }
    // An existing controller is reused; the frame's destructor deletes it and clears the global.
    if (g_help_controller == nullptr) {
        g_help_controller = new HelpController(wxHF_DEFAULT_STYLE);
    }
    // The book is opened only when it is a regular file of sane size.
    const std::string base = property("help.path", "") + "pladorn";
    // The extensions are tried in this order and only the first that is a small regular file is
    // added; wxLogNull keeps AddBook's error messages out of the log.
    for (const char* extension : {".zip", ".htb", ".hhp"}) {
        if (is_small_regular_file(base + extension, max_help_bytes)) {
            wxLogNull quiet;
            g_help_controller->AddBook(wxFileName(wx_from_bytes(base + extension)));
            break;
        }
    }
}

void MyFrame::CreateControls() {
    // The menu bar must exist before SetLoggedIn below, which walks m_admin_menu.
    SetMenuBar(CreateMenuBar());
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(CreateLeftColumn(this), 1, wxEXPAND | wxALL, 3);
    row->Add(CreateRightColumn(this), 0, wxEXPAND | wxRIGHT | wxTOP | wxBOTTOM, 3);
    outer->Add(row, 1, wxEXPAND | wxALL, 3);
    // Runs before SetSizer and Fit, so the fitted window already includes the enlarged headers,
    // edit boxes and banner.
    AlignPageSizes();
    SetSizer(outer);
    outer->Fit(this);
    // Fit gives the frame its minimum content size; SetSizeHints then keeps the user from
    // shrinking it below that.
    outer->SetSizeHints(this);
    SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE));
    // Needs the calendar, the toggles and all three pages, so it comes after both columns are
    // built.
    ShowDate(m_calendar->GetDate());
    SetLoggedIn(false);
    m_tray = new TrayIcon(this);
}

wxMenuBar* MyFrame::CreateMenuBar() {
    auto* bar = new wxMenuBar;
    auto* file = new wxMenu;
    file->Append(ID_QUIT, _("&Quit\tAlt+X"));
    bar->Append(file, _("&File"));

    m_admin_menu = new wxMenu;
    m_admin_menu->Append(ID_LOGON, _("&Logon\tAlt+L"));
    m_admin_menu->AppendSeparator();
    m_admin_menu->Append(ID_SETTINGS, _("&Settings...\tAlt+S"));
    m_admin_menu->Append(ID_LIMITATION, _("L&imitation...\tAlt+W"));
    m_admin_menu->Append(ID_LOG_FILE, _("Log &file...\tAlt+F"));
    m_admin_menu->AppendSeparator();
    m_admin_menu->Append(ID_ADD_GAMES, _("&Add Windows games..."));
    m_admin_menu->AppendSeparator();
    m_admin_menu->Append(ID_LOGOUT, _("Log&out\tAlt+O"));
    bar->Append(m_admin_menu, _("&Administrator"));

    auto* help = new wxMenu;
    help->Append(ID_HELP_CONTENTS, _("&Contents..."));
    help->Append(ID_CONTEXT_HELP, _("&Context help...\tF1"));
    help->Append(ID_TIP, _("&Tip of the day...\tAlt+T"));
    help->Append(ID_ABOUT, _("&About Pladorn...\tAlt+?"));
    // The web addresses are build settings; an item without one is left out.
    const std::pair<int, const char*> pages[] = {{ID_SUPPORT, PLADORN_SUPPORT_URL},
                                                 {ID_FORUM, PLADORN_FORUM_URL},
                                                 {ID_SITE, PLADORN_SITE_URL}};
    const wxString texts[] = {_("&Support Form"), _("Online &Forum"), _("&Offical Site")};
    bool separated = false;
    for (std::size_t i = 0; i < std::size(pages); ++i) {
        // A build setting whose first character is NUL leaves its item out; the separator is added
        // once, before the first item shown, and not at all when no item is shown.
        if (pages[i].second[0] == '\0') continue;
        if (!separated) help->AppendSeparator();
        separated = true;
        // texts[i] belongs to pages[i] by position, so both arrays must keep the same order.
        help->Append(pages[i].first, texts[i]);
    }
    bar->Append(help, _("&Help"));
    return bar;
}

wxBoxSizer* MyFrame::CreateLeftColumn(wxWindow* parent) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(CreateWeekdayRow(parent), 0, wxEXPAND | wxBOTTOM, 3);
    column->Add(CreateNotebook(parent), 1, wxEXPAND);
    return column;
}

wxStaticBoxSizer* MyFrame::CreateWeekdayRow(wxWindow* parent) {
    auto* sizer = new wxStaticBoxSizer(wxHORIZONTAL, parent, wxString());
    wxWindow* box = sizer->GetStaticBox();
    // A 3-pixel gap at the left edge, since each toggle carries borders only on its right, top and
    // bottom.
    sizer->Add(0, 0, 0, wxLEFT, 3);
    const wxString labels[] = {_("Mon"), _("Tue"), _("Wed"), _("Thu"),
                               _("Fri"), _("Sat"), _("Sun")};
    const wxString names[] = {_("Monday"), _("Tuesday"),  _("Wednesday"), _("Thursday"),
                              _("Friday"), _("Saturday"), _("Sunday")};
    int widest = 0;
    int widest_text = 0;
    // Toggle i gets id ID_TOGGLE_MONDAY + i, matching the ranged Bind and the order of m_toggles.
    for (int i = 0; i < 7; ++i) {
        auto* toggle = new wxToggleButton(box, ID_TOGGLE_MONDAY + i, labels[i], wxDefaultPosition,
                                          wxDefaultSize, wxBU_EXACTFIT);
        SetBoldFont(toggle);
        toggle->SetToolTip(names[i]);
        sizer->Add(toggle, 0, wxRIGHT | wxTOP | wxBOTTOM, 3);
        m_toggles[i] = toggle;
        widest = std::max(widest, toggle->GetEffectiveMinSize().GetWidth());
        widest_text = std::max(widest_text, toggle->GetTextExtent(labels[i]).GetWidth());
    }
    // The toolkit pads a toggle far wider than its text needs; a slimmer margin leaves the row
    // room for the user choice on a small screen.
    widest = std::min(widest, widest_text + FromDIP(12));
    for (wxToggleButton* toggle : m_toggles)
        toggle->SetMinSize(wxSize(widest, toggle->GetEffectiveMinSize().GetHeight()));
    sizer->AddStretchSpacer(1);
    // The last item is the spacer just added, so this must follow AddStretchSpacer directly; it
    // keeps at least 10 pixels between the toggles and the label.
    sizer->SetItemMinSize(sizer->GetItemCount() - 1, 10, 0);
    m_user_choice_label = new BoldLabel(box, _("User for edit:"));
    sizer->Add(m_user_choice_label, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
    // Bounded: a long user name is shown shortened instead of widening the window.
    m_user_choice = new BoundedChoice(box, ID_USER_CHOICE, FromDIP(120));
    sizer->Add(m_user_choice, 0, wxALL, 3);
    // Kept so that FillUserChoice can lay the row out again and AlignPageSizes can read its
    // height.
    m_weekday_row = sizer;
    return sizer;
}

wxNotebook* MyFrame::CreateNotebook(wxWindow* parent) {
    m_notebook = new wxNotebook(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");
    m_schedule_page = new SchedulePage(m_notebook, this);
    m_notebook->AddPage(m_schedule_page, _("Active schedule"));
    m_games_page = new GamesPage(m_notebook);
    m_notebook->AddPage(m_games_page, _("Games"));
    m_history_page = new HistoryPage(m_notebook);
    m_notebook->AddPage(m_history_page, _("History"));
    return m_notebook;
}

wxBoxSizer* MyFrame::CreateRightColumn(wxWindow* parent) {
    auto* column = new wxBoxSizer(wxVERTICAL);
    // An invalid bitmap would assert in the static bitmap: the banner is then left out.
    if (g_banner_bitmap != nullptr && g_banner_bitmap->IsOk()) {
        m_banner = new wxStaticBitmap(parent, wxID_ANY, *g_banner_bitmap);
        column->Add(m_banner, 0, wxALIGN_CENTER | wxTOP, 3);
    }
    // One gap between the boxes, not two: the column must fit a small screen's height.
    column->Add(CreateAdminBox(parent), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 3);
    column->AddStretchSpacer(1);
    column->Add(CreateStatistics(parent), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 3);
    column->Add(CreateCalendarBox(parent), 0, wxEXPAND | wxALL, 3);
    return column;
}

wxStaticBoxSizer* MyFrame::CreateAdminBox(wxWindow* parent) {
    auto* sizer = new wxStaticBoxSizer(wxVERTICAL, parent, _("Administrate"));
    wxWindow* box = sizer->GetStaticBox();
    // Two columns with 3-pixel gaps: Limitation and Log file on the first row, Settings and Logon
    // on the second.
    auto* grid = new wxGridSizer(2, 3, 3);
    m_btn_limitation = new wxButton(box, ID_BTN_LIMITATION, _("Limitation"));
    m_btn_log_file = new wxButton(box, ID_BTN_LOG_FILE, _("Log file"));
    m_btn_settings = new wxButton(box, ID_BTN_SETTINGS, _("Settings"));
    m_btn_logon = new wxButton(box, ID_BTN_LOGON, _("Logon"));
    for (wxButton* b : {m_btn_limitation, m_btn_log_file, m_btn_settings, m_btn_logon})
        grid->Add(b, 0, wxEXPAND);
    sizer->Add(grid, 1, wxEXPAND | wxALL, 3);
    return sizer;
}

wxStaticBoxSizer* MyFrame::CreateCalendarBox(wxWindow* parent) {
    auto* sizer = new wxStaticBoxSizer(wxVERTICAL, parent, _("Calendar"));
    wxWindow* box = sizer->GetStaticBox();
    // The generic control honours Monday-first and the weekend colours; the date range keeps
    // every reachable date inside the date library's years.
    m_calendar = new wxGenericCalendarCtrl(
        box, wxID_ANY, client_now().GetDateOnly(), wxDefaultPosition, wxDefaultSize,
        wxCAL_MONDAY_FIRST | wxCAL_SHOW_HOLIDAYS | wxCAL_SHOW_SURROUNDING_WEEKS, "CalendarCtrl");
    m_calendar->SetDateRange(wxDateTime(1, wxDateTime::Jan, 1971),
                             wxDateTime(31, wxDateTime::Dec, 2037));
    sizer->Add(m_calendar, 0, wxALL, 3);
    // The Today button is not stored; its clicks reach OnToday through ID_BTN_TODAY.
    sizer->Add(new wxButton(box, ID_BTN_TODAY, _("Today")), 0, wxLEFT | wxRIGHT | wxBOTTOM, 3);
    return sizer;
}

wxStaticBoxSizer* MyFrame::CreateStatistics(wxWindow* parent) {
    auto* sizer = new wxStaticBoxSizer(wxVERTICAL, parent, _("Schedule statistics"));
    wxWindow* box = sizer->GetStaticBox();
    const std::vector<std::vector<wxString>> groups = {
        {_("Now play:")},
        {_("Allowed interval length:"), _("Forbidden interval length:")},
        {_("Duration limitation for day:"), _("Played current day:"), _("Remain time for today:")},
        {_("Duration limitation for week:"), _("Played current week:"),
         _("Remain time for this week:")}};
    // field counts on across groups, so the nine labels fill m_stats in order: m_stats[0] is "Now
    // play:" and m_stats[8] "Remain time for this week:".
    std::size_t field = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // The groups' own borders space the line.
        if (g > 0) sizer->Add(new wxStaticLine(box, wxID_ANY), 0, wxEXPAND | wxLEFT | wxRIGHT, 3);
        auto* grid = new wxFlexGridSizer(2, 3, 3);
        // Column 1 holds the values and takes the spare width, so the right-aligned values line up
        // at the box's right edge.
        grid->AddGrowableCol(1);
        for (const wxString& label : groups[g]) {
            grid->Add(new BoldLabel(box, label), 1, wxALIGN_CENTER_VERTICAL);
            auto* value = new wxStaticText(box, wxID_ANY, "000:00:00 (000%)", wxDefaultPosition,
                                           wxDefaultSize, wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
            // The placeholder text sets the value's size; wxST_NO_AUTORESIZE and this minimum keep
            // the size when shorter values are written later.
            value->SetMinSize(value->GetSize());
            grid->Add(value, 1, wxEXPAND);
            m_stats[field++] = value;
        }
        sizer->Add(grid, 0, wxEXPAND | wxALL, 3);
    }
    return sizer;
}

void MyFrame::AlignPageSizes() {
    // Equal headers, so the page bodies start at one height, and equal edit boxes.
    wxSize header = m_schedule_page->GetHeaderMinSize();
    // IncTo keeps the larger of each dimension: headers of 200x30, 180x40 and 220x35 all become
    // 220x40.
    header.IncTo(m_games_page->GetHeaderMinSize());
    header.IncTo(m_history_page->GetHeaderMinSize());
    m_schedule_page->SetHeaderMinSize(header);
    m_games_page->SetHeaderMinSize(header);
    m_history_page->SetHeaderMinSize(header);
    wxSize edit = m_schedule_page->GetEditBoxMinSize();
    // Only the schedule and games pages have an edit box to align; the history page is left out.
    edit.IncTo(m_games_page->GetEditBoxMinSize());
    m_schedule_page->SetEditBoxMinSize(edit);
    m_games_page->SetEditBoxMinSize(edit);
    if (m_banner != nullptr) {
        const wxSize size = m_banner->GetSize();
        const int row = m_weekday_row->GetMinSize().GetHeight();
        // The banner is made at least as tall as the weekday row; its width is kept.
        m_banner->SetMinSize(wxSize(std::max(size.GetWidth(), 0), std::max(size.GetHeight(), row)));
    }
    // Runs once, during construction, so the server receives the texts in the language the client
    // starts with.
    PushKillMessageTranslations();
}

void MyFrame::PushKillMessageTranslations() {
    if (g_core_client == nullptr) return;
    const std::pair<const char*, wxString> texts[] = {
        {"killmsg.translation.noplay", _("You never can play anywere")},
        {"killmsg.translation.header", _("Warning")},
        {"killmsg.translation.week", _("week")},
        // TRANSLATORS: %1% is a weekday name (or "week"), %2% the hour and %3$02d the minutes.
        {"killmsg.translation.base",
         _("You can't play now. Next time you can play:\n%1% starting from %2%:%3$02d")},
        // TRANSLATORS: %1% is a weekday name (or "week"), %2% the hour and %3$02d the minutes.
        {"killmsg.translation.small_base",
         _("Next time you can play: %1% starting from %2%:%3$02d")},
        {"killmsg.translation.monday", _("Monday")},
        {"killmsg.translation.tuesday", _("Tuesday")},
        {"killmsg.translation.wednesday", _("Wednesday")},
        {"killmsg.translation.thursday", _("Thursday")},
        {"killmsg.translation.friday", _("Friday")},
        {"killmsg.translation.saturday", _("Saturday")},
        {"killmsg.translation.sunday", _("Sunday")},
    };
    // Each text is stored on the server under its key as bytes; with no client nothing is stored.
    for (const auto& [key, text] : texts) g_core_client->set_property(key, bytes_from_wx(text));
}

void MyFrame::PostInit() {
    if (g_core_client != nullptr) g_core_client->refresh_all();
    // Without a notification area a hidden window could never be found again.
    if (property("user.load.minimized", "n") == "n" || !m_has_tray) Show(true);
    m_timer->Start(tick_period_ms_from_environment(), wxTIMER_CONTINUOUS);
    if (property("first_run", "y") == "y") {
        // The first-run login uses a dialog of its own, destroyed right after it returns;
        // m_login_dialog serves later logons.
        auto* first = new LoginDlg(this, true);
        const bool ok = first->Run();
        first->Destroy();
        // Quitting may begin while the login's loop runs, and it ends that loop; m_closing is
        // checked so nothing is shown on a frame being torn down.
        if (ok && !m_closing && g_core_client != nullptr) {
            m_limits_dialog->Show(true);
            SetLoggedIn(true);
        }
    }
    // The tip dialog is skipped once quitting has begun, and shown at start-up only while the
    // stored choice is "y".
    if (!m_closing && property("tips:is_show", "y") == "y") ShowTips(true);
    // Until here OnIconize ignores minimising, so nothing during start-up can send the window to
    // the tray.
    m_initialising = false;
}
