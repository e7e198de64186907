#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class zr_core_base;

// The database file: a file header (int32 version, then, for versions above 1, one string that
// is written empty and skipped when read) followed by the core block. Little-endian throughout.
inline constexpr std::int32_t database_header_version = 3;

// A database file operation failed: the file could not be opened, read, written or renamed.
// what() names the file and the system's reason.
class database_error : public std::runtime_error {
  public:
    explicit database_error(const std::string& what) : std::runtime_error(what) {}
};

// The new database file was renamed into place, so the folder holds it, but the sync of the
// folder failed: until the folder is synced, a power cut may bring back the file before.
class folder_not_synced : public database_error {
  public:
    using database_error::database_error;
};

// The whole database image of `core`: the file header and the core block. Call under g_mutex.
// The image is built in `storage`, whose contents are dropped: handing back the previous image
// reuses its memory, so a save every second allocates nothing new.
std::vector<std::uint8_t> encode_database(zr_core_base& core,
                                          std::vector<std::uint8_t> storage = {});

// Reads a database image into `core`, a freshly constructed core. Throws stream_exception (a
// decode_error for impossible values) when the image is cut short or malformed.
void decode_database(const std::vector<std::uint8_t>& image, zr_core_base& core);

// The database file on disk, at `path` (D/Data/pladorn.db). Every open refuses to follow a
// symbolic link in the last path component. Used by one thread at a time: the server process's
// start-up, then its `database_saver`.
class database_file {
  public:
    explicit database_file(std::string path);

    const std::string& path() const { return path_; }

    // The file's bytes, or nothing when the file does not exist. Throws database_error when the
    // file exists but cannot be opened or read, is not a regular file, or is larger than 1 GiB;
    // the file is left untouched then.
    std::optional<std::vector<std::uint8_t>> read() const;

    // Renames the file to "<path>.damaged-<local date and time>" (with a number appended when
    // that name is taken) so that a new database can start without losing it. Returns the new
    // path. Throws database_error when the rename fails.
    std::string move_aside(const std::string& stamp) const;

    // Throws database_error unless a new file can be created beside the database (the folder
    // exists and is writable). Leaves nothing behind.
    void check_can_create() const;

    // Replaces the file with `image` so that a crash at any moment leaves either the old or the
    // new file: writes "<path>.new" (mode 0600), syncs it, renames it over the file and syncs the
    // folder. Throws database_error when a step before the rename fails; the old file is then
    // kept. Throws folder_not_synced when only the folder's sync failed: the new file is in
    // place.
    void write(const std::vector<std::uint8_t>& image) const;

  private:
    std::string path_;
    std::string folder_;
    std::string temp_path_;
};
