/*
 * Provides the helpers shared by the core's tests. fake_core_services makes one fake clock, one
 * process table and one tone sink, and hands the same shared pointers to every core it builds, so
 * a test can drive the clock or the processes of a core it made. byte_builder appends fields to a
 * single growing vector, and each call returns the builder so that calls chain. log_capture sends
 * g_log to memory from its construction until its destruction.
 */
#include "core_fixture.h"

#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/core/log.h"

fake_core_services::fake_core_services(boost::posix_time::ptime start)
    : clock(std::make_shared<platform::FakeClock>(start)),
      processes(std::make_shared<platform::FakeProcesses>()),
      tones(std::make_shared<platform::FakeToneSink>()) {}

boost::posix_time::ptime fake_core_services::default_start() {
    return boost::posix_time::ptime(boost::gregorian::date(2024, 1, 3),
                                    boost::posix_time::hours(10));
}

core_services fake_core_services::services() const {
    // Copies the shared pointers rather than the fakes, so the core and the test act on the same
    // objects.
    return {clock, processes, tones};
}

std::unique_ptr<zr_core> fake_core_services::make_core() const {
    return std::make_unique<zr_core>(services());
}

byte_builder& byte_builder::i32(std::int32_t v) {
    // Cast to unsigned so the right shifts are well defined for negative values. Bytes go out low
    // first: 0x01020304 gives 04 03 02 01, and -1 gives FF FF FF FF.
    const auto u = static_cast<std::uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        bytes_.push_back(static_cast<std::uint8_t>((u >> shift) & 0xFF));
    return *this;
}

byte_builder& byte_builder::u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
}

byte_builder& byte_builder::str(const std::string& s) {
    // The length goes out as an i32 prefix, then the raw bytes with no terminator. For example,
    // "ab" gives 02 00 00 00 61 62.
    i32(static_cast<std::int32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
}

byte_builder& byte_builder::raw(const std::vector<std::uint8_t>& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

log_capture::log_capture() {
    g_log.capture();
}
log_capture::~log_capture() {
    g_log.close();
}
std::string log_capture::text() const {
    return g_log.captured();
}
