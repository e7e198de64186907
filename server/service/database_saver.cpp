#include "server/service/database_saver.h"

#include <exception>
#include <utility>

#include "server/core/log.h"
#include "server/core/server_globals.h"
#include "server/core/thread.h"
#include "server/service/change_undo.h"
#include "server/service/database_file.h"
#include "server/service/recorded_state.h"

struct database_saver::change {
    enum class fate { waiting, kept, undone };

    std::uint64_t image = 0;            // the image that holds it
    std::unique_ptr<change_undo> undo;  // used under core_mutex_; dropped once settled
    fate state = fate::waiting;         // guarded by mutex_
};

// The saver's own thread, which writes the images that the main cycle hands over.
class database_saver::writer final : public system_spec::Thread {
  public:
    explicit writer(database_saver& saver) : saver_(saver) {}
    ~writer() override { stop_and_join(); }
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;

  protected:
    void run() override { saver_.write_handed_over(); }

  private:
    database_saver& saver_;
};

database_saver::database_saver(database_file& file) : database_saver(file, g_mutex) {}

database_saver::database_saver(database_file& file, std::mutex& core_mutex)
    : file_(file), core_mutex_(core_mutex), writer_(std::make_unique<writer>(*this)) {
    writer_->start();
}

database_saver::~database_saver() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    handed_.notify_all();
    writer_.reset();
}

database_saver::image database_saver::take(zr_core_base& core) {
    return take(core, nullptr);
}

database_saver::image database_saver::take(zr_core_base& core, std::unique_ptr<change_undo> undo) {
    image result;
    std::vector<std::uint8_t> storage;
    bool resync = false;
    {
        std::lock_guard lock(mutex_);
        result.failures = failures_;
        storage = std::move(spare_image_);
        resync = folder_unsynced_;
    }
    try {
        // Only what the database records decides whether the file is rewritten: the rules'
        // blocked state and time left follow the clock, and writing them alone would rewrite the
        // file every save while nothing happens. A folder whose sync failed is synced again by
        // the write of a new image.
        std::vector<std::uint8_t> state = encode_recorded_state(core, std::move(spare_state_));
        if (!rewrite_ && !resync && state == taken_state_) {
            spare_state_ = std::move(state);
            std::lock_guard lock(mutex_);
            spare_image_ = std::move(storage);
            result.number = taken_;
        } else {
            result.bytes = encode_database(core, std::move(storage));
            spare_state_ = std::move(taken_state_);
            taken_state_ = std::move(state);
            rewrite_ = false;
            result.number = ++taken_;
        }
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            note_failure(e.what());
        }
        // No image holds the change, so it cannot be kept: it goes now, under the caller's hold
        // of g_mutex, and nothing taken before it is affected.
        if (undo) undo->undo();
        return result;
    }
    result.made = true;
    if (!undo) return result;

    undo->applied();
    auto waiting = std::make_shared<change>();
    waiting->image = result.number;
    waiting->undo = std::move(undo);
    {
        std::lock_guard lock(mutex_);
        if (written_ >= waiting->image) {
            // The change left what the database records as it was, and that is on disk.
            waiting->state = change::fate::kept;
            waiting->undo.reset();
        } else {
            waiting_.push_back(waiting);
        }
    }
    result.waiting = std::move(waiting);
    return result;
}

bool database_saver::keep(image taken) {
    if (!taken.made) return false;
    bool result = true;
    if (!taken.bytes.empty()) {
        result = write(taken);
    } else if (!taken.waiting) {
        // Written by the thread that took that image, now or in a moment.
        std::unique_lock lock(mutex_);
        settled_.wait(lock,
                      [&] { return written_ >= taken.number || failures_ != taken.failures; });
        result = failures_ == taken.failures;
    }
    if (!taken.waiting) return result;
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] { return taken.waiting->state != change::fate::waiting; });
    return taken.waiting->state == change::fate::kept;
}

bool database_saver::write(image& taken) {
    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        // A write failed since the take: the image may hold a change that is undone now.
        const bool forbidden = failures_ != taken.failures;
        // A later image, which holds all that this one held, is on disk already.
        const bool done = written_ >= taken.number;
        if (forbidden || done) {
            spare_image_ = std::move(taken.bytes);
            return !forbidden;
        }
    }
    std::string error;
    std::string folder_error;
    try {
        file_.write(taken.bytes);
    } catch (const folder_not_synced& e) {
        // The new file is in place: a SIGKILL and a restart find it, so the image is written.
        folder_error = e.what();
    } catch (const std::exception& e) {
        error = e.what();
        // Whatever the failure, it is settled: other threads may wait for this image.
        if (error.empty()) error = "unknown error";
    }
    if (!error.empty()) {
        undo_waiting(error);
        std::lock_guard lock(mutex_);
        spare_image_ = std::move(taken.bytes);
        return false;
    }

    std::lock_guard lock(mutex_);
    written_ = taken.number;
    while (!waiting_.empty() && waiting_.front()->image <= written_) {
        waiting_.front()->state = change::fate::kept;
        waiting_.front()->undo.reset();
        waiting_.pop_front();
    }
    if (!folder_error.empty()) {
        if (!folder_unsynced_)
            g_log.line("Database folder not synced: " + folder_error +
                       "; a power cut may bring back the state before");
        folder_unsynced_ = true;
    } else {
        if (failing_ || folder_unsynced_) g_log.line("Database saved again.");
        folder_unsynced_ = false;
    }
    failing_ = false;
    spare_image_ = std::move(taken.bytes);
    settled_.notify_all();
    return true;
}

void database_saver::keep_later(image taken) {
    // An image that names an earlier one is written by whoever took that one.
    if (!taken.made || taken.bytes.empty()) return;
    std::lock_guard lock(mutex_);
    if (handed_over_) {
        // Taken later, the new image holds all that the one still waiting held.
        spare_image_ = std::move(handed_over_->bytes);
    }
    handed_over_ = std::move(taken);
    handed_.notify_one();
}

void database_saver::write_handed_over() {
    std::unique_lock lock(mutex_);
    for (;;) {
        handed_.wait(lock, [this] { return handed_over_.has_value() || stopping_; });
        // What was handed over before the saver goes is still written.
        if (!handed_over_) return;
        image next = std::move(*handed_over_);
        handed_over_.reset();
        lock.unlock();
        write(next);
        lock.lock();
    }
}

void database_saver::undo_waiting(const std::string& reason) {
    // The write lock is still held, so no image is written before the undo is done, and g_mutex
    // keeps every other thread off the core while it is.
    std::lock_guard core_lock(core_mutex_);
    std::deque<std::shared_ptr<change>> undone;
    {
        std::lock_guard lock(mutex_);
        note_failure(reason);
        ++failures_;
        undone.swap(waiting_);
    }
    for (auto it = undone.rbegin(); it != undone.rend(); ++it) {
        try {
            (*it)->undo->undo();
        } catch (const std::exception& e) {
            // Out of memory while putting records back: the rest is still undone and every
            // waiting command still answered.
            g_log.line(std::string("Change not undone: ") + e.what());
        }
    }
    rewrite_ = true;
    std::lock_guard lock(mutex_);
    for (const auto& c : undone) {
        c->state = change::fate::undone;
        c->undo.reset();
    }
    settled_.notify_all();
}

bool database_saver::changes_waiting() {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

void database_saver::note_failure(const std::string& reason) {
    if (!failing_) g_log.line("Database not saved: " + reason);
    failing_ = true;
}
