/*
 * Checks how a sleep inhibitor turns repeated requests into calls on its control, and how it
 * reports whether the system granted them. A recorder stands in for the system and notes the
 * calls, so the first three tests need no bus; the last one uses the default control with an
 * unreachable address. Inner blocks end an inhibitor's life before the recorded calls are
 * compared, because its destructor can add one.
 */
#include "sorvik/common/sleep.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"

namespace {

using sorvik::common::sleep_control;
using sorvik::common::sleep_inhibitor;
using sorvik::test_support::log_capture;
using ::testing::ElementsAre;

struct recorder {
    std::vector<std::string> calls;
    // Both callbacks capture this, so the recorder has to outlive the inhibitors built from its
    // control, destructors included; the tests declare it first.
    sleep_control control() {
        return {[this](const std::string& reason) { calls.push_back("prevent:" + reason); },
                [this] { calls.push_back("allow"); }};
    }
};

TEST(SleepInhibitor, OneChangeEachWay) {
    recorder r;
    log_capture capture;
    {
        auto inhibitor = std::make_shared<sleep_inhibitor>("sleep manager", r.control());
        EXPECT_FALSE(inhibitor->prevented);
        EXPECT_EQ(inhibitor->reason, "sleep prevented by sleep manager");
        inhibitor->prevent();
        inhibitor->prevent();
        EXPECT_TRUE(inhibitor->prevented);
        inhibitor->allow();
        inhibitor->allow();
        EXPECT_FALSE(inhibitor->prevented);
    }
    // Two prevents and two allows leave one entry each way, and the destructor adds no second
    // allow because the inhibitor was already released.
    EXPECT_THAT(r.calls, ElementsAre("prevent:sleep prevented by sleep manager", "allow"));
    EXPECT_THAT(capture.messages(), ElementsAre("sleep prevented", "sleep allowed"));
    EXPECT_EQ(capture.lines()[0].level, 1);
}

TEST(SleepInhibitor, DestructorAllowsOnlyWhenPrevented) {
    recorder r;
    { sleep_inhibitor idle("x", r.control()); }
    EXPECT_TRUE(r.calls.empty());
    {
        sleep_inhibitor held("x", r.control());
        held.prevent();
    }
    EXPECT_THAT(r.calls, ElementsAre("prevent:sleep prevented by x", "allow"));
}

TEST(SleepInhibitor, HeldFollowsTheSystemsAnswer) {
    recorder r;
    {
        sleep_inhibitor plain("x", r.control());  // a control that cannot refuse
        EXPECT_FALSE(plain.held());
        plain.prevent();
        EXPECT_TRUE(plain.held());
        plain.allow();
        EXPECT_FALSE(plain.held());
    }
    for (const bool granted : {true, false}) {
        auto control = r.control();
        control.held = [&granted] { return granted; };
        sleep_inhibitor inhibitor("x", control);
        inhibitor.prevent();
        EXPECT_EQ(inhibitor.held(), granted);
        inhibitor.allow();
        // On the first pass the control still answers true here, yet held() is false once allow()
        // has run.
        EXPECT_FALSE(inhibitor.held());
    }
}

TEST(SleepInhibitor, SystemControlWithoutBusCarriesOn) {
    // No system bus answers at this address, so the first prevent has to say so,
    // once; the inhibitor still follows its calls.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sorvik-test-no-bus", 1);
    log_capture capture;
    sleep_inhibitor inhibitor("test");
    inhibitor.prevent();
    EXPECT_TRUE(inhibitor.prevented);
    EXPECT_FALSE(inhibitor.held()) << "asked, but nobody granted it";
    inhibitor.allow();
    // This prevent finds no bus either, but must not log a second time.
    inhibitor.prevent();
    inhibitor.allow();
    EXPECT_FALSE(inhibitor.prevented);
    EXPECT_EQ(capture.count_containing("sleep inhibition unavailable"), 1u);
}

}  // namespace
