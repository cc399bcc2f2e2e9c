// Event passes: pre and post steps, pumping, timeouts handed to libusb.

#include <stdexcept>

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;

// Drives process_events on a context and checks what one pass does: it runs the clients' pre
// steps, pumps libusb while transfers are in flight and the pass's budget lasts, then runs the
// post steps. Work reaches the context in two ways: request::raw submits a transfer directly,
// while a client queues a command that goes out during the pass. The tests read the outcome from
// completion counters, the simulated bus and captured log lines. Several build a context of their
// own, because the budget and the event timeout are constructor arguments.
class context_test : public usb_fixture {
protected:
    // Submits one raw read of channel 0, counting completions.
    bool read_raw(int& completions, std::function<void()> then = {}) {
        // The counter is captured by reference, so it must outlive the transfer; the follow-up is
        // captured by value, so a temporary lambda may be passed in.
        return request::raw(ctx, handle, 50ms, 0,
                            [&completions, then](bool, std::uint8_t, const std::vector<std::uint8_t>&) {
                                ++completions;
                                if (then) {
                                    then();
                                }
                            });
    }
};

TEST_F(context_test, pass_without_transfers_makes_no_libusb_call) {
    log_capture logs;
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(bus().handle_events_calls(), 0u);
    EXPECT_EQ(logs.count(debug, "skipping libusb handle events since there is no active transfers"), 1u);
}

TEST_F(context_test, zero_duration_pumps_nothing_and_still_runs_post_steps) {
    auto zero = std::make_shared<context>(0ms, 0us);
    auto c = zero->create<client>(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, serial, 3); });
    ASSERT_TRUE(c->init(handle));
    ASSERT_TRUE(c->start());
    c->send_channel_raw_command(0, 0ms);
    log_capture logs;
    EXPECT_TRUE(zero->process_events());
    EXPECT_EQ(bus().handle_events_calls(), 0u);
    // The one pending transfer shows that the pre step submitted the read although the zero budget
    // left no time to deliver it.
    EXPECT_EQ(logs.count(trace, "process event finished, but with some pending transfers(1)"), 1u);
    EXPECT_FALSE(c->in_event_pass());  // the post step ran
    // The read stays in flight on a context that never pumps, holding that
    // context: cancel it as the manager's stop does.
    EXPECT_EQ(zero->cancel_transfers(), 1u);
    // Cancelling does not complete the transfer by itself; its completion still has to be
    // delivered here. The ten seconds are an upper limit, not a delay.
    EXPECT_TRUE(zero->finish_transfers(std::chrono::milliseconds(10000)));
    c->stop();
}

TEST_F(context_test, event_timeout_of_a_second_or_more_is_split) {
    struct row {
        std::chrono::microseconds timeout;
        long long sec;
        long long usec;
    };
    // The microseconds part has to stay below one million, so 999'999us passes through whole,
    // 1'000'000us becomes 1 s and 0 us, and 2'500'000us becomes 2 s and 500'000 us. A negative
    // timeout is clamped to zero.
    for (const row r : {row{0us, 0, 0}, row{999'999us, 0, 999'999}, row{1'000'000us, 1, 0},
                        row{2'500'000us, 2, 500'000}, row{-5us, 0, 0}}) {
        SCOPED_TRACE(r.timeout.count());
        auto c = std::make_shared<context>(pass_budget, r.timeout);
        int completions = 0;
        // Each row needs a transfer in flight, since a pass without one skips libusb and would
        // leave no timeout from this row to compare.
        ASSERT_TRUE(request::raw(c, handle, 50ms, 0, [&](bool ok, std::uint8_t, const std::vector<std::uint8_t>&) {
            EXPECT_TRUE(ok);
            ++completions;
        }));
        EXPECT_TRUE(c->process_events());
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(bus().last_events_timeout(), std::make_pair(r.sec, r.usec));
    }
}

TEST_F(context_test, libusb_error_ends_the_pass_after_post_steps_and_releases) {
    auto c = ctx->create<client>(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, serial, 3); });
    ASSERT_TRUE(c->init(handle));
    ASSERT_TRUE(c->start());
    c->send_channel_raw_command(0, 0ms);
    // The failure hits a single call, which is why the second pass below can deliver the same
    // read.
    bus().fail_handle_events(LIBUSB_ERROR_INTERRUPTED);
    log_capture logs;
    EXPECT_FALSE(ctx->process_events());
    EXPECT_EQ(logs.count(warning, "libusb_handle_events failed: LIBUSB_ERROR_INTERRUPTED"), 1u);
    EXPECT_FALSE(c->in_event_pass());
    // The failed call delivered nothing, so the transfer must stay counted as active; dropping it
    // here would lose its completion.
    EXPECT_EQ(ctx->active_transfers(), 1u);
    EXPECT_TRUE(ctx->process_events());  // the next pass delivers it
    EXPECT_EQ(ctx->active_transfers(), 0u);
}

