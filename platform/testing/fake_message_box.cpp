/*
 * Records each caption and text under the mutex and answers dismissed at once, ignoring the stop
 * check; shown() returns a copy.
 */
#include "platform/testing/fake_message_box.h"

namespace platform {

std::vector<FakeMessageBox::Shown> FakeMessageBox::shown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
}

MessageBoxResult FakeMessageBox::show(const std::string& caption, const std::string& text,
                                      const StopCheck&) {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_.push_back(Shown{caption, text});
    return MessageBoxResult{MessageBoxResult::dismissed, {}};
}

}  // namespace platform
