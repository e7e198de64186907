// Shared pieces of the fuzz targets: a connection stream fed from the fuzzer's bytes, a core on
// fake services, and the checks every target applies to what survived decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mstream.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"
#include "server/service/auth.h"

namespace fuzz {

/// Stops the target at once with a message on standard error, so that libFuzzer keeps the
/// input that broke a property the decoders promise.
[[noreturn]] void fail(const char* what);

/// A client connection whose incoming bytes are the fuzzer's input. Like the socket stream it
/// does not know how many bytes are still to come, so only the read budget bounds a request.
/// Everything written is counted and dropped.
class input_connection final : public buffered_stream {
  public:
    input_connection(const std::uint8_t* data, std::size_t size);

    /// True once every input byte has been handed to the buffer and the buffer is drained.
    bool exhausted() const { return next_ == size_ && buffered_input() == 0; }
    std::uint64_t bytes_written() const { return written_; }

  protected:
    int raw_read(void* destination, int count) override;
    int raw_write(const void* source, int count) override;

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_ = 0;
    std::uint64_t written_ = 0;
};

/// The fakes a core runs on, kept so a target can script them.
struct fake_world {
    std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
    std::shared_ptr<platform::FakeProcesses> processes =
        std::make_shared<platform::FakeProcesses>();
    std::shared_ptr<platform::FakeToneSink> tones = std::make_shared<platform::FakeToneSink>();

    core_services services() const { return {clock, processes, tones}; }
};

/// A core holding the contents of a new database, on the world's fakes.
std::unique_ptr<zr_core> new_database_core(const fake_world& world);

/// Lets every program of the core run (a fake process at each path) and runs a few passes of
/// the main cycle a second apart, so that whatever the input stored is charged, evaluated,
/// warned about and closed.
void run_main_cycle(zr_core& core, fake_world& world, int passes);

/// The database image of the core must load into a fresh core, and saving that core and
/// loading the result again must give the same bytes. Fails the target otherwise.
void check_database_round_trip(zr_core& core);

}  // namespace fuzz