TEST_F(context_test, chained_transfers_complete_in_one_pass) {
    int first = 0;
    int second = 0;
    // The second read is submitted from inside the first one's completion, while the pass is still
    // pumping. A failing inner ASSERT_TRUE leaves just the lambda, so the check on the second
    // counter is what catches a read that was not sent.
    ASSERT_TRUE(read_raw(first, [&] { ASSERT_TRUE(read_raw(second)); }));
    log_capture logs;
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(ctx->active_transfers(), 0u);
    // The pass ends early once nothing is in flight, rather than using up its budget; this line is
    // logged at that point.
    EXPECT_EQ(logs.count(debug, "skipping libusb handle events since there is no active transfers"), 1u);
}

TEST_F(context_test, unanswered_transfer_keeps_passes_ending_on_time) {
    // A short budget of its own: the fixture's passes would wait long for the hung read.
    auto short_passes = std::make_shared<context>(20ms, 0us);
    // The hung read is not answered, so a pass can end just by running out of its 20ms budget.
    // That is a normal end: process_events still returns true.
    bus().inject(serial, fault{fault_kind::hang});
    int completions = 0;
    ASSERT_TRUE(request::raw(short_passes, handle, 50ms, 0,
                             [&completions](bool, std::uint8_t, const std::vector<std::uint8_t>&) { ++completions; }));
    {
        // The inner scope ends this capture before the second one starts, so the two log checks
        // count separately.
        log_capture logs;
        EXPECT_TRUE(short_passes->process_events());
        EXPECT_EQ(completions, 0);
        EXPECT_EQ(logs.count(trace, "process event finished, but with some pending transfers(1)"), 1u);
    }
    bus().advance(50ms);  // the transfer's own timeout
    log_capture logs;
    // A pass that a loaded machine delays past its budget pumps nothing; the next one delivers.
    for (int pass = 0; pass < 100 && completions == 0; ++pass) {
        // The limit of 100 passes turns a completion that does not arrive into a failed check
        // below instead of an endless loop.
        EXPECT_TRUE(short_passes->process_events());
    }
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(logs.count(warning, "Transfer timed out for b_request(16) on bus(1) address(2)"), 1u);
}

TEST_F(context_test, throwing_client_step_neither_escapes_nor_skips_other_steps) {
    auto a = ctx->create<client>(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, "A000001", 3); });
    auto b = ctx->create<client>(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, "B000002", 3); });
    ASSERT_TRUE(a->init(handle));
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->init(handle));
    ASSERT_TRUE(b->start());
    // a's callback throws inside a libusb completion: b still completes and
    // every post step runs.
    a->set_channel_raw_sent_callback(
        [](std::uint8_t, std::vector<std::uint8_t>) { throw std::runtime_error("callback failure"); });
    int b_reads = 0;
    b->set_channel_raw_sent_callback([&](std::uint8_t, std::vector<std::uint8_t>) { ++b_reads; });
    a->send_channel_raw_command(0, 0ms);
    b->send_channel_raw_command(0, 0ms);
    log_capture logs;
    EXPECT_NO_THROW(ctx->process_events());
    EXPECT_EQ(b_reads, 1);
    EXPECT_FALSE(a->in_event_pass());
    EXPECT_FALSE(b->in_event_pass());
    EXPECT_EQ(logs.count(warning, "usb transfer completion threw: callback failure"), 1u);
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_EQ(live_transfers(), 0);
    // Both clients share this one handle, so a missed close by either of them would leave the
    // count above zero.
    EXPECT_EQ(handle->open_count(), 0u);  // both clients' opens were closed by their post steps
}

