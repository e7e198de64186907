// The durability of an answer, proven by the order of the system calls: a SIGKILL leaves the page
// cache, so a change that survives a kill may still be lost by a power cut. With a library
// preloaded into the server program that records fsync, rename and send as they happen, the
// administrator's change must be answered only after the new file was synced, renamed over the
// database and the folder synced; a change made without the login is answered at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "protocol_client.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

// The lines the library recorded from `offset` on, up to and including the first send.
std::vector<std::string> until_first_send(const std::string& log, size_t offset) {
    std::vector<std::string> lines;
    std::istringstream in(log.substr(offset));
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
        if (line.rfind("send ", 0) == 0) break;
    }
    return lines;
}

// The position of the first line from `from` on that equals `wanted`, or -1.
int find_line(const std::vector<std::string>& lines, const std::string& wanted, int from) {
    for (int i = from; i >= 0 && i < static_cast<int>(lines.size()); ++i)
        if (lines[i] == wanted) return i;
    return -1;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

TEST(SyncOrder, AdministratorsChangeIsSyncedBeforeItsAnswerAndAGuestsIsNotWaitedFor) {
    temp_installation installation;
    installation.write_default_login("admin", "secret");
    const std::string record = installation.dir() + "/../sync.log";
    server_child server(installation, free_port(),
                        preloading(PLADORN_SYNC_FAULTS, {{"SYNC_FAULTS_TRACE", record}}));
    ASSERT_TRUE(server.wait_ready()) << server.err();
    protocol_client admin(server.port());
    ASSERT_TRUE(admin.login("admin", "secret"));
    protocol_client guest(server.port());

    const std::string data = fs::canonical(installation.dir() + "/Data").string();
    const std::string db = data + "/pladorn.db";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        size_t offset = temp_installation::read_file(record).size();
        ASSERT_EQ(admin.call("set property", std::string("test.key"), std::to_string(round)), 0);
        std::vector<std::string> lines =
            until_first_send(temp_installation::read_file(record), offset);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "send 4") << joined(lines);
        const int file_synced = find_line(lines, "fsync " + db + ".new", 0);
        const int renamed = find_line(lines, "rename " + db + ".new " + db, file_synced + 1);
        const int folder_synced = find_line(lines, "fsync " + data, renamed + 1);
        EXPECT_GE(file_synced, 0) << joined(lines);
        EXPECT_GT(renamed, file_synced) << joined(lines);
        EXPECT_GT(folder_synced, renamed) << "the answer left before the folder was synced\n"
                                          << joined(lines);

        offset = temp_installation::read_file(record).size();
        ASSERT_EQ(guest.call("set property", std::string("guest.key"), std::to_string(round)), 0);
        lines = until_first_send(temp_installation::read_file(record), offset);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "send 4") << joined(lines);
        EXPECT_EQ(find_line(lines, "rename " + db + ".new " + db, 0), -1)
            << "a change without the login waited for a save of its own\n"
            << joined(lines);
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
