// A scratch directory for one client test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

// Makes a fresh, uniquely named directory under the system's temporary folder with mkdtemp, which
// fills in the XXXXXX and throws when that fails. The destructor removes it recursively and
// ignores errors. write puts a file below it in binary mode, creating any parent folders first,
// and returns the file's full path.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "pladorn-client-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string write(const std::string& name, const std::string& contents) const {
        const fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << contents;
        return p.string();
    }

  private:
    fs::path path_;
};
