#pragma once
// Keeps the computer out of sleep while its owner asks for it.

#include <functional>
#include <memory>
#include <string>

namespace sorvik::common {

// How the system is asked: prevent takes the reason text, allow releases, held
// tells whether the system granted the last prevent (left empty: it always does).
// The default is the platform's own service; tests pass a recording one.
struct sleep_control {
    std::function<void(const std::string& reason)> prevent;
    std::function<void()> allow;
    std::function<bool()> held;
};

// The platform's sleep control (on Linux a logind "sleep" inhibitor lock).
sleep_control system_sleep_control();

class sleep_inhibitor {
public:
    explicit sleep_inhibitor(const std::string& owner);
    sleep_inhibitor(const std::string& owner, sleep_control control);
    ~sleep_inhibitor();

    sleep_inhibitor(const sleep_inhibitor&) = delete;
    sleep_inhibitor& operator=(const sleep_inhibitor&) = delete;

    // Repeated calls in the same direction do nothing.
    void prevent();
    void allow();

    // True while this object asks the system to stay awake (follows the calls,
    // not the system's answer).
    bool prevented = false;
    // True while the system really keeps awake for this object: prevented, and
    // the system granted it. What a user may be told.
    bool held() const;
    // "sleep prevented by <owner>"
    std::string reason;

private:
    sleep_control control_;
};

}  // namespace sorvik::common
