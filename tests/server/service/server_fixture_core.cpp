// The fixture's cores, kept apart from the server-program helpers: a test that only starts the
// server program then links none of the server's own code.
#include "server_fixture.h"

#include <stdexcept>

#include "platform/testing/fake_beep.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_processes.h"
#include "server/service/database_file.h"

std::unique_ptr<zr_core> make_test_core() {
    core_services services{std::make_shared<platform::FakeClock>(),
                           std::make_shared<platform::FakeProcesses>(),
                           std::make_shared<platform::FakeToneSink>()};
    return std::make_unique<zr_core>(services);
}

std::unique_ptr<zr_core> load_database_file(const std::string& path) {
    std::optional<std::vector<std::uint8_t>> image = database_file(path).read();
    if (!image) throw std::runtime_error("no database at " + path);
    auto core = make_test_core();
    decode_database(*image, *core);
    return core;
}
