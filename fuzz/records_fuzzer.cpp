// Feeds the fuzzer's bytes to every record and container decoder. The first byte picks the
// decoder. A decoder may refuse its input only with stream_exception (decode_error being one);
// what it accepts must write back as bytes that decode again, completely, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/record_io.h"
#include "fuzz_support.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Decodes with `read`; when that succeeds, checks that write(read(x)) is a fixed point.
template <class Read, class Write>
void round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
    using T = std::decay_t<decltype(read(std::declval<mstream&>()))>;
    // The input is copied into the stream the decoder reads from.
    memory_stream in(bytes(data, data + size));
    // The value is stored in an optional, so T needs no default constructor and holds a value only
    // once read has returned.
    std::optional<T> value;
    try {
        value = read(in);
    } catch (const stream_exception&) {
        // Only stream_exception counts as a refusal. Any other exception leaves the target
        // uncaught, and libFuzzer reports it as a crash.
        return;  // refused cleanly
    }

    // The accepted value is encoded once. These bytes, not the fuzzer's input, are the reference
    // from here on, because the first read need not consume the whole input.
    memory_stream first;
    write(first, *value);
    memory_stream again(first.bytes());
    std::optional<T> reread;
    try {
        // The writer's output must be accepted by the reader; a refusal here fails the target
        // after printing the decoder's message.
        reread = read(again);
    } catch (const stream_exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        fuzz::fail("a written record must decode again");
    }
    // Bytes left after rereading mean the writer produced more than the reader consumes.
    if (again.bytes_left() != 0u) fuzz::fail("a written record must decode completely");
    memory_stream second;
    write(second, *reread);
    // The value read back must encode to exactly the bytes it was read from.
    if (first.bytes() != second.bytes()) fuzz::fail("write(read(write(x))) must equal write(x)");
}

// T is deduced from both function pointers, which also picks the right overload of each named
// reader and writer.
template <class T>
void check(const std::uint8_t* data, std::size_t size, T (*read)(mstream&),
           void (*write)(mstream&, const T&)) {
    round_trip(data, size, read, write);
}

// This is the same check for writers that take their value by copy; the date, ptime and duration
// cases use it.
template <class T>
void check_by_value(const std::uint8_t* data, std::size_t size, T (*read)(mstream&),
                    void (*write)(mstream&, T)) {
    round_trip(data, size, read, write);
}

// User 7's limit of 60 and use of 5 are set before reading, so a version-1 record that leaves them
// alone must still write and reread to the same bytes.
rule read_rule_over_default(mstream& s) {
    // The operator's way: a version-1 record leaves other users' entries of the target.
    rule target("target", period_kind::week);
    target.limits[7] = 60;
    target.used[7] = 5;
    read_rule_into(s, target);
    return target;
}

}  // namespace

// An empty input has no selector byte and is skipped. The selector is then removed before
// decoding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    ++data;
    --size;
    // Any byte maps to a case: 38 gives case 8. Because 256 = 30 × 8 + 16, cases 0 to 15 are each
    // reached by nine byte values and cases 16 to 29 by eight.
    switch (selector % 30) {
        case 0:
            check(data, size, read_program, write_program);
            break;
        case 1:
            check(data, size, read_program_group, write_program_group);
            break;
        case 2:
            check(data, size, read_locker_group, write_locker_group);
            break;
        case 3:
            check(data, size, read_user_entry, write_user_entry);
            break;
        case 4:
            check(data, size, read_program_map, write_program_map);
            break;
        case 5:
            check(data, size, read_program_group_map, write_program_group_map);
            break;
        case 6:
            check(data, size, read_locker_group_map, write_locker_group_map);
            break;
        case 7:
            check(data, size, read_user_map, write_user_map);
            break;
        case 8:
            check(data, size, read_rule, write_rule);
            break;
        case 9:
            // The rule read over the pre-filled target is written with the plain write_rule, so
            // the round trip covers the entries it kept.
            check(data, size, read_rule_over_default, write_rule);
            break;
        case 10:
            check(data, size, read_rule_map, write_rule_map);
            break;
        case 11:
            check(data, size, read_time_interval, write_time_interval);
            break;
        case 12:
            check(data, size, read_subrule_link, write_subrule_link);
            break;
        case 13:
            check(data, size, read_interval_vector, write_interval_vector);
            break;
        case 14:
            check(data, size, read_subrule_vector, write_subrule_vector);
            break;
        case 15:
            check(data, size, read_history, write_history);
            break;
        case 16:
            check(data, size, read_history_entry, write_history_entry);
            break;
        case 17:
            check(data, size, read_history_entry_vector, write_history_entry_vector);
            break;
        case 18:
            check(data, size, read_string, write_string);
            break;
        case 19:
            check(data, size, read_string_vector, write_string_vector);
            break;
        case 20:
            check(data, size, read_id_vector, write_id_vector);
            break;
        case 21:
            check(data, size, read_id_set, write_id_set);
            break;
        case 22:
            check(data, size, read_property_map, write_property_map);
            break;
        case 23:
            check(data, size, read_name_id_map, write_name_id_map);
            break;
        case 24:
            check(data, size, read_duration_map, write_duration_map);
            break;
        case 25:
            check(data, size, read_flag_map, write_flag_map);
            break;
        case 26:
            check(data, size, read_int_map, write_int_map);
            break;
        case 27:
            check_by_value(data, size, read_date, write_date);
            break;
        case 28:
            check_by_value(data, size, read_ptime, write_ptime);
            break;
        case 29:
            check_by_value(data, size, read_duration, write_duration);
            break;
    }
    return 0;
}
