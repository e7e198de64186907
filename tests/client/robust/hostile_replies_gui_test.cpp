// The main window and the editor pages against a server that answers with hostile but
// well-framed replies, seed after seed: start-up, timer ticks shown and hidden, and the pages'
// loads. Nothing may assert, throw, crash or grow without bound, and every statistic shown must
// be readable (no negative times, shares within 0..100 %). Seeds with broken framing must end
// the way a lost server does: one message, then the window goes.
//
// PLADORN_HOSTILE_SEEDS (default 4) and PLADORN_HOSTILE_TICKS (default 400) make a longer run
// (scripts/fuzz client N); PLADORN_HOSTILE_FIRST_SEED picks the first seed to replay one.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include "client/editors/games_page.h"
#include "client/editors/history_page.h"
#include "client/editors/schedule_page.h"
#include "client/editors/time_wizard.h"
#include "client/proxy/core_client.h"
#include "client/shell/lost_connection.h"
#include "client/shell/my_frame.h"
#include "client/ui/imager.h"
#include "client/ui/text_conv.h"
#include "common/smstream.h"
#include "hostile_server.h"
#include "platform/socket.h"
#include "tests/client/scripted_prompter.h"

namespace {

long env_long(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 ? value : fallback;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

void Pump() {
    for (int i = 0; i < 3; ++i) {
        wxTheApp->ProcessPendingEvents();
        wxTheApp->Yield(true);
    }
}

// A statistic a person can read: no minus sign in a time, every share 0..100 %.
std::string unreadable(const std::string& text) {
    if (text.find('-') != std::string::npos) return "a negative value: " + text;
    static const std::regex share(R"(\((\d+)%\))");
    for (std::sregex_iterator it(text.begin(), text.end(), share), end; it != end; ++it)
        if (std::stol((*it)[1]) > 100) return "a share beyond 100 %: " + text;
    return {};
}

// The pages as the main window holds them, on a frame of their own.
struct Pages {
    explicit Pages(wxWindow* main_frame)
        : holder(new wxFrame(nullptr, wxID_ANY, "pages")),
          schedule(new SchedulePage(holder, main_frame)),
          games(new GamesPage(holder)),
          history(new HistoryPage(holder)),
          limits(new TimeWizard(holder, false)) {}
    ~Pages() { holder->Destroy(); }
    wxFrame* holder;
    SchedulePage* schedule;
    GamesPage* games;
    HistoryPage* history;
    TimeWizard* limits;
};

struct seed_result {
    long ticks = 0;
    long requests = 0;
    bool lost = false;
    long growth_kib = 0;  // resident memory added from the warm-up tick to the last tick
};

seed_result RunSeed(uint32_t seed, long ticks) {
    seed_result result;
    const bool break_framing = seed % 2 == 1;
    ScriptedPrompter prompter;
    ForgetLostConnectionForTests();
    hostile_server server(seed, break_framing);
    smstream stream(platform::loopback_address(server.port()));
    stream.open();
    EXPECT_TRUE(stream.is_connected());
    stream.set_wait_timeout(10000);
    std::optional<CoreClient> client;
    client.emplace(stream);
    g_core_client = &*client;
    // The image list the windows need, freed with the test's other objects.
    std::unique_ptr<Imager> imager;
    if (g_imager == nullptr) {
        imager = std::make_unique<Imager>();
        g_imager = imager.get();
    }

    std::mt19937 rng(seed ^ 0x5eedu);
    auto* frame = new MyFrame;
    const long warm_up = 100;
    long warm_kib = 0;
    {
        Pages pages(frame);
        for (long t = 0; t < ticks && g_main_frame != nullptr; ++t) {
            if (t % 50 == 0) frame->Show(rng() % 3 != 0);
            if (t % 5 == 0) {
                const wxDateTime date(static_cast<wxDateTime::wxDateTime_t>(1 + rng() % 28),
                                      static_cast<wxDateTime::Month>(rng() % 12),
                                      static_cast<int>(1971 + rng() % 67));
                pages.schedule->SetDate(date);
                pages.games->SetDate(date);
                pages.history->SetDate(date);
                pages.schedule->SetUser(static_cast<int32_t>(rng() % 5) - 1);
                pages.schedule->SetEditable(rng() % 2);
                pages.games->SetEditable(rng() % 2);
            }
            if (t % 11 == 0) pages.games->RefreshGames();
            if (t % 13 == 0) pages.history->RefreshHistory();
            if (t % 3 == 0) pages.history->Poll();
            if (t % 17 == 0) {
                pages.limits->FillUsers();
                pages.limits->SelectUser(static_cast<int32_t>(rng() % 4));
                frame->RefreshUsers();
            }
            frame->UpdateStatistics();
            if (g_main_frame == nullptr) break;  // the loss was reported and the window quit
            for (int i = 1; i < 9; ++i) {
                const std::string shown = bytes_from_wx(frame->GetStatisticsValue(i)->GetLabel());
                const std::string fault = unreadable(shown);
                EXPECT_EQ(fault, "") << "seed " << seed << " tick " << t << " field " << i;
                if (!fault.empty()) return result;
            }
            // The tooltip is the server's own next-time text while blocked; the remaining time
            // otherwise, which is ours to keep readable.
            const std::string tooltip = bytes_from_wx(frame->GetTrayTooltip());
            if (tooltip.rfind("Remain time", 0) == 0) {
                EXPECT_EQ(unreadable(tooltip), "") << "seed " << seed << " tick " << t;
            }
            if (t % 20 == 0) Pump();
            result.ticks = t + 1;
            if (t == warm_up) warm_kib = resident_kib();
            if (t > warm_up) result.growth_kib = resident_kib() - warm_kib;
        }
        result.lost = g_core_client->connection_lost();
        if (g_main_frame != nullptr) frame->DoQuit();
        Pump();
    }
    Pump();
    EXPECT_EQ(g_main_frame, nullptr);
    result.requests = server.requests();
    if (imager) g_imager = nullptr;
    g_core_client = nullptr;
    client.reset();
    stream.close();
    EXPECT_EQ(server.problems(), "") << "seed " << seed;
    // A connection ends only when the framing broke, and then exactly one message says so.
    if (!break_framing) {
        EXPECT_FALSE(result.lost) << "seed " << seed;
    }
    size_t lost_messages = 0;
    for (const auto& asked : prompter.asked)
        if (asked.text.find("connection to the Pladorn server was lost") != std::string::npos)
            ++lost_messages;
    EXPECT_EQ(lost_messages, result.lost ? 1u : 0u) << "seed " << seed;
    return result;
}

TEST(HostileReplies, EverySeedStaysReadableAndEndsInOrder) {
    const long seeds = env_long("PLADORN_HOSTILE_SEEDS", 4);
    const long ticks = env_long("PLADORN_HOSTILE_TICKS", 400);
    const long first = env_long("PLADORN_HOSTILE_FIRST_SEED", 1);
    long total_ticks = 0, total_requests = 0, lost = 0, worst_growth_kib = 0;
    for (long s = first; s < first + seeds && !HasFailure(); ++s) {
        const seed_result r = RunSeed(static_cast<uint32_t>(s), ticks);
        total_ticks += r.ticks;
        total_requests += r.requests;
        lost += r.lost;
        worst_growth_kib = std::max(worst_growth_kib, r.growth_kib);
        // Replies of up to a few megabytes come and go; what stays must not pile up tick by tick.
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps freed memory resident
        EXPECT_LT(r.growth_kib, 32 * 1024) << "seed " << s;
#endif
    }
    std::printf(
        "hostile replies: %ld seeds, %ld ticks, %ld requests, %ld lost, worst RSS growth "
        "after warm-up %ld KiB\n",
        seeds, total_ticks, total_requests, lost, worst_growth_kib);
}

}  // namespace
