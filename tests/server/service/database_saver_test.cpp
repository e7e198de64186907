// The database saver on its own, on a file in a temporary folder: a take that finds nothing
// new waits for the image that holds its state, an earlier image is never written over a later
// one, and a failed write is written again at the next take, changed or not.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "server/core/log.h"
#include "server/service/database_file.h"
#include "server/service/database_saver.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SaverTest : ::testing::Test {
    void SetUp() override { g_log.capture(); }
    void TearDown() override { g_log.close(); }

    std::string stored(const std::string& key) {
        return load_database_file(installation.database_path())->get_property(key, "");
    }

    temp_installation installation;
    database_file file{installation.database_path()};
    database_saver saver{file};
    std::unique_ptr<zr_core> core = make_test_core();
};

TEST_F(SaverTest, TakeWithNothingNewWaitsForTheImageThatHoldsItsState) {
    core->set_property("key", "1");
    database_saver::image first = saver.take(*core);
    database_saver::image same = saver.take(*core);
    ASSERT_FALSE(first.bytes.empty());
    EXPECT_TRUE(same.bytes.empty()) << "nothing changed: no second image";
    EXPECT_EQ(same.number, first.number);

    auto waiting = std::async(std::launch::async, [&] { return saver.keep(std::move(same)); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout)
        << "answered before the image that holds its state was written";
    EXPECT_TRUE(saver.keep(std::move(first)));
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(stored("key"), "1");
}

TEST_F(SaverTest, EarlierImageIsNotWrittenOverALaterOne) {
    core->set_property("key", "older");
    database_saver::image older = saver.take(*core);
    core->set_property("key", "newer");
    database_saver::image newer = saver.take(*core);

    EXPECT_TRUE(saver.keep(std::move(newer)));
    EXPECT_TRUE(saver.keep(std::move(older))) << "the later image holds its change";
    EXPECT_EQ(stored("key"), "newer");
}

TEST_F(SaverTest, FailedWriteIsWrittenAgainAtTheNextTake) {
    // A non-empty folder at the temporary name makes every write fail.
    const std::string blocker = installation.database_path() + ".new";
    fs::create_directories(blocker + "/x");
    core->set_property("key", "1");
    database_saver::image failing = saver.take(*core);
    database_saver::image waiting_on_it = saver.take(*core);
    EXPECT_FALSE(saver.keep(std::move(failing)));
    EXPECT_FALSE(saver.keep(std::move(waiting_on_it)));
    EXPECT_FALSE(fs::exists(installation.database_path()));

    // Nothing changed since, and still the next take makes an image, and it is written.
    database_saver::image again = saver.take(*core);
    EXPECT_FALSE(again.bytes.empty());
    EXPECT_FALSE(saver.keep(std::move(again)));
    fs::remove_all(blocker);
    again = saver.take(*core);
    EXPECT_TRUE(saver.keep(std::move(again)));
    EXPECT_EQ(stored("key"), "1");

    const std::string log = g_log.captured();
    ASSERT_NE(log.find("Database not saved: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Database not saved: "), log.rfind("Database not saved: "))
        << "logged once while it kept failing:\n"
        << log;
    EXPECT_NE(log.find("Database saved again."), std::string::npos) << log;
}

}  // namespace
