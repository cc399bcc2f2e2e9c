#pragma once
// One time scale for every wait in the tests. Bounds are written for a quiet
// machine and a normal build; sanitizer builds run several times slower, and a
// machine busy with other work (or with few cores) stretches every wait again.
// A bound passes through scaled() so one factor covers all of this:
//   - ASan/UBSan builds multiply by 3, ThreadSanitizer builds by 5;
//   - SORVIK_TEST_TIME_SCALE=<factor> multiplies again (e.g. 4 on a 2-core
//     machine that also builds); a bad value is ignored with a warning.
// The scale only stretches how long a test waits for a condition; a test that
// passes returns as soon as its condition holds.
// Header-only so that every suite, with Qt or without, uses this one definition.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sorvik::test_support {

#if defined(__SANITIZE_THREAD__)
#define SORVIK_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SORVIK_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SORVIK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIK_TEST_ASAN 1
#endif
#endif

// The factor the build itself needs.
#if defined(SORVIK_TEST_TSAN)
inline constexpr double build_time_scale = 5.0;
#elif defined(SORVIK_TEST_ASAN)
inline constexpr double build_time_scale = 3.0;
#else
inline constexpr double build_time_scale = 1.0;
#endif

// The factor from SORVIK_TEST_TIME_SCALE, 1 when unset. Accepts 0.1 to 1000.
inline double environment_time_scale() {
    const char* text = std::getenv("SORVIK_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(value) || value < 0.1 || value > 1000.0) {
        std::fprintf(stderr, "SORVIK_TEST_TIME_SCALE=\"%s\" is not a factor from 0.1 to 1000; using 1\n", text);
        return 1.0;
    }
    return value;
}

// Build factor times environment factor, read once per process.
inline double time_scale() {
    static const double scale = build_time_scale * environment_time_scale();
    return scale;
}

// A bound stretched by the time scale.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    const double ms = std::chrono::duration<double, std::milli>(bound).count() * time_scale();
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::ceil(ms)));
}

inline int scaled_ms(int bound_ms) { return static_cast<int>(scaled(std::chrono::milliseconds(bound_ms)).count()); }

// Polls done() until it holds or the scaled bound passes; returns done()'s
// last answer. For tests without an event loop (the Qt suites have their own
// wait_until that also runs events, built on the same scale).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(bound);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace sorvik::test_support
