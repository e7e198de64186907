// A message box for the tests that records the boxes. Linked only into tests, benchmarks and
// fuzzers.
#pragma once

#include "platform/message_box.h"

namespace platform {

/// Records the boxes it is asked to show and returns at once with `dismissed`. Thread-safe.
class FakeMessageBox final : public MessageBox {
  public:
    struct Shown {
        std::string caption;
        std::string text;
    };
    std::vector<Shown> shown() const;

    MessageBoxResult show(const std::string& caption, const std::string& text,
                          const StopCheck& stop = {}) override;

  private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;  // guarded by mutex_
};

}  // namespace platform
