#pragma once

#include <cstdint>
#include <vector>

class zr_core_base;

// The database image of `core` as `encode_database` makes it, but with every rule's blocked and
// time-left maps written empty: what the database records, without the values that each pass
// works out anew from the clock (they change nearly every second while nothing else does). Two
// equal results mean that the file on disk needs no rewrite. Call under g_mutex; the rules are
// left exactly as they were, also when encoding throws. Built in `storage`, as encode_database.
std::vector<std::uint8_t> encode_recorded_state(zr_core_base& core,
                                                std::vector<std::uint8_t> storage = {});