// A client whose pre step throws (hides the base step; create calls it on the
// derived type).
struct throwing_client : client {
    using client::client;
    // Counts calls so that the test can tell that the post step ran exactly once after the throw.
    int post_calls = 0;
    void pre_process_events() {
        // The base step runs before the throw, so the client has already done its part of entering
        // the pass when the exception leaves.
        client::pre_process_events();
        throw std::runtime_error("pre step failure");
    }
    void post_process_events() {
        ++post_calls;
        client::post_process_events();
    }
};

TEST_F(context_test, throwing_pre_step_still_gets_post_steps_and_releases) {
    // The template argument matters: the hiding steps are found through the static type, so
    // creating it as a plain client would call the base steps and nothing would throw. This client
    // is neither initialised nor started; being created is enough for the context to run its
    // steps.
    auto bad = ctx->create<throwing_client>(
        [&](std::shared_ptr<context> owner) { return std::make_shared<throwing_client>(owner, 50ms, "A000001", 3); });
    auto good = ctx->create(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(owner, 50ms, "B000002", 3); });
    ASSERT_TRUE(good->init(handle));
    ASSERT_TRUE(good->start());
    int reads = 0;
    good->set_channel_raw_sent_callback([&](std::uint8_t, std::vector<std::uint8_t>) { ++reads; });
    good->send_channel_raw_command(0, 0ms);
    std::weak_ptr<device_handle> watch = handle;
    // With the fixture's reference gone, the handle lives on through the client and its transfer,
    // so the weak pointer shows whether the client still owns it.
    handle.reset();
    log_capture logs;
    // Starts as false so that the check for true proves that the pass returned a value of its own.
    bool result = false;
    EXPECT_NO_THROW(result = ctx->process_events());
    EXPECT_TRUE(result);
    EXPECT_EQ(logs.count(warning, "pre step of usb client threw: pre step failure"), 1u);
    // The other client's read went out and completed in the same pass, so the throw did not cut
    // the loop over the clients short.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(bad->post_calls, 1);
    EXPECT_FALSE(good->in_event_pass());
    // The post step closed the read's open; the client still holds the handle.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.lock()->open_count(), 0u);
}

TEST_F(context_test, create_needs_shared_ownership) {
    // A context on the stack has no shared_ptr owner, so there is nothing to hand to the factory.
    // The exception must come before the factory runs and before a client is registered.
    context plain(20ms, 0us);
    bool called = false;
    EXPECT_THROW(plain.create<client>([&](std::shared_ptr<context>) {
        called = true;
        return std::shared_ptr<client>();
    }),
                 std::bad_weak_ptr);
    EXPECT_FALSE(called);
    EXPECT_EQ(plain.client_count(), 0u);
}

TEST_F(context_test, failed_initialisation_leaves_a_null_context) {
    bus().fail_init(LIBUSB_ERROR_OTHER);
    log_capture logs;
    auto c = std::make_shared<context>(20ms, 0us);
    EXPECT_EQ(c->usb_context(), nullptr);
    EXPECT_EQ(logs.count(warning, "failed to initialize libusb context with error_name(LIBUSB_ERROR_OTHER)"), 1u);
    // With nothing in flight the pass succeeds even though there is no libusb context.
    EXPECT_TRUE(c->process_events());
}

TEST_F(context_test, deferred_releases_drop_after_post_steps) {
    std::weak_ptr<device_handle> watch = handle;
    int completions = 0;
    ASSERT_TRUE(read_raw(completions));
    handle.reset();  // the transfer is now the only owner
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(completions, 1);
    // Destroying the transfer releases the last reference, so the handle must be gone by the time
    // the pass returns, after the completion has run.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(bus().open_handles(), 0);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
