#pragma once
// The single shared entry point to libusb for every USB sensor: owns the libusb
// context, counts the control transfers in flight, keeps the registered protocol
// clients and runs event passes. It has no thread: the owner runs the passes
// from a timer (and, where libusb has pollable descriptors, whenever one of
// them is ready), and submissions, completions and client steps all run on
// that one thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct libusb_context;
struct libusb_transfer;

namespace sorvik::protocol::usb {

class client;
class device_handle;

// Makes the libusb context; holds null when libusb could not be initialised.
std::shared_ptr<libusb_context> create_context();

// One descriptor that libusb wants watched: readable or writable readiness
// means process_ready_events() has work.
struct event_source {
    int fd = -1;
    bool write = false;
};

class context : public std::enable_shared_from_this<context> {
public:
    struct client_entry {
        std::function<void()> pre_step;
        std::function<void()> post_step;
        std::shared_ptr<client> owner;
    };

    // events_duration bounds the pumping time of one pass (counted from the
    // start of the pass); handle_events_timeout is handed to every libusb
    // event-handling call. Never fails: a libusb initialisation failure leaves
    // a null libusb context.
    context(std::chrono::milliseconds events_duration, std::chrono::microseconds handle_events_timeout);

    ~context();

    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // One event pass: pre steps of every registered client, libusb pumping while
    // transfers are in flight (at most events_duration), post steps, then the
    // deferred device-handle releases. False only when a libusb event-handling
    // call failed. Never throws; a throwing client step is logged and the pass
    // goes on.
    bool process_events() const;

    // A pass that never waits: pre steps, one non-blocking libusb call when a
    // transfer is in flight (it delivers whatever has completed, and expires
    // timeouts), post steps. For owners that wait on event_sources() instead of
    // pumping. False only when the libusb call failed. `descriptor_ready`
    // says a watched descriptor woke the caller: libusb is then called even
    // with nothing in flight, since only its event handling clears what made
    // the descriptor readable (its internal wake-up event, hotplug messages);
    // skipping it would leave the descriptor ready and the watcher spinning.
    bool process_ready_events(bool descriptor_ready = false) const;

    // Passes whose libusb calls block until a completion arrives or `wait`
    // (counted from the call) is over, until nothing is in flight. True when
    // nothing is in flight at the end.
    bool finish_transfers(std::chrono::milliseconds wait) const;

    // Asks libusb to cancel every transfer in flight; their completions (with
    // a cancelled status) run in a later pass. Returns how many were accepted.
    std::size_t cancel_transfers() const;

    // Time until the earliest command of any registered client is due (zero or
    // less: due now); nothing when no client has a command pending.
    std::optional<std::chrono::nanoseconds> time_until_due() const;

    // The descriptors libusb wants watched; empty where libusb has none (then
    // only process_events() can pump) or without a libusb context.
    std::vector<event_source> event_sources() const;
    // Whether libusb's transfer timeouts also show on those descriptors.
    bool event_sources_handle_timeouts() const;
    // Changes whenever libusb adds or removes a descriptor (any thread).
    std::uint64_t event_sources_generation() const noexcept {
        return event_sources_generation_.load(std::memory_order_acquire);
    }
    // The descriptor numbers libusb added or removed since the last call (a
    // number may be closed and reused in between: drop what was known of it);
    // a lone -1 means all of them (the list is bounded if nobody collects it).
    std::vector<int> take_changed_event_sources();

    // Registers the client made by factory (called with this context's own
    // shared pointer) and returns it. Throws std::bad_weak_ptr when the context
    // is not owned by a shared pointer. Entries stay until
    // release_finished_clients() drops them.
    template <typename Client>
    std::shared_ptr<Client> create(std::function<std::shared_ptr<Client>(std::shared_ptr<context>)> factory) {
        auto self = shared_from_this();
        auto result = factory(std::move(self));
        // The steps use a plain pointer: the entry's owner keeps the client
        // alive for as long as the steps exist.
        Client* raw = result.get();
        entries.push_back(
            client_entry{[raw] { raw->pre_process_events(); }, [raw] { raw->post_process_events(); }, result});
        return result;
    }

    // The same for the protocol client, callable with a plain lambda.
    std::shared_ptr<client> create(std::function<std::shared_ptr<client>(std::shared_ptr<context>)> factory);

    // Drops the entries of protocol clients that are stopped (no transfer of
    // theirs is in flight any more) and that nobody but this context holds, and
    // returns how many went. Such a client can never be used again, and each one
    // holds this context: without this the context and every client it made
    // keep each other alive. Does nothing inside an event pass or while any
    // transfer is in flight.
    std::size_t release_finished_clients();

    // Transfer bookkeeping (transfer handles and completions only).
    void increment_active_transfers();
    void decrement_active_transfers();
    void defer_release(std::shared_ptr<device_handle> handle) const;
    // A submitted transfer until its completion starts (for cancel_transfers).
    void track_transfer(libusb_transfer* transfer) const;
    void untrack_transfer(libusb_transfer* transfer) const;

    const std::shared_ptr<libusb_context>& usb_context() const noexcept { return usb_context_; }
    std::uint64_t active_transfers() const noexcept { return active_transfers_; }
    std::chrono::milliseconds events_duration() const noexcept { return events_duration_; }
    std::chrono::microseconds handle_events_timeout() const noexcept { return handle_events_timeout_; }
    std::size_t client_count() const noexcept { return entries.size(); }

private:
    template <typename Pump>
    bool run_pass(Pump&& pump) const;
    void run_pre_steps() const;
    void run_post_steps() const;
    static void on_event_source_changed(int fd, short events, void* user_data);
    static void on_event_source_removed(int fd, void* user_data);

    std::chrono::milliseconds events_duration_;
    std::chrono::microseconds handle_events_timeout_;
    mutable std::uint64_t active_transfers_ = 0;
    std::shared_ptr<libusb_context> usb_context_;
    std::vector<client_entry> entries;
    mutable std::vector<std::shared_ptr<device_handle>> deferred_releases;
    mutable bool in_event_pass = false;
    mutable std::vector<libusb_transfer*> in_flight;
    std::atomic<std::uint64_t> event_sources_generation_{0};
    std::mutex changed_sources_mutex_;
    std::vector<int> changed_sources_;
};

}  // namespace sorvik::protocol::usb
