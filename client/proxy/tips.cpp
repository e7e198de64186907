/*
 * Checks a file before it is read, turns a tips file's text into tip lines and reads the stored
 * tip index.
 */
#include "client/proxy/tips.h"

#include <sys/stat.h>

#include <charconv>

bool is_small_regular_file(const std::string& path, std::size_t max_bytes) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<unsigned long long>(st.st_size) <= max_bytes;
}

std::vector<tip_line> parse_tips(std::string_view file_text) {
    std::vector<tip_line> tips;
    std::size_t pos = 0;
    while (pos < file_text.size()) {
        std::size_t end = file_text.find('\n', pos);
        if (end == std::string_view::npos) end = file_text.size();
        std::string_view line = file_text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines holding only spaces and tabs are skipped; '#' counts only as the very first
        // character, so an indented '#' line is kept as a tip.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#')
            continue;
        tip_line tip;
        // Five characters is the shortest such line, _(""), which gives an empty text marked
        // translated.
        if (line.size() >= 5 && line.substr(0, 3) == "_(\"" &&
            line.substr(line.size() - 2) == "\")") {
            tip.text = std::string(line.substr(3, line.size() - 5));
            tip.translated = true;
        } else {
            tip.text = std::string(line);
        }
        tips.push_back(std::move(tip));
    }
    return tips;
}

std::size_t tip_index_from(std::string_view text) {
    std::size_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Parsing stops at the first non-digit, so "12abc" gives 12, while leading blanks, a sign or a
    // number too large for size_t give 0.
    if (ec != std::errc()) return 0;
    return value;
}
