// Properties (held scrambled), the user table and the current user.

#include <set>

#include "server/core/zr_core.h"

namespace {

// The running key moves on after each byte: saturate to 0xFF once the top bit is set,
// otherwise shift left.
std::uint8_t advance_key(std::uint8_t k) {
    // Worked example: a key of 0x40 becomes 0x80, and 0x80 or any key with the top bit set becomes
    // 0xFF.
    return (k & 0x80) != 0 ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(k << 1);
}

}  // namespace

std::string scramble_property(std::string_view plain) {
    std::string held(plain.size(), '\0');
    std::uint8_t k = property_scramble_start;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(plain[i]);
        // Each byte is masked with the key from before that byte, while the next key is built from
        // the plain byte, so unscrambling must recover a byte before it can advance.
        const std::uint8_t p = k;
        k = static_cast<std::uint8_t>(k ^ b);
        held[i] = static_cast<char>(b ^ p);
        k = advance_key(k);
    }
    return held;
}

std::string unscramble_property(std::string_view held) {
    std::string plain(held.size(), '\0');
    std::uint8_t k = property_scramble_start;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(static_cast<std::uint8_t>(held[i]) ^ k);
        plain[i] = static_cast<char>(b);
        // This mirrors scramble_property: the key advances from the recovered plain byte, so one
        // altered held byte changes the key for every later byte.
        k = advance_key(static_cast<std::uint8_t>(k ^ b));
    }
    return plain;
}

std::string zr_core::get_property(const std::string& key, const std::string& default_value) {
    auto it = property_map.find(key);
    if (it == property_map.end()) {
        // A missing key is stored with its default, so properties() lists it from then on.
        set_property(key, default_value);
        return default_value;
    }
    return unscramble_property(it->second);
}

void zr_core::set_property(const std::string& key, const std::string& value) {
    property_map[key] = scramble_property(value);
}

property_map_type& zr_core::properties() {
    return property_map;
}

user_map_type& zr_core::users() {
    return user_map;
}

void zr_core::set_users(const user_map_type& table) {
    std::set<std::int32_t> wanted;
    for (const auto& [id, entry] : table) wanted.insert(id);
    // known is taken from user_map before it is replaced, so the rules see both the old and the
    // new ids.
    std::set<std::int32_t> known;
    for (const auto& [id, entry] : user_map) known.insert(id);
    for (auto& [id, r] : rule_map) r->update_users(wanted, known);
    run_history.update_users(wanted);
    user_map = table;
}

std::int32_t zr_core::current_user() {
    return current_user_id;
}

void zr_core::set_current_user(std::int32_t id) {
    current_user_id = id;
    // A rule's blocked map is kept per user, so every rule's result must be worked out again for
    // the new one.
    for (auto& [rule_id, r] : rule_map) r->needs_evaluation = true;
}
