// Releasing finished protocol clients: the context and the clients it made hold
// each other, so a client nobody else holds is dropped once it has stopped.

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;

// Checks when release_finished_clients() may drop a client: it must have stopped, or never been
// started, have no transfer in flight and be held by the context alone. Weak pointers watch the
// clients without counting as holders.
class context_release_test : public usb_fixture {
protected:
    // Takes the context as a parameter so that a test can use one of its own and watch it being
    // freed.
    std::shared_ptr<client> make(std::shared_ptr<context> on) {
        return on->create<client>(
            [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, serial, 3); });
    }
};

TEST_F(context_release_test, only_stopped_clients_that_nobody_holds_go) {
    auto held = make(ctx);
    // The returned pointer is a temporary, so from here on only the context keeps this client.
    std::weak_ptr<client> dropped = make(ctx);
    auto running = make(ctx);
    ASSERT_TRUE(running->init(handle));
    ASSERT_TRUE(running->start());
    std::weak_ptr<client> running_watch = running;
    running.reset();
    ASSERT_EQ(ctx->client_count(), 3u);

    EXPECT_EQ(ctx->release_finished_clients(), 1u);
    EXPECT_TRUE(dropped.expired());
    EXPECT_FALSE(running_watch.expired());  // still started: kept
    EXPECT_EQ(ctx->client_count(), 2u);

    // Stopped with a read in flight: kept until the completion has run.
    auto again = running_watch.lock();
    again->send_channel_raw_command(0, 0ms);
    bus().fail_handle_events(LIBUSB_ERROR_INTERRUPTED);
    ctx->process_events();
    again->stop();
    // Gives up the test's own reference, so that the unfinished stop is all that still keeps the
    // client.
    again.reset();
    EXPECT_EQ(ctx->release_finished_clients(), 0u);
    pump();
    EXPECT_EQ(ctx->release_finished_clients(), 1u);
    EXPECT_TRUE(running_watch.expired());
    EXPECT_EQ(ctx->client_count(), 1u);
    EXPECT_EQ(held.use_count(), 2);  // ours and the context's
}

// The client must leave its scope before the release, since one that is still held is kept. Once
// the context has dropped it, nothing but own refers to the context.
TEST_F(context_release_test, releasing_the_clients_frees_the_context) {
    auto own = std::make_shared<context>(20ms, 0us);
    std::weak_ptr<context> watch = own;
    {
        auto c = make(own);
        ASSERT_TRUE(c->init(handle));
        ASSERT_TRUE(c->start());
        c->send_channel_raw_command(0, 0ms);
        for (int i = 0; i < 20 && own->active_transfers() > 0; ++i) {
            own->process_events();
        }
        own->process_events();
        c->stop();
        EXPECT_FALSE(c->started());
    }
    EXPECT_EQ(own->release_finished_clients(), 1u);
    own.reset();
    EXPECT_TRUE(watch.expired());
}

TEST_F(context_release_test, nothing_is_released_inside_an_event_pass) {
    auto c = make(ctx);
    // Starts at a value the call cannot return here, so a 0 proves that the callback ran.
    std::size_t inside = 99;
    auto other = make(ctx);
    ASSERT_TRUE(other->init(handle));
    ASSERT_TRUE(other->start());
    other->set_channel_raw_sent_callback(
        [&](std::uint8_t, const std::vector<std::uint8_t>&) { inside = ctx->release_finished_clients(); });
    other->send_channel_raw_command(0, 0ms);
    // This client can now be released, so the 0 seen inside the pass is due to the pass alone.
    c.reset();
    pump();
    EXPECT_EQ(inside, 0u);
    EXPECT_EQ(ctx->release_finished_clients(), 1u);
    other->stop();
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
