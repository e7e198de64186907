#pragma once

#include <string>
#include <string_view>

#include <wx/string.h>

// All conversions between the bytes that cross the wire, UTF-8 and toolkit strings.
//
// Texts travel between the programs as plain byte strings. The client treats them as UTF-8 at
// the toolkit's boundary; bytes that are not valid UTF-8 (an older database written in a
// Windows code page, a hostile peer) are shown through Latin-1, so every byte is visible as some
// character and a text is never shown as empty because it failed to decode.

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// Bytes as UTF-8 for display: unchanged when they are valid UTF-8, else each byte read as the
// Latin-1 character of that value.
std::string display_utf8(std::string_view bytes);

// Bytes from the wire as a toolkit string (through `display_utf8`).
wxString wx_from_bytes(std::string_view bytes);

// A toolkit string as the UTF-8 bytes that go on the wire.
std::string bytes_from_wx(const wxString& text);
