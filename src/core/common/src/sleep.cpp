/*
 * Tells a sleep_control when its owner needs the machine awake, from prevent until allow or the
 * destructor; the prevented flag makes repeated calls do nothing.
 */
#include "sorvik/common/sleep.hpp"

#include <fmt/format.h>

#include "sorvik/common/log.hpp"

namespace sorvik::common {

sleep_inhibitor::sleep_inhibitor(const std::string& owner) : sleep_inhibitor(owner, system_sleep_control()) {}

sleep_inhibitor::sleep_inhibitor(const std::string& owner, sleep_control control)
    : reason(fmt::format("sleep prevented by {}", owner)), control_(std::move(control)) {}

sleep_inhibitor::~sleep_inhibitor() {
    try {
        allow();
    } catch (...) {}
}

void sleep_inhibitor::prevent() {
    if (prevented) {
        return;
    }
    if (control_.prevent) {
        control_.prevent(reason);
    }
    // Set last, so after a control that throws a later call tries again.
    prevented = true;
    SORVIK_LOG_DEBUG("sleep prevented");
}

// The logind control only warns when it gets no lock, so the flag alone proves nothing.
bool sleep_inhibitor::held() const { return prevented && (!control_.held || control_.held()); }

void sleep_inhibitor::allow() {
    if (!prevented) {
        return;
    }
    if (control_.allow) {
        control_.allow();
    }
    prevented = false;
    SORVIK_LOG_DEBUG("sleep allowed");
}

}  // namespace sorvik::common
