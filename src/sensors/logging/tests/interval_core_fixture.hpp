#pragma once
// The interval logic on a fake steady clock, its lines kept in a list; a line's
// timestamp cell is its interval start counted from t0, in the unit a test reads best.

#include "interval_core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sorvik/test_support/log_capture.hpp"

namespace sorvik::logging::test {

using sorvik::logging::detail::interval_core;
using sorvik::protocol::error_policy;
using std::chrono::milliseconds;
using std::chrono::seconds;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

class interval_core_fixture : public ::testing::Test {
protected:
    template <typename Unit = milliseconds>
    void make(milliseconds interval, milliseconds grace, error_policy policy,
              std::vector<std::string> ids = {"a", "b"}) {
        core = std::make_unique<interval_core>(
            interval, grace, policy, ",", std::move(ids),
            [this](system_time t) {
                return std::vector<std::string>{std::to_string(std::chrono::duration_cast<Unit>(t - t0).count())};
            },
            [this](const std::string& line) {
                lines.push_back(line);
                return true;
            },
            [this] { return now; });
    }

    sorvik::test_support::log_capture log;
    system_time t0 = system_time{} + seconds{1'700'000'000};
    steady_time now = steady_time{} + seconds{1000};
    std::vector<std::string> lines;
    std::unique_ptr<interval_core> core;
};

}  // namespace sorvik::logging::test
