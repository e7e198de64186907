#include "server/service/recorded_state.h"

#include <utility>

#include "server/core/zr_core_base.h"
#include "server/service/database_file.h"

namespace {

// Holds the derived maps of every rule while the image is encoded, and puts them back.
class derived_values_set_aside {
  public:
    explicit derived_values_set_aside(rule_map_type& rules) : rules_(rules) {
        kept_.reserve(rules.size());
        for (auto& [id, r] : rules_) {
            kept_.emplace_back();
            if (!r) continue;
            kept_.back().blocked.swap(r->blocked);
            kept_.back().time_left.swap(r->time_left);
        }
    }
    ~derived_values_set_aside() {
        // The map is not changed while it is encoded, so its order is the order above.
        auto kept = kept_.begin();
        for (auto& [id, r] : rules_) {
            if (r) {
                r->blocked.swap(kept->blocked);
                r->time_left.swap(kept->time_left);
            }
            ++kept;
        }
    }
    derived_values_set_aside(const derived_values_set_aside&) = delete;
    derived_values_set_aside& operator=(const derived_values_set_aside&) = delete;

  private:
    struct derived {
        decltype(rule::blocked) blocked;
        decltype(rule::time_left) time_left;
    };
    rule_map_type& rules_;
    std::vector<derived> kept_;
};

}  // namespace

std::vector<std::uint8_t> encode_recorded_state(zr_core_base& core,
                                                std::vector<std::uint8_t> storage) {
    derived_values_set_aside aside(core.rule_map);
    return encode_database(core, std::move(storage));
}
