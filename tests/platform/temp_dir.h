// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pladorn-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the pattern
        // becomes the path; on failure it throws before path_ is set.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing, even when the directory is
        // already gone.
        std::filesystem::remove_all(path_, ignored);
    }
    // Copies are refused so that only one object removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Only joins names and creates nothing: file("missing/helper") names a path whose folder does
    // not exist.
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `contents` to `name` and returns its full path.
    std::string write(const std::string& name, const std::string& contents) const {
        const std::string full = file(name);
        std::ofstream out(full, std::ios::binary);
        out << contents;
        return full;
    }

  private:
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
