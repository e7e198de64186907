// Feeds the fuzzer's bytes to the database loader as a database file's contents. A file the
// loader refuses must be refused with stream_exception (the server then keeps it aside and
// starts anew); a file it accepts must survive the main cycle and save as a database that
// loads again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "server/core/server_globals.h"
#include "server/service/database_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::fake_world world;
    auto core = std::make_unique<zr_core>(world.services());
    try {
        decode_database(std::vector<std::uint8_t>(data, data + size), *core);
    } catch (const stream_exception&) {
        return 0;
    }
    // The passes charge, evaluate and close through whatever rule tree the file described.
    fuzz::run_main_cycle(*core, world, 3);
    fuzz::check_database_round_trip(*core);
    return 0;
}
