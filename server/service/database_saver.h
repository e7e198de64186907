#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class database_file;
class zr_core_base;

// Keeps the database file in step with the core, for the main cycle's saves and for the
// commands whose answer must wait until their change is on disk. An image of the core is taken
// under g_mutex (`take`) and written without it (`keep`), so no thread waits on the disk while
// it holds g_mutex. Any thread may take and keep; the writes are made one at a time.
//
// Every image taken gets the next number. A take finds whether what the database records
// (`encode_recorded_state`) changed since the last image taken; when it did not, it makes no
// new image and names the last one, which the file holds or will hold once its write ends. An
// image is not written when a later one is on disk already, since that one holds all it held.
//
// A failed write keeps the file as it was: the next take makes a new image even when nothing
// changed, so the change is written at the next save. Failures are logged once per change from
// working to failing and back ("Database not saved: ...", "Database saved again.").
//
//     database_saver saver(file);
//     database_saver::image image;
//     { std::lock_guard lock(g_mutex); change(*g_core); image = saver.take(*g_core); }
//     if (!saver.keep(std::move(image))) report_not_saved();
class database_saver final {
  public:
    // What a take asks `keep` to do.
    struct image {
        bool made = false;                // false when the image could not be made (logged)
        std::uint64_t number = 0;         // the image that holds the core as it was taken
        std::vector<std::uint8_t> bytes;  // empty when image `number` was taken before
    };

    explicit database_saver(database_file& file);

    database_saver(const database_saver&) = delete;
    database_saver& operator=(const database_saver&) = delete;

    // The image of `core` to write, or the number of the earlier image that holds it. Call
    // under g_mutex, and hand the result to `keep` in every case: another thread may wait for it.
    image take(zr_core_base& core);

    // Without g_mutex: writes the image (unless a later one is on disk), or waits until the
    // earlier image it names is written or has failed. True when the file holds the core as it
    // was taken.
    bool keep(image taken);

  private:
    // Logs the failure when the saves worked until now. Under mutex_.
    void note_failure(const std::string& reason);

    database_file& file_;
    // The number and the recorded state of the last image taken, and memory for the next
    // state. Guarded by g_mutex: only `take` uses them.
    std::uint64_t taken_ = 0;
    std::vector<std::uint8_t> taken_state_;
    std::vector<std::uint8_t> spare_state_;

    // Held while an image is written, so that writes come one at a time. Taken before mutex_.
    std::mutex write_mutex_;

    std::mutex mutex_;
    std::condition_variable settled_;        // signalled under mutex_ when a write ends
    std::uint64_t written_ = 0;              // guarded by mutex_: the latest image on disk
    std::uint64_t failed_ = 0;               // guarded by mutex_: the latest image not written
    bool failing_ = false;                   // guarded by mutex_: the last save failed
    std::vector<std::uint8_t> spare_image_;  // guarded by mutex_: memory for the next image
};
