// The database file: header bytes, the extra field of older headers, atomic replacement, and
// files that must not be followed, read or overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/mstream.h"
#include "server/service/database_file.h"
#include "server_fixture.h"

namespace {

namespace fs = std::filesystem;

// Little-endian four bytes, low byte first: 3 gives {3,0,0,0}, and -7 goes through uint32
// 0xFFFFFFF9 to {0xF9,0xFF,0xFF,0xFF}.
std::vector<std::uint8_t> le32(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

// The bytes the core writes through its zr_core_base save, which every image must end with after
// its header.
std::vector<std::uint8_t> core_block_of(zr_core& core) {
    memory_stream out;
    static_cast<zr_core_base&>(core).save(out);
    return out.bytes();
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A fresh image is the version 3, then an extra field of length 0, then the core block.
TEST(DatabaseImage, StartsWithVersionThreeAndAnEmptyExtraField) {
    auto core = make_test_core();
    const std::vector<std::uint8_t> image = encode_database(*core);
    EXPECT_EQ(image, concat({le32(3), le32(0), core_block_of(*core)}));
}

TEST(DatabaseImage, BuiltInThePreviousImageGivesTheSameBytes) {
    // The server hands the memory of its last image back for the next one; nothing of the old
    // image may survive in the new one, whether it was longer or shorter.
    auto core = make_test_core();
    const std::vector<std::uint8_t> fresh = encode_database(*core);
    // Twice the needed size, filled with 0xEE: any byte left unwritten, or a size left untrimmed,
    // makes the result differ from the fresh image.
    std::vector<std::uint8_t> longer(fresh.size() * 2, 0xEE);
    EXPECT_EQ(encode_database(*core, std::move(longer)), fresh);
    std::vector<std::uint8_t> shorter(3, 0xEE);
    EXPECT_EQ(encode_database(*core, std::move(shorter)), fresh);
}

// Each image must still reach the core block, as the marker property shows. Versions 0 and 1 put
// it right after the version. Versions 2 and 3 first hold a length-prefixed extra field. -1 read
// unsigned is 0xFFFFFFFF, so it too carries the field.
TEST(DatabaseImage, ExtraFieldDependsOnTheHeaderVersionComparedUnsigned) {
    auto source = make_test_core();
    source->set_property("marker", "found");
    const std::vector<std::uint8_t> block = core_block_of(*source);
    // The length 5, then five bytes of text.
    const std::vector<std::uint8_t> extra = concat({le32(5), {'h', 'e', 'l', 'l', 'o'}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> image;
    };
    const Case cases[] = {
        {"version 0: block at offset 4", concat({le32(0), block})},
        {"version 1: block at offset 4", concat({le32(1), block})},
        {"version 2 with text", concat({le32(2), extra, block})},
        {"version 3 with text", concat({le32(3), extra, block})},
        {"negative version has the field", concat({le32(-1), le32(0), block})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto core = make_test_core();
        decode_database(c.image, *core);
        EXPECT_EQ(core->get_property("marker", ""), "found");
    }
}

TEST(DatabaseImage, ShortOrMalformedImagesThrowStreamExceptions) {
    auto source = make_test_core();
    const std::vector<std::uint8_t> good = encode_database(*source);
    // No bytes; two bytes, short of the version; a good image one byte short; an extra length of
    // -7; and an extra length of 0x7FFFFFF0, far past the end.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {3, 0},
        std::vector<std::uint8_t>(good.begin(), good.end() - 1),
        concat({le32(3), le32(-7)}),
        concat({le32(3), le32(0x7FFFFFF0)}),
    };
    for (const auto& image : bad) {
        auto core = make_test_core();
        EXPECT_THROW(decode_database(image, *core), stream_exception) << image.size();
    }
}

// Members start in declaration order: path needs installation, and file needs path, so this order
// must stay.
class DatabaseFileTest : public ::testing::Test {
  protected:
    temp_installation installation;
    std::string path = installation.database_path();
    database_file file{path};
};

TEST_F(DatabaseFileTest, MissingFileReadsAsNothing) {
    EXPECT_EQ(file.read(), std::nullopt);
}

TEST_F(DatabaseFileTest, WriteReplacesWholeFileWithOwnerOnlyModeAndNoLeftovers) {
    // A 1000-byte file first: reading back exactly three bytes later shows nothing of the longer
    // content remained.
    file.write(std::vector<std::uint8_t>(1000, 7));
    const std::vector<std::uint8_t> shorter = {1, 2, 3};
    // A leftover of an interrupted save is replaced, not written through.
    { std::ofstream(path + ".new") << "leftover"; }
    file.write(shorter);
    EXPECT_EQ(file.read(), shorter);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Only the database is left in the folder, so the leftover .new was used up by the rename and
    // not kept.
    EXPECT_EQ(temp_installation::list(installation.dir() + "/Data"),
              std::vector<std::string>{"pladorn.db"});
}

TEST_F(DatabaseFileTest, WriteNeverFollowsALinkAtTheTemporaryName) {
    const std::string victim = installation.dir() + "/victim";
    { std::ofstream(victim) << "keep"; }
    // A link at the temporary name that points at a file outside the database: the write must
    // replace the link, and the victim keeps "keep".
    fs::create_symlink(victim, path + ".new");
    file.write({9, 9});
    EXPECT_EQ(temp_installation::read_file(victim), "keep");
    EXPECT_EQ(file.read(), (std::vector<std::uint8_t>{9, 9}));
}

TEST_F(DatabaseFileTest, FailedWriteKeepsTheOldFile) {
    file.write({1, 1, 1});
    // A folder in place of the temporary file makes the exclusive create fail.
    fs::create_directory(path + ".new");
    fs::create_directory(path + ".new/x");
    // The three-byte file from before must read back unchanged after the failed write.
    EXPECT_THROW(file.write({2, 2}), database_error);
    EXPECT_EQ(file.read(), (std::vector<std::uint8_t>{1, 1, 1}));

    // Its parent folder does not exist, so both the write and check_can_create must throw
    // database_error.
    database_file nowhere(installation.dir() + "/missing/pladorn.db");
    EXPECT_THROW(nowhere.write({1}), database_error);
    EXPECT_THROW(nowhere.check_can_create(), database_error);
}

TEST_F(DatabaseFileTest, EntriesThatAreNotPlainFilesAreRefusedWithoutBlocking) {
    const std::string target = installation.dir() + "/real";
    { std::ofstream(target) << "x"; }
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const std::string& target);
    };
    const Case cases[] = {
        {"link", [](const std::string& p, const std::string& t) { fs::create_symlink(t, p); }},
        {"folder", [](const std::string& p, const std::string&) { fs::create_directory(p); }},
        {"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the entry the previous case made, whether a link, a folder or a fifo.
        fs::remove_all(path);
        c.make(path, target);
        // A plain open of a fifo for reading waits for a writer, so this read must throw without
        // opening it that way.
        EXPECT_THROW(file.read(), database_error);
    }
}

TEST_F(DatabaseFileTest, MoveAsideNeverOverwritesAnEarlierDamagedFile) {
    file.write({1});
    // move_aside returns the name it moved the file to.
    EXPECT_EQ(file.move_aside("20240103T100000"), path + ".damaged-20240103T100000");
    file.write({2});
    // The same stamp again gets a "-1" suffix, and the earlier damaged file keeps its byte 1.
    EXPECT_EQ(file.move_aside("20240103T100000"), path + ".damaged-20240103T100000-1");
    EXPECT_EQ(temp_installation::read_file(path + ".damaged-20240103T100000"), "\x01");
    EXPECT_EQ(temp_installation::read_file(path + ".damaged-20240103T100000-1"), "\x02");
    EXPECT_FALSE(fs::exists(path));
    // After the moves no file is left at the path, so a further move_aside throws.
    EXPECT_THROW(file.move_aside("again"), database_error);
}

}  // namespace
