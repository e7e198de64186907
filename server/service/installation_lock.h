#pragma once

#include <string>

// One server per installation: an exclusive lock on D/Data/pladorn.lock, held while this object
// lives. The lock belongs to the open file, so it ends with the process however that ends, and a
// killed server never blocks the next start. The file is created when missing and never
// removed (removing it would let two servers lock two different files).
class installation_lock {
  public:
    // Takes the lock on `path`. Throws startup_error (exit code 1), after logging it, when
    // another process holds it ("Error found: another server is running on this installation")
    // or when the file cannot be used. Takes no lock when the folder is missing, not a folder,
    // closed to this process or read-only: no database can be saved there either, and the
    // database step reports why.
    explicit installation_lock(const std::string& path);
    ~installation_lock();

    installation_lock(const installation_lock&) = delete;
    installation_lock& operator=(const installation_lock&) = delete;

  private:
    int fd_ = -1;
};
