#include "server/core/kill_client.h"

int day_rule_of_weekday(std::uint16_t weekday) {
    static constexpr int k_rules[7] = {25, 19, 20, 21, 22, 23, 24};
    return weekday < 7 ? k_rules[weekday] : 0;
}

Kill_Client::Kill_Client(platform::MessageBox& box, platform::Clock& clock)
    : box_(box), clock_(clock) {}

Kill_Client::~Kill_Client() {
    stop_and_join();
}

void Kill_Client::run() {
    while (wait_for(std::chrono::milliseconds(100))) check_once();
}

bool Kill_Client::check_once() {
    return false;
}  // filled in next
