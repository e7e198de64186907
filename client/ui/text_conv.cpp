/*
 * Validates and converts the bytes that cross between the wire and toolkit strings. is_utf8
 * decides whether bytes are strict UTF-8. display_utf8 and wx_from_bytes fall back to reading each
 * byte as Latin-1 when they are not, and bytes_from_wx encodes back as UTF-8.
 */
#include "client/ui/text_conv.h"

#include <cstdint>

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        // The lead byte's high bits give the sequence length and its payload bits. min is the
        // smallest code point that needs that length, so an overlong C0 80 decodes to 0, which is
        // below 0x80 and is rejected.
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // The cap also rejects the 4-byte leads F5 to F7, whose values all exceed U+10FFFF.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::string display_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) return std::string(bytes);
    std::string out;
    // Each byte at or above 0x80 becomes two, so twice the size is the most the output can need.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            out.push_back(c);
        } else {
            // Latin-1 byte b is code point b in two UTF-8 bytes: 0xE9 gives C3 A9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

wxString wx_from_bytes(std::string_view bytes) {
    // Where wchar_t is narrower than 4 bytes, the toolkit decodes the UTF-8 itself.
    if constexpr (sizeof(wchar_t) != 4) {
        const std::string utf8 = display_utf8(bytes);
        return wxString::FromUTF8(utf8.data(), utf8.size());
    } else {
        // Decoded here rather than by the toolkit's generic converter, which is an order of
        // magnitude slower on the megabytes of a log file. wchar_t holds a code point whole.
        wxString text;
        std::size_t out = 0;
        {
            // Written in place: no intermediate copy of a text of megabytes.
            wxStringBufferLength buffer(text, bytes.size());
            // bytes.size() wide characters suffice, because both paths write at most one wchar_t
            // per input byte.
            wchar_t* wide = buffer;
            if (!is_utf8(bytes)) {
                // For invalid input, each byte is taken as its Latin-1 code point, as display_utf8
                // does.
                for (const char c : bytes) wide[out++] = static_cast<std::uint8_t>(c);
            } else {
                const std::size_t n = bytes.size();
                for (std::size_t i = 0; i < n;) {
                    const auto b0 = static_cast<std::uint8_t>(bytes[i]);
                    if (b0 < 0x80) {
                        wide[out++] = b0;
                        ++i;
                        continue;
                    }
                    // Well-formed by is_utf8: the lead byte gives the length, no checks needed.
                    const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
                    // 0x7F >> len keeps the lead byte's payload bits: len 2 gives 0x1F, 3 gives
                    // 0x0F, 4 gives 0x07.
                    std::uint32_t cp = b0 & (0x7F >> len);
                    for (std::size_t k = 1; k < len; ++k) {
                        cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
                    }
                    wide[out++] = static_cast<wchar_t>(cp);
                    i += len;
                }
            }
            // Trims the string to the characters written, which are fewer than the bytes when
            // multi-byte sequences were decoded.
            buffer.SetLength(out);
        }
        return text;
    }
}

std::string bytes_from_wx(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}
