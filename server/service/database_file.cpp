#include "server/service/database_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/encoding.h"
#include "common/fmstream.h"
#include "common/mstream.h"
#include "platform/error.h"
#include "platform/file.h"
#include "server/core/zr_core_base.h"

namespace {

// A database larger than this is not read into memory; no real database comes near it.
constexpr std::uint64_t max_database_bytes = 1ull << 30;

[[noreturn]] void fail(int err, const std::string& context) {
    throw database_error(platform::error_text(err, context));
}

void sync_folder(const std::string& folder) {
    if (const int err = platform::sync_folder(folder)) fail(err, folder);
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::vector<std::uint8_t> encode_database(zr_core_base& core, std::vector<std::uint8_t> storage) {
    storage.clear();
    memory_stream out(std::move(storage));
    write_int32(out, database_header_version);
    write_string(out, std::string());
    core.save(out);
    return out.take_bytes();
}

void decode_database(const std::vector<std::uint8_t>& image, zr_core_base& core) {
    memory_stream in(image);
    const std::int32_t version = read_int32(in);
    // Versions are compared as unsigned numbers, so a negative version has the extra field too.
    if (static_cast<std::uint32_t>(version) > 1) (void)read_string(in);
    core.load(in);
}

database_file::database_file(std::string path)
    : path_(std::move(path)), folder_(folder_of(path_)), temp_path_(path_ + ".new") {}

std::optional<std::vector<std::uint8_t>> database_file::read() const {
    // O_NONBLOCK keeps a FIFO put in the database's place from blocking the start.
    const platform::UniqueFd fd = platform::open_file(path_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, path_);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail(errno, path_);
    if (!S_ISREG(info.st_mode)) throw database_error(path_ + ": not a regular file");
    if (static_cast<std::uint64_t>(info.st_size) > max_database_bytes)
        throw database_error(path_ + ": larger than 1 GiB");

    std::vector<std::uint8_t> image;
    image.reserve(static_cast<size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = platform::read_some(fd.get(), buffer, sizeof buffer);
        if (got < 0) fail(errno, path_);
        if (got == 0) break;
        image.insert(image.end(), buffer, buffer + got);
        if (image.size() > max_database_bytes) throw database_error(path_ + ": larger than 1 GiB");
    }
    return image;
}

std::string database_file::move_aside(const std::string& stamp) const {
    const std::string base = path_ + ".damaged-" + stamp;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE: an earlier damaged file under the same name is never overwritten.
        if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            sync_folder(folder_);
            return target;
        }
        if (errno != EEXIST) fail(errno, path_ + " -> " + target);
    }
    throw database_error(path_ + ": no free name to move it aside");
}

void database_file::check_can_create() const {
    if (::unlink(temp_path_.c_str()) != 0 && errno != ENOENT) fail(errno, temp_path_);
    platform::UniqueFd fd =
        platform::open_file(temp_path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd.valid()) fail(errno, temp_path_);
    fd.close_now();
    ::unlink(temp_path_.c_str());
}

void database_file::write(const std::vector<std::uint8_t>& image) const {
    // A leftover from an interrupted save is removed first, so the exclusive create below never
    // writes through a file or link that someone else placed there.
    if (::unlink(temp_path_.c_str()) != 0 && errno != ENOENT) fail(errno, temp_path_);
    try {
        fmstream file;
        if (file.open(temp_path_,
                      open_flags::write | open_flags::create | open_flags::exclusive |
                          open_flags::no_follow,
                      0600) != 0)
            throw database_error(file.last_error());
        try {
            // The stream counts bytes in int; a large image goes in pieces that fit.
            for (size_t done = 0; done < image.size();) {
                const size_t piece = std::min<size_t>(image.size() - done, size_t{1} << 30);
                file.write(image.data() + done, static_cast<int>(piece));
                done += piece;
            }
            file.sync();
            file.close();
        } catch (const stream_exception& e) {
            throw database_error(e.what());
        }
        if (::rename(temp_path_.c_str(), path_.c_str()) != 0)
            fail(errno, temp_path_ + " -> " + path_);
    } catch (...) {
        ::unlink(temp_path_.c_str());
        throw;
    }
    if (const int err = platform::sync_folder(folder_))
        throw folder_not_synced(platform::error_text(err, folder_));
}
