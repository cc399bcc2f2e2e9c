// Episodes of the device registry behind its sources, as the window says them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <QDateTime>

#include "sorvik/view/core/registry_lag.hpp"

namespace {

using sorvik::view::core::registry_lag_notice;
using sorvik::view::core::registry_lag_watch;
using namespace std::chrono_literals;

// One look a second: the vault's counts of updates given and replaced.
struct looks {
    registry_lag_watch watch;
    registry_lag_watch::steady t0 = std::chrono::steady_clock::now();
    QDateTime wall0 = QDateTime::fromString(QStringLiteral("2026-12-25T10:00:00"), Qt::ISODate);
    std::optional<registry_lag_notice> at(int second, std::uint64_t given, std::uint64_t replaced) {
        return watch.look(given, replaced, t0 + std::chrono::seconds(second), wall0.addSecs(second));
    }
};

// Falling behind and catching up again within a few moments, again and again,
// is one episode: said as it begins, and once no replacement came for a while.
TEST(registry_lag_watch, an_episode_begins_at_its_first_replacement_and_ends_once_settled) {
    looks l;
    EXPECT_FALSE(l.at(0, 100, 7)) << "what came before the first look is no episode";
    EXPECT_FALSE(l.at(1, 200, 7));
    const auto begins = l.at(2, 300, 37);
    ASSERT_TRUE(begins);
    EXPECT_TRUE(begins->begins);
    EXPECT_EQ(begins->since, l.wall0.addSecs(2));
    EXPECT_FALSE(l.at(3, 400, 37));  // caught up for a moment
    EXPECT_FALSE(l.at(4, 500, 67));  // behind again: the same episode
    for (int s = 5; s < 9; ++s) EXPECT_FALSE(l.at(s, 100 * (s + 1), 67)) << s;
    const auto ends = l.at(9, 1000, 67);
    ASSERT_TRUE(ends);
    EXPECT_FALSE(ends->begins);
    EXPECT_EQ(ends->since, l.wall0.addSecs(2));
    EXPECT_EQ(ends->until, l.wall0.addSecs(4));
    EXPECT_EQ(ends->updates, 800u);  // from the look before it began
    EXPECT_EQ(ends->replaced, 60u);
    EXPECT_FALSE(l.at(10, 1100, 67));
    const auto again = l.at(11, 1200, 68);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->begins) << "a new episode after a settled one";
}

}  // namespace
