// The log window over files that a hostile or broken installation could name.

#include "client/shell/log_window.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <wx/textctrl.h>

#include "client/proxy/log_reader.h"
#include "server/core/log.h"
#include "tests/client/proxy/temp_dir.h"

namespace {

class LogWindowTest : public testing::Test {
  protected:
    ~LogWindowTest() override { window->Destroy(); }
    wxString shown() const { return window->text_ctrl()->GetValue(); }

    TempDir dir;
    LogWindow* window = new LogWindow(nullptr, nullptr);
};

TEST_F(LogWindowTest, ShowsLinesWithoutCarriageReturnsAndBadBytesAsLatin1) {
    // The second line is not UTF-8 (a Windows code page): it alone falls back to Latin-1.
    const std::string path = dir.write("pladorn.log", "gr\xc3\xbc\xc3\x9f\r\ncaf\xe9\r\nlast");
    window->LoadFileAndShow(path);
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(shown(), wxString::FromUTF8("grüß\ncafé\nlast\n"));
    // Showing it again gives the same text, not the text twice.
    window->LoadFileAndShow(path);
    EXPECT_EQ(shown(), wxString::FromUTF8("grüß\ncafé\nlast\n"));
}

TEST_F(LogWindowTest, UnreadablePathsKeepThePreviousTextAndStillShow) {
    window->LoadFileAndShow((dir.path() / "missing.log").string());
    EXPECT_TRUE(window->IsShown());
    EXPECT_EQ(shown(), "");

    window->LoadFileAndShow(dir.write("pladorn.log", "entry\n"));
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, dir.path().string(), std::string()}) {
        window->Show(false);
        window->LoadFileAndShow(path);
        EXPECT_TRUE(window->IsShown()) << path;
        EXPECT_EQ(shown(), "entry\n") << path;
    }
}

TEST_F(LogWindowTest, HugeLogShowsOnlyItsEnd) {
    std::string big;
    const std::string line(99, 'x');
    for (std::size_t i = 0; big.size() <= log_window_max_bytes + 4096; ++i) {
        big += std::to_string(i) + line + "\n";
    }
    big += "the newest entry\n";
    window->LoadFileAndShow(dir.write("big.log", big));
    const wxString text = shown();
    EXPECT_TRUE(text.StartsWith("(")) << "a note says only the end is shown";
    EXPECT_TRUE(text.EndsWith("the newest entry\n"));
    EXPECT_LE(text.length(), log_window_max_bytes + 200);
    EXPECT_FALSE(text.Contains("\n0" + line + "\n"));
}

// The server moves its log aside past its size limit and goes on in a new file at the same
// path: the window, shown before, shows the new file at its next showing, which begins by
// saying where the older lines are.
TEST_F(LogWindowTest, ShowsTheNewFileOnceTheServerMovedItsLogAside) {
    const std::string path = (dir.path() / "pladorn.log").string();
    server_log log;
    log.set_size_limit(server_log::min_size_limit);
    ASSERT_TRUE(log.open_file(path));
    log.line("the first line");
    window->LoadFileAndShow(path);
    EXPECT_EQ(shown(), "the first line\n");

    const std::string filler(99, 'x');
    for (int i = 0; !fs::exists(path + ".1"); ++i) log.line("line " + std::to_string(i) + filler);
    log.line("the newest line");
    window->LoadFileAndShow(path);
    const wxString text = shown();
    EXPECT_TRUE(text.Contains("Log begun anew; the older lines are in " + path + ".1\n")) << text;
    EXPECT_TRUE(text.EndsWith("the newest line\n")) << text;
    EXPECT_FALSE(text.Contains("the first line")) << text;
    log.close();
}

TEST_F(LogWindowTest, CloseOnlyHides) {
    window->LoadFileAndShow("");
    wxCommandEvent click(wxEVT_BUTTON, wxID_CLOSE);
    window->ProcessWindowEvent(click);
    EXPECT_FALSE(window->IsShown());
    window->Show(true);
    EXPECT_TRUE(window->Close(false)) << "closing is never refused";
    EXPECT_FALSE(window->IsShown());
}

}  // namespace
