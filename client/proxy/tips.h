#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The tips of the day and the files the client opens at paths that the server publishes. Such a
// path is untrusted: only a regular file is read, without blocking on a FIFO or a device, and
// only up to a size cap (the text files through read_text_file_capped, client/proxy/log_reader.h).

/// True when the path names a regular file of at most `max_bytes` (links followed).
bool is_small_regular_file(const std::string& path, std::size_t max_bytes);

/// The tips of a tips file: one per line, CR stripped, blank lines and lines starting with '#'
/// left out; a line written as _("text") gives "text" with `translated` set, for the caller to
/// look up in the catalog.
struct tip_line {
    std::string text;
    bool translated = false;
};
std::vector<tip_line> parse_tips(std::string_view file_text);

/// The stored tip index: the leading decimal digits of the text (0 when there are none, or when
/// the number does not fit).
std::size_t tip_index_from(std::string_view text);
