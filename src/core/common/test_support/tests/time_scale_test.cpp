// The one time scale of every test wait: read from the environment, bad values
// ignored, and every bound stretched by it.
#include <sorvik/test_support/time_scale.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;
using sorvik::test_support::environment_time_scale;

// Remembers the variable when the fixture is built and puts it back after the test, so the rows do
// not change the scale for later tests in the process. The three members are initialised in
// declaration order, and the later two read initial_.
class time_scale_environment : public ::testing::Test {
protected:
    void TearDown() override {
        if (saved_) {
            ::setenv("SORVIK_TEST_TIME_SCALE", saved_value_.c_str(), 1);
        } else {
            ::unsetenv("SORVIK_TEST_TIME_SCALE");
        }
    }
    const char* initial_ = std::getenv("SORVIK_TEST_TIME_SCALE");
    bool saved_ = initial_ != nullptr;
    // A copy is needed because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    std::string saved_value_ = initial_ ? initial_ : "";
};

TEST_F(time_scale_environment, factors_from_the_environment) {
    struct row {
        const char* text;  // nullptr: unset
        double factor;
    };
    // Both ends of the range are accepted: 0.1 and 1000 come back as given, while 0.05 and 1001
    // fall back to 1.0. Text after the number, as in "3x", spoils the whole value.
    const row rows[] = {
        {nullptr, 1.0}, {"", 1.0},     {"4", 4.0},    {"2.5", 2.5}, {"0.1", 0.1}, {"1000", 1000.0}, {"0", 1.0},
        {"-3", 1.0},    {"0.05", 1.0}, {"1001", 1.0}, {"x", 1.0},   {"3x", 1.0},  {"nan", 1.0},     {"inf", 1.0},
    };
    for (const auto& r : rows) {
        if (r.text) {
            ::setenv("SORVIK_TEST_TIME_SCALE", r.text, 1);
        } else {
            ::unsetenv("SORVIK_TEST_TIME_SCALE");
        }
        EXPECT_DOUBLE_EQ(environment_time_scale(), r.factor) << (r.text ? r.text : "(unset)");
    }
}

TEST(time_scale, bounds_are_stretched_and_waits_end_when_the_condition_holds) {
    const double scale = sorvik::test_support::time_scale();
    EXPECT_GE(scale, sorvik::test_support::build_time_scale * 0.1);
    // Rounding goes up, so a fractional scale never shortens a bound below its exact product.
    EXPECT_EQ(sorvik::test_support::scaled(1000ms).count(), static_cast<long long>(std::ceil(1000 * scale)));
    EXPECT_EQ(sorvik::test_support::scaled_ms(200), static_cast<int>(std::ceil(200 * scale)));

    int calls = 0;
    // The condition holds on its third call. The hour is only a limit, and the count of 3 shows
    // that the condition is not called again after it held.
    EXPECT_TRUE(sorvik::test_support::wait_until([&] { return ++calls == 3; }, 1h));
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(sorvik::test_support::wait_until([] { return false; }, 0ms));
}

}  // namespace
