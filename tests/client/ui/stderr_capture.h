// What the process writes on its standard error while a test runs a piece of the client: the
// toolkit and the native toolkit under it report their complaints there and nowhere else.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>

// Sends file descriptor 2 to a file of its own from construction until Stop (or destruction),
// then puts the old one back. A sanitizer that stops the program during a capture writes its
// report into the capture, where nobody reads it: the test then ends without a word after its
// RUN line (read the report under a debugger, stopped in the sanitizer's Die).
class StderrCapture {
  public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        if (file_ != nullptr) {
            saved_ = ::dup(2);
            ok_ = saved_ >= 0 && ::dup2(::fileno(file_), 2) == 2;
        }
    }
    ~StderrCapture() {
        Stop();
        if (file_ != nullptr) std::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // False when standard error could not be redirected: an empty capture then proves nothing.
    bool ok() const { return ok_; }

    // Ends the capture (once) and returns everything written during it.
    std::string Stop() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            std::rewind(file_);
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
        }
        return text_;
    }

  private:
    std::FILE* file_;
    int saved_ = -1;
    bool ok_ = false;
    std::string text_;
};

// The lines of a program's standard error in which the toolkit or the native toolkit under it
// complains: criticals, warnings, failed assertions and the toolkit's debug messages.
inline std::string ToolkitComplaints(const std::string& err) {
    static const char* const words[] = {"CRITICAL", "WARNING",   "Warning",
                                        "GLib-",    "assertion", "Debug:"};
    std::istringstream lines(err);
    std::string line, found;
    while (std::getline(lines, line)) {
        const auto in_line = [&line](const char* word) {
            return line.find(word) != std::string::npos;
        };
        if (std::any_of(std::begin(words), std::end(words), in_line)) found += line + "\n";
    }
    return found;
}
