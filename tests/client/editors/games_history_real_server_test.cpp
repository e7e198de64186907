// The games and history models against the real server program: a real program added as a
// game, run until the server ends it as not allowed, and found in the history.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/date_time/gregorian/gregorian.hpp>

#include "client/editors/games_model.h"
#include "client/editors/history_model.h"
#include "client/proxy/add_game.h"
#include "client/proxy/core_client.h"
#include "server_session.h"
#include "tests/test_game.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

boost::gregorian::date local_today() {
    const time_t now = ::time(nullptr);
    struct tm fields {};
    ::localtime_r(&now, &fields);
    return boost::gregorian::date(static_cast<unsigned short>(fields.tm_year + 1900),
                                  static_cast<unsigned short>(fields.tm_mon + 1),
                                  static_cast<unsigned short>(fields.tm_mday));
}

// A copy of sleep whose size and checksum are its own: the server (when run as root) would
// otherwise treat every sleep on the machine as a copy of the game.
std::string make_game(const std::string& path) {
    return test_game::write_test_game(path, "pladorn-history-test");
}

TEST(GamesAndHistoryOnTheRealServer, AGameEndedByTheServerIsInTheHistory) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ServerSession session(ServerSession::route::direct);
    const running_server& server = session.server;
    CoreClient& client = *session.core;
    ASSERT_TRUE(session.log_in());
    // The flag of a new database reads "y" once.
    EXPECT_TRUE(take_history_update(client));
    EXPECT_FALSE(take_history_update(client));

    fs::create_directories(server.installation().dir() + "/games");
    const std::string path = make_game(server.installation().dir() + "/games/patience");
    ASSERT_EQ(check_chosen_file(path), chosen_file_check::ok);
    ASSERT_EQ(add_game_by_path(client, path, game_base_name(path), game_dirs{}).result,
              add_game_result::added);
    EXPECT_EQ(add_game_by_path(client, path, "again", game_dirs{}).result,
              add_game_result::already_added);
    games_list list;
    list.fill(client.get_all_progs());
    ASSERT_EQ(list.rows().size(), 1u);
    EXPECT_EQ(list.rows()[0].name, "patience");
    EXPECT_EQ(list.rows()[0].path, path);

    // Its own rule allows no time at all, so the server ends it as soon as it sees it.
    const program* game = client.find_prog(list.rows()[0].id);
    ASSERT_NE(game, nullptr);
    ASSERT_TRUE(client.get_rule(game->rule_id, true));
    rule never = *client.find_rule(game->rule_id);
    never.intervals.clear();
    ASSERT_TRUE(client.set_rule(game->rule_id, never));

    const boost::gregorian::date day = local_today();
    pid_t pid = -1;
    std::string program_path = path;
    char* argv[] = {program_path.data(), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(ended) << server.installation().read_log();
    EXPECT_TRUE(WIFSIGNALED(status));

    // The poll sees the new run, and the history lists it for the day it started.
    ASSERT_TRUE(eventually([&] { return take_history_update(client); }));
    history_view view;
    view.set_date(day);
    view.set_period_and_sort(period_week, sort_game);
    view.refresh(client, "Unknown");
    ASSERT_EQ(view.rows().size(), 1u) << server.installation().read_log();
    EXPECT_EQ(view.rows()[0].game, "patience");
    EXPECT_EQ(view.rows()[0].user, "Unknown");
    EXPECT_LT(view.summary(), boost::posix_time::seconds(30));
    EXPECT_FALSE(client.connection_lost());
    client.logout();
}

}  // namespace
