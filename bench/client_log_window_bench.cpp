// The log window on a 10 MB, 100 000-line log: the safe read with its conversion for display,
// and the whole showing (read, conversion, one change of the text control, the events up to the
// painted window). Needs a display (run under xvfb-run).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/textctrl.h>

#include "client/proxy/log_reader.h"
#include "client/shell/log_window.h"

namespace {

namespace fs = std::filesystem;

// A log of `lines` lines of about 100 bytes each, in the server's line format, with CRLF ends
// as a log copied from Windows would have.
class log_file {
  public:
    explicit log_file(int lines) {
        std::string pattern = (fs::temp_directory_path() / "pladorn-bench-log-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        std::ofstream out(path_, std::ios::binary);
        for (int i = 0; i < lines; ++i) {
            out << "2026-12-14 19:" << (i / 60) % 60 << ":" << i % 60 << " [pass " << i
                << "] user \"child\" runs \"game.exe\", "
                << "time used today 1:23:45 of 2:00:00\r\n";
        }
        bytes_ = static_cast<std::size_t>(out.tellp());
    }
    ~log_file() { fs::remove(path_); }
    const std::string& path() const { return path_; }
    std::size_t bytes() const { return bytes_; }

  private:
    std::string path_;
    std::size_t bytes_ = 0;
};

const log_file& ten_megabytes() {
    static const log_file file(100000);
    return file;
}

void BM_LogReadAndConvert(benchmark::State& state) {
    const log_file& file = ten_megabytes();
    for (auto _ : state) {
        const capped_text text = read_text_file_capped(file.path(), log_window_max_bytes, true);
        benchmark::DoNotOptimize(text_for_display(text.text));
    }
    state.counters["file_MB"] = static_cast<double>(file.bytes()) / 1e6;
}
BENCHMARK(BM_LogReadAndConvert)->Unit(benchmark::kMillisecond);

// Timed: from the command to the window painted with the log's end. The text control then goes
// on laying out the lines above in idle slices while the window answers; that time is the
// counter layout_done_ms.
void BM_LogWindowShow(benchmark::State& state) {
    const log_file& file = ten_megabytes();
    auto* window = new LogWindow(nullptr, nullptr);
    window->Show();
    wxTheApp->Yield(true);
    double layout_ms = 0;
    long shown_chars = 0;
    for (auto _ : state) {
        window->LoadFileAndShow(file.path());
        window->Update();
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        wxTheApp->Yield(true);
        layout_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        shown_chars = window->text_ctrl()->GetLastPosition();
        // The next iteration starts from an empty control, like a first showing.
        window->text_ctrl()->ChangeValue(wxString());
        wxTheApp->Yield(true);
        state.ResumeTiming();
    }
    state.counters["shown_MB"] = static_cast<double>(shown_chars) / 1e6;
    state.counters["layout_done_ms"] = layout_ms / static_cast<double>(state.iterations());
    window->Destroy();
    wxTheApp->Yield(true);
}
BENCHMARK(BM_LogWindowShow)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "client_log_window_bench: no display (run it under xvfb-run)\n");
        return 1;
    }
    wxLog::SetActiveTarget(new wxLogStderr);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
