/*
 * Checks when locker and try_locker run the two actions they are given, by counting the calls in
 * local variables that the actions capture. The standard guards drive them, as callers would.
 * try_locker also remembers whether it is held, and that state decides whether unlock runs its
 * action.
 */
#include "sorvik/common/lock.hpp"

#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using sorvik::common::locker;
using sorvik::common::try_locker;

TEST(Locker, EmptyActionsDoNothing) {
    locker l(nullptr, nullptr);
    for (int i = 0; i < 3; ++i) {
        l.lock();
        l.unlock();
    }
    std::lock_guard<locker> guard(l);
}

TEST(Locker, GuardRunsTearDownAlsoOnException) {
    int locks = 0;
    int unlocks = 0;
    locker l([&] { ++locks; }, [&] { ++unlocks; });
    {
        std::lock_guard<locker> guard(l);
        EXPECT_EQ(locks, 1);
        EXPECT_EQ(unlocks, 0);
    }
    EXPECT_EQ(unlocks, 1);
    try {
        std::lock_guard<locker> guard(l);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(locks, 2);
    EXPECT_EQ(unlocks, 2);
    // A throwing set-up never takes the guard, so the tear-down does not run.
    locker failing([] { throw std::runtime_error("no"); }, [&] { ++unlocks; });
    EXPECT_THROW(std::lock_guard<locker> guard(failing), std::runtime_error);
    EXPECT_EQ(unlocks, 2);
}

TEST(TryLocker, RulesOfHeld) {
    try_locker empty;
    // Without actions, taking the lock succeeds, and the held state is still tracked.
    EXPECT_TRUE(empty.try_lock());
    EXPECT_TRUE(empty.held());
    empty.unlock();
    EXPECT_FALSE(empty.held());

    bool allow = false;
    int unlocks = 0;
    try_locker t([&] { return allow; }, [&] { ++unlocks; });
    EXPECT_FALSE(t.try_lock());
    EXPECT_FALSE(t.held());
    // Nothing is held after the refused attempt, so this must not run the action.
    t.unlock();
    EXPECT_EQ(unlocks, 0);
    allow = true;
    EXPECT_TRUE(t.try_lock());
    t.unlock();
    // The first unlock ended the hold, so the second one does nothing and the count stays at 1.
    t.unlock();
    EXPECT_EQ(unlocks, 1);
    {
        std::unique_lock<try_locker> lock(t, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    EXPECT_EQ(unlocks, 2);
    allow = false;
    {
        std::unique_lock<try_locker> lock(t, std::try_to_lock);
        // A unique_lock that does not own the lock skips unlock in its destructor, so the count
        // stays at 2.
        EXPECT_FALSE(lock.owns_lock());
    }
    EXPECT_EQ(unlocks, 2);
}

TEST(TryLocker, MoveAssignmentCarriesActionsAndHeld) {
    int unlocks = 0;
    try_locker target;
    try_locker source([] { return true; }, [&] { ++unlocks; });
    ASSERT_TRUE(source.try_lock());
    target = std::move(source);
    // The hold moves along with the actions; without it, the unlock below would do nothing.
    EXPECT_TRUE(target.held());
    target.unlock();
    EXPECT_EQ(unlocks, 1);
}

}  // namespace
