#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class change_undo;
class database_file;
class zr_core_base;

// Keeps the database file in step with the core, for the main cycle's saves and for the
// administrator's changes, whose answer waits until the change is on disk, or until it has been
// undone because it could not be saved. An image of the core is taken under g_mutex (`take`) and
// written without it, so no thread waits on the disk while it holds g_mutex. A command thread
// writes its change's image itself and waits (`keep`); the main cycle never waits for the disk:
// it hands its images to the saver's own thread (`keep_later`), which writes the newest one
// handed over. The writes are made one at a time.
//
// Every image taken gets the next number. A take finds whether what the database records
// (`encode_recorded_state`) changed since the last image taken; when it did not, it makes no
// new image and names the last one, which the file holds or will hold once its write ends. An
// image is not written when a later one is on disk already, since that one holds all it held;
// so no image overtakes a newer one on disk, whichever thread writes it.
//
// Changes and their undo. A command's take hands over its `change_undo`, and the change waits
// in a list, in the order of the takes, until an image that holds it is on disk: a written image
// settles, as kept, every waiting change whose take came at or before its own. When a write
// fails, every change still waiting is undone, the last first, under g_mutex, before any other
// image is taken or written (the writer holds the write lock throughout): each change waiting
// was made after the last change kept, so the waiting ones are the newest, and undoing them
// newest first brings each record back to what it was before the oldest of them. Each image
// holds the failure count at its take; an image taken before a failure may hold an undone
// change, so it is never written, and no "Database saved again." can bring an undone change
// back. An image taken after the undo holds none. So with two connections, A's change, then
// B's, then A's write failing: both are undone and both answered with an error, since B's image
// holds A's change; with B's write first and working, both are kept. A change answered "done"
// is on disk; a change answered with an error is in no image written and no longer in the core.
// After a failure the next take makes an image whatever changed, so the file is rewritten from
// the core as it is then.
//
// A write fails only up to the rename of the new file over the database. Once it is renamed,
// the folder holds the image, and a SIGKILL and a restart find it: when the folder's sync then
// fails, the image counts as written and its changes as kept, the failure is logged once with
// what it means ("Database folder not synced: ...; a power cut may bring back the state
// before"), and the next take makes an image whatever changed, so that the folder is synced
// again at the next save.
//
// While a change waits it may yet be undone, so the main cycle closes only what the state before
// it forbids as that state goes on with the clock (`changes_waiting`, and the note of the core's
// `note_forbidden_programs` that the change holds until it is kept or refused).
//
// Failures are logged once per change from working to failing and back ("Database not saved:
// ...", "Database saved again.").
//
//     database_saver saver(file);
//     database_saver::image image;
//     { std::lock_guard lock(g_mutex); auto undo = ...; change(*g_core, *undo);
//       image = saver.take(*g_core, std::move(undo)); }
//     if (!saver.keep(std::move(image))) report_not_saved();  // and the change is undone
class database_saver final {
  public:
    // A change waiting for its image: its undo and what became of it.
    struct change;

    // What a take asks `keep` to do.
    struct image {
        bool made = false;                // false when the image could not be made (logged)
        std::uint64_t number = 0;         // the image that holds the core as it was taken
        std::uint64_t failures = 0;       // the failures of writes before the take
        std::vector<std::uint8_t> bytes;  // empty when image `number` was taken before
        std::shared_ptr<change> waiting;  // the change taken with it, if any
    };

    // Writes to `file`; undoes changes holding `core_mutex` (g_mutex), which guards the core.
    // Starts the saver's own thread for `keep_later`.
    explicit database_saver(database_file& file);
    database_saver(database_file& file, std::mutex& core_mutex);
    // Writes the image still handed over, if any, then ends the saver's thread.
    ~database_saver();

    database_saver(const database_saver&) = delete;
    database_saver& operator=(const database_saver&) = delete;

    // The image of `core` to write, or the number of the earlier image that holds it. Call
    // under g_mutex, and hand the result to `keep` in every case: another thread may wait for it.
    // With `undo`, the change just made (and noted in `undo`) waits for that image; when no
    // image can be made it is undone at once.
    image take(zr_core_base& core, std::unique_ptr<change_undo> undo);
    image take(zr_core_base& core);

    // Without g_mutex: writes the image (unless a later one is on disk, or a failure since its
    // take forbids it), or waits until the earlier image it names is written or has failed. For
    // an image with a change: true when the change is on disk, false when it was undone. For
    // others: true when the file holds the core as it was taken.
    bool keep(image taken);

    // Without g_mutex, for an image taken without a change: hands it to the saver's thread,
    // which writes it as `keep` would, and returns at once. An image handed over and not yet
    // written is dropped for a newer one, which holds all that it held. One that names an
    // earlier image needs nothing more. A failure is logged and undoes the waiting changes as
    // in `keep`.
    void keep_later(image taken);

    // True while a change waits for its image to reach the disk: it may yet be undone. The main
    // cycle closes meanwhile only what the state before it forbids, so that nothing is closed on
    // the ground of a change that is then refused. Any thread.
    bool changes_waiting();

  private:
    class writer;

    bool write(image& taken);
    // The body of the saver's thread: writes each image handed over until the saver goes.
    void write_handed_over();
    // Undoes every waiting change after a failed write. Holds write_mutex_; takes core_mutex_.
    void undo_waiting(const std::string& reason);
    // Logs the failure when the saves worked until now. Under mutex_.
    void note_failure(const std::string& reason);

    database_file& file_;
    std::mutex& core_mutex_;
    // The number and the recorded state of the last image taken, and memory for the next
    // state. Guarded by core_mutex_: only `take` and the undo use them.
    std::uint64_t taken_ = 0;
    std::vector<std::uint8_t> taken_state_;
    std::vector<std::uint8_t> spare_state_;
    bool rewrite_ = false;  // guarded by core_mutex_: the next take makes an image

    // Held while an image is written, and through the undo after a failed write, so that writes
    // come one at a time and none comes between a failure and its undo. Taken before
    // core_mutex_, which is taken before mutex_.
    std::mutex write_mutex_;

    std::mutex mutex_;
    std::condition_variable settled_;  // signalled under mutex_ when a write or an undo ends
    std::uint64_t written_ = 0;        // guarded by mutex_: the latest image on disk
    std::uint64_t failures_ = 0;       // guarded by mutex_: failed writes so far
    bool failing_ = false;             // guarded by mutex_: the last save failed
    // Guarded by mutex_: the last image renamed into place is not known to be in the folder for
    // good (its sync failed), so the next take makes an image whatever changed.
    bool folder_unsynced_ = false;
    std::deque<std::shared_ptr<change>> waiting_;  // guarded by mutex_: in the order of takes
    std::vector<std::uint8_t> spare_image_;        // guarded by mutex_: memory for the next image
    std::optional<image> handed_over_;  // guarded by mutex_: the image for the saver's thread
    bool stopping_ = false;             // guarded by mutex_: the saver goes; its thread ends
    std::condition_variable handed_;    // signalled under mutex_ for handed_over_ and stopping_
    // The saver's thread. Last, so that it starts after every member it uses and ends first.
    std::unique_ptr<writer> writer_;
};
