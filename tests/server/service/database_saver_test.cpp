// The database saver on its own, on a file in a temporary folder: a take that finds nothing
// new waits for the image that holds its state, an earlier image is never written over a later
// one, a failed write is written again at the next take, changed or not, and a failed write
// undoes every change still waiting, newest first, and keeps every image taken before it off
// the disk. The images the main cycle hands over are written by the saver's own thread, the
// newest last, never over a newer one, and before the saver goes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "platform/testing/eventually.h"
#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/service/change_undo.h"
#include "server/service/database_file.h"
#include "server/service/database_saver.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SaverTest : ::testing::Test {
    void SetUp() override { g_log.capture(); }
    void TearDown() override { g_log.close(); }

    // Sets the property as a command would, its undo kept, and takes its image.
    database_saver::image change(const std::string& key, const std::string& value) {
        auto undo = std::make_unique<change_undo>(*core);
        undo->keep_property(key);
        core->set_property(key, value);
        return saver.take(*core, std::move(undo));
    }
    // Makes every write fail until the returned folder is removed.
    std::string block_writes() {
        const std::string blocker = installation.database_path() + ".new";
        fs::create_directories(blocker + "/x");
        return blocker;
    }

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

TEST_F(SaverTest, FailedWriteUndoesEveryWaitingChangeNewestFirst) {
    core->set_property("key", "0");
    ASSERT_TRUE(saver.keep(saver.take(*core)));
    const std::string blocker = block_writes();
    // A's change, then B's on the same key; B's image holds A's change too.
    database_saver::image a = change("key", "1");
    database_saver::image b = change("key", "2");
    EXPECT_FALSE(saver.keep(std::move(a)));
    EXPECT_EQ(core->get_property("key", ""), "0") << "undone out of order, or not at all";
    fs::remove_all(blocker);
    EXPECT_FALSE(saver.keep(std::move(b))) << "an image holding an undone change was written";
    EXPECT_EQ(stored("key"), "0");

    // The next take writes the core as it is, whatever the last image held.
    EXPECT_TRUE(saver.keep(saver.take(*core)));
    EXPECT_EQ(stored("key"), "0");
    EXPECT_EQ(core->get_property("key", ""), "0");
}

TEST_F(SaverTest, ImageTakenBeforeAFailureIsNeverWritten) {
    core->set_property("kept", "yes");
    ASSERT_TRUE(saver.keep(saver.take(*core)));
    const std::string blocker = block_writes();
    database_saver::image failing = change("key", "undone");
    core->set_property("cycle", "1");  // the main cycle's own change, and its image
    database_saver::image cycle = saver.take(*core);
    EXPECT_FALSE(saver.keep(std::move(failing)));
    fs::remove_all(blocker);
    EXPECT_FALSE(saver.keep(std::move(cycle)));
    EXPECT_EQ(stored("key"), "") << "\"Database saved again.\" brought an undone change back";

    EXPECT_TRUE(saver.keep(saver.take(*core)));
    EXPECT_EQ(stored("key"), "");
    EXPECT_EQ(stored("cycle"), "1") << "what the cycle did is kept";
    EXPECT_NE(g_log.captured().find("Database saved again."), std::string::npos);
}

TEST_F(SaverTest, LaterImageOnDiskKeepsTheEarlierChangeToo) {
    database_saver::image a = change("a", "1");
    database_saver::image b = change("b", "2");
    EXPECT_TRUE(saver.keep(std::move(b)));
    EXPECT_TRUE(saver.keep(std::move(a)));
    EXPECT_EQ(core->get_property("a", ""), "1");
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("b"), "2");
}

TEST_F(SaverTest, ImagesHandedOverAreWrittenNewestLastAndBeforeTheSaverGoes) {
    {
        database_saver own(file);
        core->set_property("key", "1");
        own.keep_later(own.take(*core));
        core->set_property("key", "2");
        own.keep_later(own.take(*core));
    }
    EXPECT_EQ(stored("key"), "2");
}

TEST_F(SaverTest, ImageHandedOverNeverOvertakesANewerOneOnDisk) {
    {
        database_saver own(file);
        core->set_property("key", "older");
        database_saver::image older = own.take(*core);
        core->set_property("key", "newer");
        ASSERT_TRUE(own.keep(own.take(*core)));
        own.keep_later(std::move(older));
    }
    EXPECT_EQ(stored("key"), "newer");
}

TEST_F(SaverTest, FailedWriteOfAnImageHandedOverUndoesTheWaitingChange) {
    core->set_property("key", "0");
    ASSERT_TRUE(saver.keep(saver.take(*core)));
    const std::string blocker = block_writes();
    database_saver::image change_image = change("key", "1");
    core->set_property("cycle", "1");
    saver.keep_later(saver.take(*core));
    EXPECT_TRUE(platform::eventually([&] { return !saver.changes_waiting(); }, 10s));
    {
        // The saver's thread undoes the change under g_mutex.
        std::lock_guard lock(g_mutex);
        EXPECT_EQ(core->get_property("key", ""), "0");
    }
    EXPECT_FALSE(saver.keep(std::move(change_image)));
    fs::remove_all(blocker);
}

}  // namespace
