#pragma once
// The single shared entry point to libusb for every USB sensor: owns the libusb
// context, counts the control transfers in flight, keeps the registered protocol
// clients and runs event passes. It has no thread: the owner calls
// process_events() from a timer, and submissions, completions and client steps
// all run on that one thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct libusb_context;

namespace sorvik::protocol::usb {

class client;
class device_handle;

// Makes the libusb context; holds null when libusb could not be initialised.
std::shared_ptr<libusb_context> create_context();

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

    context(const context&) = delete;
    context& operator=(const context&) = delete;

    // One event pass: pre steps of every registered client, libusb pumping while
    // transfers are in flight (at most events_duration), post steps, then the
    // deferred device-handle releases. False only when a libusb event-handling
    // call failed. Never throws; a throwing client step is logged and the pass
    // goes on.
    bool process_events() const;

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
        entries.push_back(client_entry{[raw] { raw->pre_process_events(); },
                                       [raw] { raw->post_process_events(); }, result});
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

    const std::shared_ptr<libusb_context>& usb_context() const noexcept { return usb_context_; }
    std::uint64_t active_transfers() const noexcept { return active_transfers_; }
    std::chrono::milliseconds events_duration() const noexcept { return events_duration_; }
    std::chrono::microseconds handle_events_timeout() const noexcept { return handle_events_timeout_; }
    std::size_t client_count() const noexcept { return entries.size(); }

private:
    void run_pre_steps() const;
    void run_post_steps() const;

    std::chrono::milliseconds events_duration_;
    std::chrono::microseconds handle_events_timeout_;
    mutable std::uint64_t active_transfers_ = 0;
    std::shared_ptr<libusb_context> usb_context_;
    std::vector<client_entry> entries;
    mutable std::vector<std::shared_ptr<device_handle>> deferred_releases;
    mutable bool in_event_pass = false;
};

}  // namespace sorvik::protocol::usb
