#include "common/history.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/encoding.h"

using boost::posix_time::ptime;

namespace {
// Smallest encoding of a version-1 entry (version, start, end, name id).
constexpr uint32_t min_entry_bytes = 16;
// The encoding of an entry as written (version 2: with the user id).
constexpr size_t entry_bytes = 20;
}  // namespace

history_entry::history_entry() : start(epoch_ptime()), end(epoch_ptime()) {}

history_entry::history_entry(ptime start, ptime end, int32_t name_id, int32_t user_id)
    : start(start), end(end), name_id(name_id), user_id(user_id) {}

void history::add(const std::string& name, ptime start, ptime end, int32_t user_id) {
    m_entries.emplace_back(start, end, id_for(name), user_id);
}

int32_t history::id_for(const std::string& name) {
    int32_t id;
    if (auto found = m_names.find(name); found != m_names.end()) {
        id = found->second;
    } else {
        // The reader guarantees next name id is above every id in use.
        if (m_next_name_id == std::numeric_limits<int32_t>::max())
            throw std::length_error("history: no program name id left");
        id = m_next_name_id++;
        m_names.emplace(name, id);
        m_ids.emplace(id, name);
    }
    return id;
}

bool history::add_run(const std::string& name, ptime start, ptime end, int32_t user_id) {
    const int32_t id = id_for(name);
    const auto key = std::make_pair(id, user_id);
    auto last = m_last_runs.runs.find(key);
    if (last != m_last_runs.runs.end() && !start.is_special() && !last->second.ended.is_special()) {
        // A clock set back gives a start before the previous end: that is another sitting.
        const boost::posix_time::time_duration gap = start - last->second.ended;
        const size_t index = last->second.index;
        if (!gap.is_negative() && gap < boost::posix_time::seconds(history_join_seconds) &&
            index < m_entries.size()) {
            // The format has a start and an end only, and the history page shows end minus
            // start as the time played: so the end moves on by the new run's length, and the
            // record's length stays the time played in all, not the time since its first start
            // that the pauses between starts would fill.
            history_entry& record = m_entries[index];
            const boost::posix_time::time_duration played = end - start;
            if (!played.is_negative() && !end.is_special()) record.end += played;
            last->second.ended = end;
            if (index < m_encoded.count) {
                // Every entry is encoded in entry_bytes, so the prefix before it stays valid.
                m_encoded.bytes.resize(index * entry_bytes);
                m_encoded.count = index;
            }
            return false;
        }
    }
    m_entries.emplace_back(start, end, id, user_id);
    m_last_runs.runs[key] = last_run{m_entries.size() - 1, end};
    return true;
}

std::string history::name_of(int32_t name_id) const {
    auto found = m_ids.find(name_id);
    return found == m_ids.end() ? std::string() : found->second;
}

history history::range(boost::gregorian::date from, boost::gregorian::date to) const {
    const ptime lo(from);
    const ptime hi(to);
    history result;
    // Entries are stored in the order the runs ended, which is not start order when runs
    // overlap, so every entry is tested; the output keeps the stored order.
    for (const history_entry& e : m_entries) {
        if (e.start < lo || hi < e.start || e.start.is_not_a_date_time()) continue;
        if (lo.is_not_a_date_time() || hi.is_not_a_date_time()) continue;
        result.add(name_of(e.name_id), e.start, e.end, e.user_id);
    }
    return result;
}

void history::update_users(const std::set<int32_t>& user_ids) {
    // Runs of users that no longer exist are kept as they were: the history records what
    // happened, and the entries must keep their order.
    (void)user_ids;
}

void write_history_entry(mstream& s, const history_entry& value) {
    write_int32(s, history_entry_version);
    write_ptime(s, value.start);
    write_ptime(s, value.end);
    write_int32(s, value.name_id);
    write_int32(s, value.user_id);
}

history_entry read_history_entry(mstream& s) {
    const auto version = static_cast<uint32_t>(read_int32(s));
    const ptime start = read_ptime(s);
    const ptime end = read_ptime(s);
    const int32_t name_id = read_int32(s);
    const int32_t user_id = version > 1 ? read_int32(s) : 0;
    return history_entry(start, end, name_id, user_id);
}

void write_history_entry_vector(mstream& s, const std::vector<history_entry>& values) {
    write_sequence(s, values, write_history_entry);
}

std::vector<history_entry> read_history_entry_vector(mstream& s) {
    std::vector<history_entry> result;
    read_sequence(s, result, read_history_entry, min_entry_bytes);
    return result;
}

void write_history(mstream& s, const history& value) {
    write_int32(s, history_version);
    // The same bytes as write_history_entry_vector, with the entries encoded at an earlier save
    // taken from the kept prefix. The prefix is emptied first, so a failure half-way leaves it
    // empty rather than out of step with the entries.
    history::encoded_prefix& kept = value.m_encoded;
    const size_t count = value.m_entries.size();
    if (kept.count != count) {
        std::vector<uint8_t> bytes;
        size_t from = 0;
        if (kept.count < count) {
            bytes = std::move(kept.bytes);
            from = kept.count;
        }
        kept = {};
        bytes.reserve(bytes.size() + (count - from) * entry_bytes);  // grown once, not doubled
        memory_stream more(std::move(bytes));  // appends after the bytes already encoded
        for (size_t i = from; i < count; ++i) write_history_entry(more, value.m_entries[i]);
        kept.bytes = more.take_bytes();
        kept.count = count;
    }
    write_count(s, count);
    constexpr size_t chunk = size_t{1} << 30;  // a stream write takes an int count
    for (size_t done = 0; done < kept.bytes.size(); done += chunk)
        s.write(kept.bytes.data() + done,
                static_cast<int>(std::min(chunk, kept.bytes.size() - done)));
    write_int32(s, value.m_next_name_id);
    write_name_id_map(s, value.m_names);
}

history read_history(mstream& s) {
    history h;
    read_int32(s);  // the version; there has only been one layout
    h.m_entries = read_history_entry_vector(s);
    const int32_t stored_next = read_int32(s);
    h.m_names = read_name_id_map(s);
    // Ascending name order: when two names share an id, the first one wins.
    for (const auto& [name, id] : h.m_names) h.m_ids.emplace(id, name);

    // A next name id at or below an id in use would give a new name an id that already
    // belongs to another, and its runs would show under the wrong program.
    // An absurdly large one is lowered to one above the largest id in use, which is always
    // free because names are never removed.
    const int64_t lowest_free = h.m_ids.empty() ? 0 : int64_t{h.m_ids.rbegin()->first} + 1;
    int64_t next = stored_next;
    if (next < lowest_free || next > int64_t{encoding_limits::max_count}) next = lowest_free;
    if (next < 0) next = 0;
    if (next > std::numeric_limits<int32_t>::max())
        throw decode_error("history: program name id out of range");
    h.m_next_name_id = static_cast<int32_t>(next);
    return h;
}
