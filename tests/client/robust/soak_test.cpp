// The real client against the real server for a while, with fast ticks, shown and hidden in the
// notification area, while a second connection keeps changing rules, programs, users and the
// history: the client's resident memory and open descriptors must not grow after the warm-up,
// and a changed day limit must show in the window within two ticks.
//
// PLADORN_SOAK_SECONDS (default 40) makes the long run (scripts/soak).

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "common/protocol.h"
#include "common/record_io.h"
#include "desktop.h"
#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

long seconds_from_env() {
    const char* text = std::getenv("PLADORN_SOAK_SECONDS");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : 40;
}

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long open_fds(pid_t pid) {
    long n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++n;
    return n;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last tick line of the trace: its number and text.
struct tick_line {
    long number = 0;
    std::string text;
};

std::vector<tick_line> ticks_of(const std::string& err) {
    static const std::regex line(R"(pladorn tick (\d+): ([^\n]*))");
    std::vector<tick_line> ticks;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        ticks.push_back({std::stol((*it)[1]), (*it)[2]});
    return ticks;
}

// The number of the last tick, 0 before the first.
long last_tick(const std::vector<tick_line>& ticks) {
    return ticks.empty() ? 0 : ticks.back().number;
}

// The Monday-first index of today, as the client's calendar starts on today.
int32_t todays_rule() {
    const auto today = boost::gregorian::day_clock::local_day();
    const int wd = today.day_of_week().as_number();  // 0 Sunday
    return fixed_rule::of_day(wd == 0 ? 6 : wd - 1);
}

// The changing connection: logged in, it rewrites the day rule, adds and removes programs,
// renames users and clears the history.
class changer {
  public:
    explicit changer(uint16_t port) : c_(port) { EXPECT_TRUE(c_.login("admin", "pw-1234")); }

    // Sets today's rule's limit of user 0 to `seconds`; true on success.
    bool set_day_limit(int32_t seconds) {
        const int32_t id = todays_rule();
        if (c_.call("get rule", id) != status::done) return false;
        rule r = read_rule(c_.stream());
        r.limits[0] = seconds;
        c_.send("set rule", id);
        write_rule(c_.stream(), r);
        return c_.status() == status::done;
    }

    void churn(int step) {
        program p;
        p.name = "game " + std::to_string(step);
        p.paths.push_back("/nonexistent/game" + std::to_string(step));
        c_.send("add prog");
        write_program(c_.stream(), p);
        if (c_.status() == status::done) {
            const int32_t id = c_.read<int32_t>();
            EXPECT_EQ(c_.call("del prog", id), status::done);
        }
        user_map users;
        users[0] = user_entry("");
        users[1000 + step % 3] = user_entry("user " + std::to_string(step));
        c_.send("set users");
        write_user_map(c_.stream(), users);
        EXPECT_EQ(c_.status(), status::done);
        EXPECT_EQ(c_.call("clear log"), status::done);
    }

  private:
    protocol_client c_;
};

TEST(Soak, MemoryAndDescriptorsStayFlatAndChangesShowWithinTwoTicks) {
    if (!desktop_tools_available()) GTEST_SKIP() << "Xvfb, xdotool or trayer missing";
    const long seconds = seconds_from_env();
    private_desktop desktop(true);
    temp_installation installation;
    installation.write_default_login("admin", "pw-1234");
    server_child server(installation);
    ASSERT_TRUE(server.wait_ready()) << server.err();
    ASSERT_TRUE(
        protocol_client(server.port())
            .set_as_administrator("admin", "pw-1234", {{"first_run", "n"}, {"tips:is_show", "n"}}));
    const std::string home = desktop.dir() + "/home";
    fs::create_directories(home);
    const std::string err_path = desktop.dir() + "/pladorn.err";
    child_program client(
        {client_program_path()},
        client_environment(desktop, home, server.port(), installation.registry_file(),
                           {{"PLADORN_TICK_MS", "50"},
                            {"PLADORN_TRACE_TICKS", "1"},
                            {"PLADORN_MESSAGES_TO_STDERR", "1"}}),
        desktop.dir() + "/pladorn");
    const one_window frame =
        desktop.wait_one_window({.pid = client.pid(), .name = "^Pladorn .*Edition"}, 30s);
    ASSERT_TRUE(frame) << frame.failure << "\n" << client.err();
    // The icon in the notification area, for a click on it: embedded, it has the tray's size.
    const one_window icon = desktop.wait_one_window(
        {.pid = client.pid(), .name = "^pladorn$", .min_width = 8, .max_width = 32}, 30s);
    ASSERT_TRUE(icon) << "the tray icon: " << icon.failure;

    changer change(server.port());
    const auto start = clock_type::now();
    const auto warm_up = start + std::chrono::seconds(std::min<long>(10, seconds / 4));
    const auto end = start + std::chrono::seconds(seconds);
    long warm_rss = -1, warm_fds = -1, max_rss = 0, checked = 0, late = 0;
    bool shown = true;
    auto next_toggle = start + 8s;
    for (int step = 0; clock_type::now() < end; ++step) {
        ASSERT_TRUE(client.running()) << client.err();
        if (clock_type::now() >= next_toggle) {
            // A click on the tray icon shows or hides the window.
            desktop.click(*icon);
            shown = !shown;
            next_toggle = clock_type::now() + 6s;
            std::this_thread::sleep_for(300ms);
        }
        change.churn(step);
        if (shown) {
            // A new day limit, then the trace must show it within two ticks of the change.
            const int32_t limit = 3600 + (step % 50) * 60;
            ASSERT_TRUE(change.set_day_limit(limit));
            // Counted once the change is done: a tick already under way may show the old value.
            const long before = last_tick(ticks_of(read_text(err_path)));
            const std::string expected = std::to_string(limit / 3600) + ":" +
                                         (limit / 60 % 60 < 10 ? "0" : "") +
                                         std::to_string(limit / 60 % 60);
            // A client that stopped ticking fails here, with what it wrote, not at the time-out
            // of the whole test.
            const auto deadline = clock_type::now() + 20s;
            std::vector<tick_line> after;
            while (last_tick(after = ticks_of(read_text(err_path))) < before + 3) {
                ASSERT_LT(clock_type::now(), deadline)
                    << "no tick after tick " << last_tick(after) << " for 20 s\n"
                    << client.err().substr(0, 4000);
                std::this_thread::sleep_for(10ms);
            }
            bool seen = false;
            for (const tick_line& t : after)
                if (t.number > before && t.number <= before + 2 &&
                    t.text.find("day limit " + expected) != std::string::npos)
                    seen = true;
            ++checked;
            if (!seen) ++late;
            EXPECT_TRUE(seen) << "limit " << expected << " not shown by tick " << before + 2 << ": "
                              << after.back().text;
        } else {
            std::this_thread::sleep_for(100ms);
        }
        if (warm_rss < 0 && clock_type::now() >= warm_up) {
            warm_rss = resident_kib(client.pid());
            warm_fds = open_fds(client.pid());
        }
        if (warm_rss >= 0) max_rss = std::max(max_rss, resident_kib(client.pid()));
    }
    const long end_rss = resident_kib(client.pid());
    const long end_fds = open_fds(client.pid());
    const std::vector<tick_line> all = ticks_of(read_text(err_path));
    const long ticks = last_tick(all);
    long hidden_ticks = 0;
    for (const tick_line& t : all) hidden_ticks += t.text.find("; hidden") != std::string::npos;
    std::printf(
        "soak: %ld s, %ld ticks, RSS %ld KiB after warm-up, %ld KiB at the end (peak %ld), "
        "descriptors %ld -> %ld, %ld changes checked, %ld late, %ld ticks hidden\n",
        seconds, ticks, warm_rss, end_rss, max_rss, warm_fds, end_fds, checked, late, hidden_ticks);
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in quarantine, so the figure means nothing there.)
    EXPECT_LT(end_rss - warm_rss, 2048);
#endif
    EXPECT_LE(end_fds, warm_fds);
    EXPECT_EQ(late, 0);
    EXPECT_GT(hidden_ticks, 0) << "the tray icon's click hid the window";
    EXPECT_GT(checked, 0);
    EXPECT_EQ(read_text(err_path).find("pladorn message ["), std::string::npos) << client.err();
}

}  // namespace
