#pragma once

#include <cstddef>
#include <string>

// Reading the text files whose paths the server publishes (its log, the tips file). The paths
// come from the server's database, so the reader trusts nothing about them: only a regular file
// is read (a FIFO, a device or a directory is refused without blocking), and never more than a
// cap, so that a huge file cannot fill the memory or freeze the window that shows it.

/// The log window's cap: the last 2 MiB (some 20 000 lines) of a larger log are shown. The text
/// control lays out every line it holds, so a larger window into the log would make the window
/// slow to appear for little use.
inline constexpr std::size_t log_window_max_bytes = std::size_t{2} << 20;

/// The tips file's cap: far more than any tips file needs, small enough to hold in memory.
inline constexpr std::size_t tips_file_max_bytes = std::size_t{1} << 20;

/// What `read_text_file_capped` read.
struct capped_text {
    /// The text with every CRLF turned into LF and NUL bytes dropped; each line, the last one
    /// included, ends with "\n". The bytes are as in the file otherwise (not checked as UTF-8:
    /// the window shows them through the client's conversion with its Latin-1 fallback).
    std::string text;
    /// Empty when the file was read; else a plain sentence naming the file and the reason.
    std::string error;
    /// True when the file was larger than the cap and only a part of it is in `text`.
    bool truncated = false;

    bool ok() const { return error.empty(); }
};

/// Reads the text file at `path`, at most `max_bytes` of it. A larger file gives its last
/// `max_bytes` when `tail` is set (from the first line that starts inside them, so no line is
/// shown cut), else its first `max_bytes` up to the last complete line. The file is opened
/// without following it into a blocking open (a FIFO with no writer, a terminal) and refused
/// unless it is a regular file. A read error in the middle keeps what was read before it.
capped_text read_text_file_capped(const std::string& path, std::size_t max_bytes, bool tail);

/// The text with CRLF pairs turned into LF and NUL bytes dropped, and a final "\n" added to a
/// last line without one. Exposed for the tests of the line handling.
std::string normalize_text_lines(std::string bytes);
