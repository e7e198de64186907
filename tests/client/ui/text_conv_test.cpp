/*
 * Checks the text helpers the client UI uses between raw bytes and toolkit strings. is_utf8 must
 * accept well-formed UTF-8, including embedded NUL, and refuse malformed forms. display_utf8 and
 * wx_from_bytes must show non-UTF-8 bytes as Latin-1 rather than producing an empty result.
 * bytes_from_wx must hand back, byte for byte, what wx_from_bytes was given for each tested text.
 */
#include "client/ui/text_conv.h"

#include <gtest/gtest.h>

namespace {

TEST(TextConv, Utf8Validation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"\xC3\xA9t\xC3\xA9", true},     // été
        {"\xF0\x9F\x8E\xAE", true},      // U+1F3AE
        {std::string("a\0b", 3), true},  // NUL is a character like any other
        {"\xE9t\xE9", false},            // Latin-1 été
        {"\xC3", false},                 // cut short
        {"\xC0\xAF", false},             // overlong "/"
        {"\xE0\x80\xAF", false},         // overlong "/"
        {"\xED\xA0\x80", false},         // surrogate
        {"\xF4\x90\x80\x80", false},     // above U+10FFFF
        {"\x80", false},                 // stray continuation byte
        {"\xFF", false},
    };
    // Streaming the bytes after a failed check names the failing case. Overlong encodings,
    // surrogates and code points above U+10FFFF must all read as invalid, even though their byte
    // patterns look like UTF-8.
    for (const Case& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(TextConv, InvalidBytesShowThroughLatin1NeverEmpty) {
    EXPECT_EQ(display_utf8("\xE9t\xE9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(display_utf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // Each byte above 0x7F in this non-UTF-8 input becomes the two-byte UTF-8 form of the same
    // Latin-1 code point: 0xA9 turns into C2 A9 and 0xFF into C3 BF.
    const wxString shown = wx_from_bytes("Solitaire \xA9 \xFF");
    EXPECT_FALSE(shown.empty());
    EXPECT_EQ(shown, wxString::FromUTF8("Solitaire \xC2\xA9 \xC3\xBF"));
}

TEST(TextConv, RoundTripKeepsUtf8AndEmbeddedNul) {
    const std::string texts[] = {"", "Minesweeper", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0",
                                 "\xE2\x82\xAC \xF0\x9F\x8E\xAE \xC2\xA9",  // 3, 4 and 2 bytes
                                 std::string("a\0b", 3)};
    // The three-byte string holds a NUL, so a conversion that stopped at the first zero byte would
    // return just "a" and fail here.
    for (const std::string& t : texts) EXPECT_EQ(bytes_from_wx(wx_from_bytes(t)), t);
}

}  // namespace
