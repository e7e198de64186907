// Shared helpers for the core's tests: a core on fake platform services, a builder of exact
// bytes for hand-made database blocks, and a capture of the server log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/zr_core.h"

// Fake clock, process table and tone sink, shared with every core made from them.
struct fake_core_services {
    // Wednesday 2024-01-03 10:00:00 unless another start is given.
    explicit fake_core_services(boost::posix_time::ptime start = default_start());

    static boost::posix_time::ptime default_start();

    core_services services() const;
    // A fresh core on these services.
    std::unique_ptr<zr_core> make_core() const;

    std::shared_ptr<platform::FakeClock> clock;
    std::shared_ptr<platform::FakeProcesses> processes;
    std::shared_ptr<platform::FakeToneSink> tones;
};

// Builds little-endian bytes field by field, for blocks written by hand.
class byte_builder {
  public:
    byte_builder& i32(std::int32_t v);
    byte_builder& u8(std::uint8_t v);
    byte_builder& str(const std::string& s);
    byte_builder& raw(const std::vector<std::uint8_t>& bytes);
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

// Sends g_log to memory for the lifetime of the object.
class log_capture {
  public:
    log_capture();
    ~log_capture();
    std::string text() const;
};
