// The shipped message helper, run through the message command as the server runs it, with fake
// dialog and session programs on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/installation.h"
#include "platform/message_box.h"
#include "temp_dir.h"

namespace platform {
namespace {

class MessageScript : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* source = std::getenv("PLADORN_SOURCE_DIR");
        const std::string root =
            source ? source
                   : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
        registry_ = dir_.write("registry",
                               "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n"
                               "\"MessageCommand\"=\"" +
                                   root + "/data/pladorn-message\"\n");
        std::filesystem::create_directory(dir_.file("bin"));
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (dir_.file("bin") + ":/usr/bin:/bin").c_str(), 1);
        ::unsetenv("DISPLAY");
        // A logind without sessions, unless a test installs another.
        tool("loginctl", "exit 0\n");
    }
    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    // Installs a fake program on PATH.
    void tool(const std::string& name, const std::string& body) {
        const std::string path = dir_.write("bin/" + name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }
    // A fake dialog that records its DISPLAY, its arguments and its stdin, NUL-separated.
    void recording_tool(const std::string& name) {
        tool(name,
             "{ printf '%s\\0' \"$DISPLAY\" \"$@\"; cat; } > '" + dir_.file("called") + "'\n");
    }
    std::string called() { return read_file(dir_.file("called")); }
    MessageBoxResult show(const std::string& caption, const std::string& text) {
        return make_message_box(installation_key, registry_)->show(caption, text);
    }

    TempDir dir_;
    std::string registry_;
    std::string saved_path_;
};

using namespace std::string_literals;

const std::string kCaption = "Warning \"$(id)\"";
const std::string kText = "--help `id` $HOME\nNext time: Tuesday 16:00";

TEST_F(MessageScript, ZenityGetsCaptionAndTextAsPlainArguments) {
    recording_tool("zenity");
    ::setenv("DISPLAY", ":7", 1);
    const MessageBoxResult result = show(kCaption, kText);
    ::unsetenv("DISPLAY");
    EXPECT_EQ(result.outcome, MessageBoxResult::dismissed) << result.error;
    EXPECT_EQ(called(),
              ":7\0--info\0--no-markup\0--title="s + kCaption + "\0--text="s + kText + "\0"s);
}

TEST_F(MessageScript, XmessageReadsTheTextFromStdin) {
    recording_tool("xmessage");
    // Only our tools on PATH, so that a zenity of the machine cannot take precedence.
    for (const char* name : {"env", "cat"}) {
        std::filesystem::create_symlink(std::string("/usr/bin/") + name, dir_.file("bin/") + name);
    }
    ::setenv("PATH", dir_.file("bin").c_str(), 1);
    ::setenv("DISPLAY", ":7", 1);
    EXPECT_EQ(show(kCaption, kText).outcome, MessageBoxResult::dismissed);
    ::unsetenv("DISPLAY");
    EXPECT_EQ(called(), ":7\0-center\0-buttons\0OK:0\0-default\0OK\0-title\0"s + kCaption +
                            "\0-file\0-\0"s + kText + "\n");
}

TEST_F(MessageScript, ActiveSessionOfLogindGivesTheDisplay) {
    recording_tool("zenity");
    tool("loginctl",
         "case $1 in\n"
         "  list-sessions) printf '3 1000 someone seat0 tty2\\n8 1001 me seat0 tty3\\n' ;;\n"
         "  show-session) if [ \"$2\" = 8 ]; then\n"
         "      printf 'Name=%s\\nActive=yes\\nType=x11\\nDisplay=:5\\n' \"$(id -un)\"\n"
         "    else printf 'Name=someone\\nActive=no\\nType=x11\\nDisplay=:4\\n'; fi ;;\n"
         "esac\n");
    EXPECT_EQ(show("c", "t").outcome, MessageBoxResult::dismissed);
    EXPECT_EQ(called().substr(0, 3), ":5\0"s);
}

TEST_F(MessageScript, WithoutASessionOrDialogItExitsAtOnce) {
    recording_tool("zenity");
    EXPECT_EQ(show("c", "t").outcome, MessageBoxResult::dismissed);  // no display
    EXPECT_FALSE(std::filesystem::exists(dir_.file("called")));

    std::filesystem::remove(dir_.file("bin/zenity"));
    ::setenv("DISPLAY", ":7", 1);
    // No dialog program on PATH (the machine's own may exist in /usr/bin; hide it).
    ::setenv("PATH", (dir_.file("bin") + ":/bin/nonexistent").c_str(), 1);
    const MessageBoxResult result = show("c", "t");
    ::unsetenv("DISPLAY");
    EXPECT_EQ(result.outcome, MessageBoxResult::dismissed) << result.error;
}

}  // namespace
}  // namespace platform
