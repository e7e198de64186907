#include "server/service/database_saver.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "server/core/log.h"
#include "server/service/database_file.h"
#include "server/service/recorded_state.h"

database_saver::database_saver(database_file& file) : file_(file) {}

database_saver::image database_saver::take(zr_core_base& core) {
    image result;
    bool must_write = false;
    std::vector<std::uint8_t> storage;
    {
        std::lock_guard lock(mutex_);
        // The last image taken failed and none after it is on disk: what it held is written
        // again, changed or not.
        must_write = failed_ >= taken_ && written_ < taken_;
        storage = std::move(spare_image_);
    }
    try {
        // Only what the database records decides whether the file is rewritten: the rules'
        // blocked state and time left follow the clock, and writing them alone would rewrite the
        // file every save while nothing happens.
        std::vector<std::uint8_t> state = encode_recorded_state(core, std::move(spare_state_));
        if (!must_write && state == taken_state_) {
            spare_state_ = std::move(state);
            std::lock_guard lock(mutex_);
            spare_image_ = std::move(storage);
            result.made = true;
            result.number = taken_;
            return result;
        }
        result.bytes = encode_database(core, std::move(storage));
        spare_state_ = std::move(taken_state_);
        taken_state_ = std::move(state);
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        note_failure(e.what());
        return result;
    }
    result.made = true;
    result.number = ++taken_;
    return result;
}

bool database_saver::keep(image taken) {
    if (!taken.made) return false;
    if (taken.bytes.empty()) {
        // Written by the thread that took that image, now or in a moment.
        std::unique_lock lock(mutex_);
        settled_.wait(lock, [&] { return written_ >= taken.number || failed_ >= taken.number; });
        return written_ >= taken.number;
    }

    std::lock_guard write_lock(write_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (written_ >= taken.number) {
            // A later image, which holds all that this one held, is on disk already.
            spare_image_ = std::move(taken.bytes);
            return true;
        }
    }
    bool written = false;
    std::string error;
    try {
        file_.write(taken.bytes);
        written = true;
    } catch (const std::exception& e) {
        // Whatever the failure, it is settled below: other threads may wait for this image.
        error = e.what();
    }
    std::lock_guard lock(mutex_);
    if (written) {
        written_ = taken.number;
        if (failing_) g_log.line("Database saved again.");
        failing_ = false;
    } else {
        failed_ = std::max(failed_, taken.number);
        note_failure(error);
    }
    spare_image_ = std::move(taken.bytes);
    settled_.notify_all();
    return written;
}

void database_saver::note_failure(const std::string& reason) {
    if (!failing_) g_log.line("Database not saved: " + reason);
    failing_ = true;
}
