/*
 * Tests the registry text parser and the file-backed query calls built on it. Registry::parse
 * turns text into keys and typed values, and find and has_key look them up by case-insensitive
 * path and name. reg_open_key loads a file for one root and subkey, and reg_query_value copies
 * data out using Win32-style sizes and statuses. reg_read_string and reg_read_string_value sit on
 * top of those calls, and they read the file that Registry::default_path picks unless a path is
 * passed in. Parse errors are RegistryError exceptions that carry the source name and line number.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>

#include "temp_dir.h"

namespace platform {
namespace {

constexpr char kPladorn[] = "HKEY_LOCAL_MACHINE\\Software\\Pladorn";

// Builds the bytes a string value is stored as; by default a terminating NUL is added, so "ab"
// becomes {'a','b',0}.
std::vector<std::uint8_t> bytes(std::string_view text, bool nul = true) {
    std::vector<std::uint8_t> out(text.begin(), text.end());
    if (nul) out.push_back(0);
    return out;
}

struct ValueCase {
    const char* line;
    RegType type;
    std::vector<std::uint8_t> data;
};

TEST(RegistryParse, ValueForms) {
    // Each line is placed under a single key header and must parse to this type and byte payload.
    // Dword data is four little-endian bytes, so dword:12345678 is stored as 78 56 34 12. Fewer
    // than eight hex digits are allowed, so dword:0 is four zero bytes. Backslash and quote
    // escapes inside quotes are decoded, and semicolons, equals signs and brackets inside a string
    // are kept as text.
    const ValueCase cases[] = {
        {R"("v"="/opt/pladorn")", RegType::sz, bytes("/opt/pladorn")},
        {R"("v"="")", RegType::sz, bytes("")},
        {R"("v"="C:\\Games\\x.exe")", RegType::sz, bytes("C:\\Games\\x.exe")},
        {R"("v"="say \"hi\"")", RegType::sz, bytes("say \"hi\"")},
        {R"("v"="a;b=c [d]")", RegType::sz, bytes("a;b=c [d]")},
        {R"("v"=str(2):"%HOME%\\x")", RegType::expand_sz, bytes("%HOME%\\x")},
        {R"("v"=dword:0000000a)", RegType::dword, {0x0a, 0, 0, 0}},
        {R"("v"=dword:12345678)", RegType::dword, {0x78, 0x56, 0x34, 0x12}},
        {R"("v"=dword:FFFFFFFF)", RegType::dword, {0xff, 0xff, 0xff, 0xff}},
        {R"("v"=dword:0)", RegType::dword, {0, 0, 0, 0}},
        {"  \"v\" = \"spaced\"  ", RegType::sz, bytes("spaced")},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.line);
        // The same value name "v" is used every time, so a wrong type or payload cannot be hidden
        // by a lookup that misses.
        const Registry reg = Registry::parse(std::string("[") + kPladorn + "]\n" + c.line, "t");
        const RegValue* value = reg.find(kPladorn, "v");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
    }
}

TEST(RegistryParse, FileLayoutAndCaseInsensitiveNames) {
    // The export header line, blank lines, "; " comment lines and CRLF endings are all accepted,
    // and "@" names the default value. The last header repeats the first key in other letter case,
    // and its values are added to the same key.
    const Registry reg = Registry::parse(
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the installation\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Pladorn]\r\n"
        "@=\"/opt/pladorn\"\r\n"
        "\"MessageCommand\"=\"/opt/pladorn/bin/pladorn-message\"\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion]\n"
        "\"ProgramFilesDir\"=\"/nonexistent/Program Files\"\n"
        "[hkey_local_machine\\software\\pladorn]\n"
        "\"Later\"=dword:1\n",
        "t");
    // An empty value name looks up the "@" default value.
    const RegValue* def = reg.find("hkey_local_machine\\software\\PLADORN", "");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->data, bytes("/opt/pladorn"));
    EXPECT_NE(reg.find(kPladorn, "messagecommand"), nullptr);
    EXPECT_NE(reg.find(kPladorn, "Later"), nullptr) << "a key named twice keeps both sets";
    EXPECT_EQ(reg.find(kPladorn, "Missing"), nullptr);
    // Keys that are only implied as ancestors of a named key still count as present. Here Software
    // is implied by both Pladorn and the Microsoft path.
    EXPECT_TRUE(reg.has_key("HKEY_LOCAL_MACHINE\\Software"));  // parent of a named key
    EXPECT_TRUE(reg.has_key("HKEY_LOCAL_MACHINE"));
    EXPECT_FALSE(reg.has_key("HKEY_LOCAL_MACHINE\\Soft"));  // a prefix is not a parent
    EXPECT_FALSE(reg.has_key("HKEY_LOCAL_MACHINE\\Software\\Pladorn\\Sub"));
    EXPECT_FALSE(reg.has_key("HKEY_NOWHERE\\Software"));
}

struct ErrorCase {
    std::string text;
    int line;
};

TEST(RegistryParse, MalformedTextNamesTheLine) {
    using namespace std::string_literals;
    const ErrorCase cases[] = {
        {"\"v\"=\"x\"\n", 1},                                // value before any key
        {"[HKEY_LOCAL_MACHINE\\A\n", 1},                     // no closing ]
        {"[Software\\Pladorn]\n", 1},                        // no root
        {"[HKEY_LOCAL_MACHINE\\\\A]\n", 1},                  // empty key part
        {"[HKEY_LOCAL_MACHINE\\A\\]\n", 1},                  // trailing backslash
        {"[-HKEY_LOCAL_MACHINE\\A]\n", 1},                   // deletion
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\n", 2},         // unterminated string
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\\nb\"\n", 2},   // unknown escape
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\" junk\n", 2},  // text after the string
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n", 2},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:\n", 2},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:12g4\n", 2},
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,02\n", 2},             // unsupported type
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=-\n", 2},                     // deletion
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"\n", 2},                       // no =
        {"[HKEY_LOCAL_MACHINE\\A]\nv=\"x\"\n", 2},                     // unquoted name
        {"[HKEY_LOCAL_MACHINE\\A]\n\"\"=\"x\"\n", 2},                  // empty name
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"1\"\n\n\"V\"=\"2\"\n", 4},  // duplicate
        {"[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"a\0b\"\n"s, 2},             // NUL byte
    };
    for (const ErrorCase& c : cases) {
        const std::string& text = c.text;
        SCOPED_TRACE(text);
        try {
            Registry::parse(text, "reg.txt");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.line(), c.line);
            // The message must begin with "name:line: ", with the name taken from the second
            // argument of parse.
            EXPECT_EQ(std::string(e.what()).rfind("reg.txt:" + std::to_string(c.line) + ": ", 0),
                      0u)
                << e.what();
        }
    }
}

class RegistryFile : public ::testing::Test {
  protected:
    std::string write(const std::string& text) { return dir_.write("registry", text); }
    TempDir dir_;
};

TEST_F(RegistryFile, QueryReportsTypeSizeAndMoreData) {
    const std::string file = write(
        "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"/opt/pladorn\"\n\"N\"=dword:00000102\n");
    const RegOpenResult open = reg_open_key(RegRoot::local_machine, "Software\\Pladorn", file);
    ASSERT_EQ(open.status, RegStatus::success) << open.message;
    ASSERT_TRUE(open.key);

    // The buffer is 13 bytes: twelve characters plus the NUL. The 0xEE fill shows which bytes the
    // call overwrote.
    std::vector<std::uint8_t> exact(13, 0xEE);  // "/opt/pladorn" + NUL
    RegQueryResult q = reg_query_value(*open.key, "", exact);
    EXPECT_EQ(q.status, RegStatus::success);
    EXPECT_EQ(q.type, RegType::sz);
    EXPECT_EQ(q.size, 13u);
    EXPECT_EQ(exact, bytes("/opt/pladorn"));

    // One byte short gives more_data, still reports the full size of 13, and writes nothing.
    std::vector<std::uint8_t> small(12, 0xEE);
    q = reg_query_value(*open.key, "", small);
    EXPECT_EQ(q.status, RegStatus::more_data);
    EXPECT_EQ(q.type, RegType::sz);
    EXPECT_EQ(q.size, 13u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(12, 0xEE)) << "buffer must stay untouched";

    // An empty span asks only for type and size. The lowercase "n" still matches "N".
    q = reg_query_value(*open.key, "n", std::span<std::uint8_t>());
    EXPECT_EQ(q.status, RegStatus::success);
    EXPECT_EQ(q.type, RegType::dword);
    EXPECT_EQ(q.size, 4u);

    EXPECT_EQ(reg_query_value(*open.key, "absent", exact).status, RegStatus::file_not_found);
}

TEST_F(RegistryFile, OpenFailuresHaveDistinctStatuses) {
    const std::string good = write("[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=\"/d\"\n");
    // A missing subkey and the wrong root (current_user against an HKEY_LOCAL_MACHINE file) both
    // give file_not_found, with no key handle.
    RegOpenResult r = reg_open_key(RegRoot::local_machine, "Software\\Other", good);
    EXPECT_EQ(r.status, RegStatus::file_not_found);
    EXPECT_FALSE(r.key);
    r = reg_open_key(RegRoot::current_user, "Software\\Pladorn", good);
    EXPECT_EQ(r.status, RegStatus::file_not_found);

    r = reg_open_key(RegRoot::local_machine, "Software\\Pladorn", dir_.file("missing"));
    EXPECT_EQ(r.status, RegStatus::file_not_found);
    EXPECT_NE(r.message.find("missing"), std::string::npos) << r.message;

    const std::string bad = dir_.write("bad", "[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=x\n");
    r = reg_open_key(RegRoot::local_machine, "Software\\Pladorn", bad);
    EXPECT_EQ(r.status, RegStatus::invalid_data);
    EXPECT_NE(r.message.find(bad + ":2:"), std::string::npos) << r.message;

    r = reg_open_key(RegRoot::local_machine, "Software\\Pladorn", dir_.path());  // a directory
    EXPECT_EQ(r.status, RegStatus::access_denied);

    // The test runs only for a non-root user, because root can open a mode-0 file anyway.
    if (::geteuid() != 0) {  // root reads anything
        ::chmod(good.c_str(), 0);
        r = reg_open_key(RegRoot::local_machine, "Software\\Pladorn", good);
        EXPECT_EQ(r.status, RegStatus::access_denied);
    }
}

TEST_F(RegistryFile, OversizedFileIsRefused) {
    // The comment line alone is 1 << 20 (1048576) bytes, so the file is larger than 1 MiB. Both
    // the status API and Registry::load refuse it.
    const std::string file = write("[HKEY_LOCAL_MACHINE\\A]\n;" + std::string(1 << 20, 'x') + "\n");
    EXPECT_EQ(reg_open_key(RegRoot::local_machine, "A", file).status, RegStatus::invalid_data);
    EXPECT_THROW(Registry::load(file), RegistryError);
}

TEST_F(RegistryFile, DefaultPathAndStringHelper) {
    const std::string file =
        write("[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n@=str(2):\"%D%\"\n\"N\"=dword:1\n");
    ::setenv("PLADORN_REGISTRY", file.c_str(), 1);
    EXPECT_EQ(Registry::default_path(), file);
    // The value is type str(2), and its text comes back as stored, with %D% not expanded. A dword
    // value or a missing value gives nullopt instead of text.
    EXPECT_EQ(reg_read_string(RegRoot::local_machine, "Software\\Pladorn", ""), "%D%");
    EXPECT_EQ(reg_read_string(RegRoot::local_machine, "Software\\Pladorn", "N"), std::nullopt);
    EXPECT_EQ(reg_read_string(RegRoot::local_machine, "Software\\Pladorn", "X"), std::nullopt);
    ::setenv("PLADORN_REGISTRY", "", 1);
    EXPECT_EQ(Registry::default_path(), "/etc/pladorn/registry");
    ::unsetenv("PLADORN_REGISTRY");
    EXPECT_EQ(Registry::default_path(), "/etc/pladorn/registry");
}

TEST_F(RegistryFile, StringReadSaysWhyThereIsNoText) {
    const std::string file = write("[HKEY_LOCAL_MACHINE\\Software\\Pladorn]\n\"Fits\"=\"" +
                                   std::string(3, 'a') + "\"\n\"N\"=dword:1\n");
    struct Case {
        const char* subkey;
        const char* name;
        std::size_t max_bytes;
        RegStringRead::Outcome outcome;
        const char* text;
    };
    // max_bytes counts the terminating NUL, so "aaa" needs 4. The dword N is 4 bytes, so a limit
    // of 3 reports too_long before its type is checked. With a limit of 4 the type is checked and
    // gives not_string.
    const Case cases[] = {
        {"Software\\Pladorn", "Fits", 4, RegStringRead::found, "aaa"},  // the NUL counts
        {"Software\\Pladorn", "Fits", 3, RegStringRead::too_long, ""},
        {"Software\\Pladorn", "N", 3, RegStringRead::too_long, ""},  // size before type
        {"Software\\Pladorn", "N", 4, RegStringRead::not_string, ""},
        {"Software\\Pladorn", "Missing", 4, RegStringRead::no_value, ""},
        {"Software\\Other", "Fits", 4, RegStringRead::no_key, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subkey) + " " + c.name + " " + std::to_string(c.max_bytes));
        const RegStringRead read =
            reg_read_string_value(RegRoot::local_machine, c.subkey, c.name, file, c.max_bytes);
        EXPECT_EQ(read.outcome, c.outcome);
        EXPECT_EQ(read.text, c.text);
        // Only no_key comes with a message; every other outcome leaves the message empty.
        EXPECT_EQ(read.message.empty(), c.outcome != RegStringRead::no_key);
    }
    // The stored type is reported even when the value is not a string. This call uses the default
    // byte limit.
    EXPECT_EQ(reg_read_string_value(RegRoot::local_machine, "Software\\Pladorn", "N", file).type,
              RegType::dword);
}

}  // namespace
}  // namespace platform
