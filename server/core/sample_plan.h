#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Where a file of a given size is sampled before it is read whole: a few small blocks, one in
// each sixteenth of the file, at offsets drawn from a seed. The server draws the seed once and
// keeps it with its database, which only root can read, beside the digests of its games' blocks
// (a digest means something only with the offsets it was read at), and never shows it; its reads
// of the blocks leave no trace in the page cache (sample_digest::read). A file that agrees with a
// game's file at every sampled block may be a copy of it and is read whole; any other file of the
// game's size (a hole, another program padded to the size, the game's first and last bytes around a
// hole) differs at some block, which its owner cannot know beforehand, and costs the few small
// reads of its blocks. A file small enough has no blocks: it is read whole, which costs little more
// than the blocks would.
class sample_plan {
  public:
    struct range {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    static constexpr std::size_t blocks = 16;
    static constexpr std::uint64_t block_bytes = 4096;
    // Files of up to this size have no blocks.
    static constexpr std::uint64_t whole_file_bytes = 256u << 10;

    // A plan of the offsets that `seed` gives.
    explicit sample_plan(std::uint64_t seed) : seed_(seed) {}
    // A plan from a seed of the system's random source.
    static sample_plan drawn();
    // The seed, for the database that keeps the plan.
    std::uint64_t seed() const { return seed_; }

    // The sampled ranges of a file of `size` bytes: ascending, apart from each other and within
    // the file; none for a file of up to whole_file_bytes.
    std::vector<range> ranges(std::uint64_t size) const;

  private:
    std::uint64_t seed_;
};

// The digest of the sampled blocks of one file: their bytes checksummed in the order of their
// offsets, whichever read passes them, so that a whole read and a read of the blocks alone give
// one value for the same bytes. Used by one thread at a time.
class sample_digest {
  public:
    sample_digest() = default;
    sample_digest(const sample_plan& plan, std::uint64_t size) : ranges_(plan.ranges(size)) {}

    // Takes `bytes`, which the file holds at `offset`; the bytes of a read from the first byte
    // on, given in the order they come.
    void feed(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Reads the sampled blocks alone through `block` (at least block_bytes long), leaving the
    // page cache of the file as it was (platform::read_without_trace). False when a read fails
    // or the file ends before one of its blocks does.
    bool read(int fd, std::span<std::uint8_t> block);

    // The digest of the bytes taken so far: the file's once every block was taken.
    std::uint32_t value() const { return value_; }
    // The bytes that reading the blocks alone costs.
    std::uint64_t sampled_bytes() const;

  private:
    std::vector<sample_plan::range> ranges_;
    std::size_t next_ = 0;  // the first range not taken whole yet
    std::uint32_t value_ = 0;
};
