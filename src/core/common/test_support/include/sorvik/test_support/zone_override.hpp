#pragma once
// Test helper: the process runs in a time zone of the test's choice (TZ) for as
// long as the helper lives; the zone it ran in before comes back after.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace sorvik::test_support {

class zone_override {
public:
    explicit zone_override(const char* zone) {
        if (const char* tz = std::getenv("TZ")) old_ = tz;
        set(zone);
    }
    ~zone_override() {
        if (old_) {
            set(old_->c_str());
        } else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    zone_override(const zone_override&) = delete;
    zone_override& operator=(const zone_override&) = delete;

    // Moves to another zone; the one from before the helper still comes back.
    static void set(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

}  // namespace sorvik::test_support
