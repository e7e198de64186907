// What a program file's checksum costs: the whole file read and checksummed in 64 KiB blocks,
// as the checksum reader's thread does for a copy of a big game (200 MB) and, ahead of the other
// files, for a small one (up to 64 KiB; 1 MiB for comparison). From the page
// cache, and for the big file from the disk as well (its cached pages dropped before each read)
// and through the checksum reader, next to zlib's crc32 over a block in memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/crc32.h"
#include "platform/file.h"
#include "server/core/checksum_reader.h"

namespace {

// A temporary file of `bytes` bytes that differ from block to block; removed at destruction.
class temp_file {
  public:
    explicit temp_file(std::uint64_t bytes)
        : path_((std::filesystem::temp_directory_path() /
                 ("pladorn-checksum-bench-" + std::to_string(::getpid()) + "-" +
                  std::to_string(bytes)))
                    .string()) {
        const platform::UniqueFd fd =
            platform::open_file(path_, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::uint8_t> block(1 << 20);
        std::uint32_t x = 12345;
        for (std::uint64_t left = bytes; left > 0;) {
            for (std::uint8_t& b : block)
                b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
            const std::size_t n =
                left < block.size() ? static_cast<std::size_t>(left) : block.size();
            if (platform::write_all(fd.get(), block.data(), n) != 0) break;
            left -= n;
        }
        platform::sync_file(fd.get());  // clean pages, so that they can be dropped
    }
    ~temp_file() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void checksum_file(benchmark::State& state, bool from_disk) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0));
    const temp_file file(bytes);
    const platform::UniqueFd fd = platform::open_regular_file(file.path());
    std::vector<std::uint8_t> block(file_crc32_block_bytes);
    for (auto _ : state) {
        if (from_disk) {
            state.PauseTiming();
            ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
            state.ResumeTiming();
        }
        file_crc32_progress progress(bytes);
        while (progress.advance(fd.get(), block) == file_crc32_progress::state::reading) {
        }
        if (!progress.checksum()) state.SkipWithError("the file could not be read");
        benchmark::DoNotOptimize(progress.checksum());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FileChecksum(benchmark::State& state) {
    checksum_file(state, false);
}
BENCHMARK(BM_FileChecksum)
    ->ArgName("bytes")
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(200'000'000)
    ->UseRealTime();

void BM_FileChecksumFromDisk(benchmark::State& state) {
    checksum_file(state, true);
}
BENCHMARK(BM_FileChecksumFromDisk)
    ->ArgName("bytes")
    ->Arg(200'000'000)
    ->UseRealTime()
    ->Iterations(5);

// The same file through the checksum reader, as the main cycle will use it: handed in, then
// polled every 100 us until its result is there. The reader's thread takes it in turns of 1 MiB.
void BM_ChecksumReader(benchmark::State& state) {
    const auto bytes = static_cast<std::uint64_t>(state.range(0));
    const temp_file file(bytes);
    checksum_reader reader;
    for (auto _ : state) {
        const checksum_reader::ticket t =
            reader.start(platform::open_regular_file(file.path()), bytes);
        std::optional<checksum_reader::result> r;
        while (!(r = reader.take(t))) std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!r->checksum) state.SkipWithError("the file could not be read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ChecksumReader)->ArgName("bytes")->Arg(200'000'000)->UseRealTime();

// The reference: zlib's crc32 over one 64 KiB block in memory.
void BM_Crc32Block(benchmark::State& state) {
    std::vector<std::uint8_t> block(file_crc32_block_bytes, 0x5A);
    std::uint32_t value = file_crc32_seed;
    for (auto _ : state) {
        value = crc32_buffer(value, block.data(), block.size());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}
BENCHMARK(BM_Crc32Block);

}  // namespace

BENCHMARK_MAIN();
