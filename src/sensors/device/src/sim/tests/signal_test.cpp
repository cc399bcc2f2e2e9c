/*
 * Checks how channel signals are built and evaluated, mainly through two properties: the values at
 * chosen times and the state of the random engine afterwards. Several tests seed two engines
 * alike, build a signal with one and the expected terms by hand with the other, then compare both
 * results. Equal engines prove that the same number of draws was made, which keeps a seed
 * reproducible across channels that share an engine. Limits of plus and minus 1e9 keep clamping
 * out of the way where the raw sum matters.
 */
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/device/sim/utils.hpp>

namespace sorvik::device::sim::utils {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

json channel(double min, double max, double mean, double stddev, std::int64_t period) {
    return json{{"min", min}, {"max", max}, {"mean", mean}, {"stddev", stddev}, {"period", period}};
}

TEST(sim_signal, noise_free_channel_is_its_mean_and_draws_nothing) {
    std::mt19937 engine{7};
    const auto before = engine;
    const auto s = make_channel_signal(channel(0, 10, 4, 0, 30000), 50ms, 8, 0.2, 30000ms, engine);
    EXPECT_EQ(engine, before);
    for (auto t : {0ms, 50ms, 12345ms}) {
        EXPECT_EQ(s(t), 4.0);
    }
    // Here stddev is 3, so terms are drawn and the sum does vary; the constant comes from clamping
    // to min = max = 5.
    const auto clamped = make_channel_signal(channel(5, 5, 5, 3, 30000), 50ms, 8, 0.2, 30000ms, engine);
    for (auto t : {0ms, 50ms, 1000ms, 7777ms}) {
        EXPECT_EQ(clamped(t), 5.0) << "min = max is constant";
    }
}

// The highest harmonic is floor(50 / (2 * 50)) = 0, so although stddev is 5 each candidate is
// skipped before it draws.
TEST(sim_signal, period_of_one_publish_interval_skips_every_random_term) {
    std::mt19937 engine{7};
    const auto before = engine;
    const auto s = make_channel_signal(channel(-100, 100, 1, 5, 50), 50ms, 8, 0.2, 30000ms, engine);
    EXPECT_EQ(engine, before) << "highest is 0";
    EXPECT_EQ(s(123ms), 1.0);
}

// The noise terms are whole multiples of one cycle per 30000 ms, so shifting t by a period adds
// full turns to each sine. Only rounding differs, hence the tolerance.
TEST(sim_signal, random_part_repeats_every_period_and_evaluation_is_pure) {
    std::mt19937 engine{11};
    const auto s = make_channel_signal(channel(-1e9, 1e9, 0, 2, 30000), 50ms, 8, 0.2, 30000ms, engine);
    for (std::int64_t n = 0; n < 600; n += 37) {
        const std::chrono::milliseconds t{n * 50};
        EXPECT_EQ(s(t), s(t));
        EXPECT_NEAR(s(t), s(t + 30000ms), 1e-9);
    }
}

TEST(sim_signal, same_seed_same_signal) {
    std::mt19937 a{3};
    std::mt19937 b{3};
    const auto c = channel(-1e9, 1e9, 0, 2, 30000);
    const auto sa = make_channel_signal(c, 50ms, 8, 0.2, 30000ms, a);
    const auto sb = make_channel_signal(c, 50ms, 8, 0.2, 30000ms, b);
    for (auto t : {0ms, 50ms, 1500ms, 29950ms}) {
        EXPECT_EQ(sa(t), sb(t));
    }
    EXPECT_EQ(a, b);
}

TEST(sim_signal, random_harmonics_have_the_requested_rms) {
    std::mt19937 engine{5};
    std::vector<signal_term> terms;
    add_random_harmonics(terms, {1, 2, 0, 3, 400, 4}, 30000.0, 300, 2.0, engine);
    ASSERT_EQ(terms.size(), 4U) << "0 and numbers above highest are skipped";
    double sum = 0;
    for (const auto& t : terms) {
        // A sine of amplitude A has a mean square of A * A / 2, and the mean squares of different
        // harmonics add up.
        sum += t.amplitude * t.amplitude / 2;
        EXPECT_GE(t.phase, 0.0);
        EXPECT_LT(t.phase, 2 * std::numbers::pi);
    }
    EXPECT_NEAR(std::sqrt(sum), 2.0, 1e-12);
    // The fourth term kept is the last list entry, harmonic 4, because 0 and 400 left no gaps in
    // the result.
    EXPECT_NEAR(terms[3].angular_frequency, 4 * 2 * std::numbers::pi / 30000.0, 1e-15);

    std::vector<signal_term> none;
    const auto before = engine;
    add_random_harmonics(none, {500, 0}, 30000.0, 300, 2.0, engine);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(engine, before);
}

// Pins the draw order for each term: one normal value first, then two raw engine outputs for the
// phase. Changing it would change the signals that a given seed produces.
TEST(sim_signal, term_draws_follow_the_documented_order) {
    std::mt19937 engine{42};
    std::mt19937 replica{42};
    std::vector<signal_term> terms;
    add_random_harmonics(terms, {1}, 1000.0, 10, 1.0, engine);
    ASSERT_EQ(terms.size(), 1U);
    std::normal_distribution<double> normal{0.0, 1.0};
    (void)normal(replica);
    const std::uint64_t e1 = replica();
    const std::uint64_t e2 = replica();
    // Joins the 32 bits of e2 with the top 21 bits of e1 into a 53-bit integer, then scales it
    // into [0, 1).
    const double u = static_cast<double>((e2 << 21) | (e1 >> 11)) * 0x1p-53;
    EXPECT_DOUBLE_EQ(terms[0].phase, 2 * std::numbers::pi * u);
    EXPECT_NEAR(std::abs(terms[0].amplitude), std::sqrt(2.0), 1e-12) << "one term scaled to RMS 1";
}

TEST(sim_signal, zero_harmonics_or_zero_fast_ratio) {
    // noise_harmonics 0: only the three fast terms remain. Compared through the draws.
    std::mt19937 a{9};
    std::mt19937 b{9};
    const auto c = channel(-1e9, 1e9, 0, 2, 30000);
    const auto fast_only = make_channel_signal(c, 50ms, 0, 0.2, 30000ms, a);
    std::vector<signal_term> expected;
    // The fast numbers are 30000 / (9 * 50) = 66.7, rounded to 67, then 30000 / 300 = 100 and
    // 30000 / 200 = 150. Their RMS is 0.2 * 2 = 0.4.
    add_random_harmonics(expected, {67, 100, 150}, 30000.0, 300, 0.4, b);
    EXPECT_EQ(a, b);
    for (auto t : {0ms, 50ms, 700ms}) {
        EXPECT_NEAR(fast_only(t), evaluate_signal(-1e9, 1e9, 0, expected, t), 1e-12);
    }
    // noise_fast_ratio 0: the fast terms still draw, with amplitude 0.
    std::mt19937 d{9};
    std::mt19937 e{9};
    const auto slow_only = make_channel_signal(c, 50ms, 8, 0.0, 30000ms, d);
    std::vector<signal_term> slow;
    add_random_harmonics(slow, {1, 2, 3, 4, 5, 6, 7, 8}, 30000.0, 300, 2.0, e);
    std::vector<signal_term> fast;
    add_random_harmonics(fast, {67, 100, 150}, 30000.0, 300, 0.0, e);
    EXPECT_EQ(d, e);
    EXPECT_NEAR(slow_only(50ms), evaluate_signal(-1e9, 1e9, 0, slow, 50ms), 1e-12);
}

// With a period of 100 ms the highest harmonic is 1. The fast quotients 0.22, 0.33 and 0.5 all
// become 1, so three separate terms share that harmonic.
TEST(sim_signal, two_publish_intervals_keep_harmonic_one_only) {
    std::mt19937 a{1};
    std::mt19937 b{1};
    const auto s = make_channel_signal(channel(-1e9, 1e9, 0, 1, 100), 50ms, 8, 0.5, 30000ms, a);
    std::vector<signal_term> expected;
    add_random_harmonics(expected, {1}, 100.0, 1, 1.0, b);
    add_random_harmonics(expected, {1, 1, 1}, 100.0, 1, 0.5, b);
    EXPECT_EQ(a, b);
    EXPECT_NEAR(s(50ms), evaluate_signal(-1e9, 1e9, 0, expected, 50ms), 1e-12);
}

TEST(sim_signal, huge_harmonic_count_is_bounded_by_the_highest_harmonic) {
    std::mt19937 a{2};
    std::mt19937 b{2};
    const auto c = channel(-1e9, 1e9, 0, 1, 30000);
    const auto huge = make_channel_signal(c, 50ms, std::numeric_limits<std::uint64_t>::max(), 0.2, 30000ms, a);
    const auto exact = make_channel_signal(c, 50ms, 300, 0.2, 30000ms, b);
    EXPECT_EQ(a, b) << "the same draws as a list that stops at highest";
    EXPECT_EQ(huge(1234ms), exact(1234ms));

    // A base far above 1 must not overflow base * i.
    std::mt19937 e{2};
    // The base is 3e12 / 30000 = 1e8 and the highest harmonic 3e10, so the list ends after 300
    // entries.
    const auto slow = make_channel_signal(channel(-1e9, 1e9, 0, 1, 3'000'000'000'000), 50ms,
                                          std::numeric_limits<std::uint64_t>::max(), 0.2, 30000ms, e);
    EXPECT_TRUE(std::isfinite(slow(50ms)));
}

TEST(sim_signal, default_pressure_channel_with_wave) {
    std::mt19937 engine{4};
    json c = channel(98000, 103000, 101000, 0, 30000);
    c["wave"] = {{"amplitude", 800}, {"period", 600000}, {"phase", 0}};
    const auto s = make_channel_signal(c, 50ms, 8, 0.2, 30000ms, engine);
    EXPECT_DOUBLE_EQ(s(0ms), 101000.0);
    // 150000 ms is a quarter of the 600000 ms wave, where the sine peaks: 101000 + 800. The lower
    // max set next cuts that peak to 101500.
    EXPECT_NEAR(s(150000ms), 101800.0, 1e-6);
    c["min"] = 98000;
    c["max"] = 101500;
    const auto clamped = make_channel_signal(c, 50ms, 8, 0.2, 30000ms, engine);
    EXPECT_EQ(clamped(150000ms), 101500.0);
}

}  // namespace
}  // namespace sorvik::device::sim::utils
