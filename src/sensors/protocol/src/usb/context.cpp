#include <sorvik/protocol/usb/context.hpp>

#include <exception>
#include <mutex>

#include <libusb.h>

#include <sorvik/common/lock.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb {

namespace {

constexpr std::int64_t microseconds_per_second = 1'000'000;

// libusb refuses a microsecond field of a second or more, so the timeout is
// split; a negative one polls.
timeval to_timeval(std::chrono::microseconds timeout) {
    const std::int64_t us = timeout.count() < 0 ? 0 : timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / microseconds_per_second);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % microseconds_per_second);
    return tv;
}

// A throwing client step must neither escape the pass nor skip the steps of the
// other clients.
void run_step(const std::function<void()>& step, const char* which) noexcept {
    if (!step) {
        return;
    }
    try {
        step();
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("{} step of usb client threw: {}", which, e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("{} step of usb client threw an unknown exception", which);
    }
}

}  // namespace

context::context(std::chrono::milliseconds events_duration, std::chrono::microseconds handle_events_timeout)
    : events_duration_(events_duration),
      handle_events_timeout_(handle_events_timeout),
      usb_context_(create_context()) {}

bool context::process_events() const {
    const auto start = std::chrono::steady_clock::now();
    timeval tv = to_timeval(handle_events_timeout_);
    bool result = true;

    sorvik::common::locker steps(
        [this] {
            in_event_pass = true;
            run_pre_steps();
        },
        [this] {
            run_post_steps();
            in_event_pass = false;
        });
    std::lock_guard<sorvik::common::locker> guard(steps);

    const auto deadline = start + events_duration_;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            SORVIK_LOG_TRACE("process event finished, but with some pending transfers({})", active_transfers_);
            break;
        }
        if (active_transfers_ == 0) {
            SORVIK_LOG_DEBUG("skipping libusb handle events since there is no active transfers");
            break;
        }
        // Without a libusb context nothing can be pumped (and libusb would
        // crash on the missing default context).
        const int rc = usb_context_ ? libusb_handle_events_timeout(usb_context_.get(), &tv) : LIBUSB_ERROR_NOT_FOUND;
        if (rc < 0) {
            SORVIK_LOG_WARNING("libusb_handle_events failed: {}", libusb_error_name(rc));
            result = false;
            break;
        }
    }
    return result;
}

void context::run_pre_steps() const {
    // Index loop: a step may register further clients.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        run_step(entries[i].pre_step, "pre");
    }
}

void context::run_post_steps() const {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        run_step(entries[i].post_step, "post");
    }
    // Released only now, so no device handle dies inside a libusb completion.
    auto releases = std::move(deferred_releases);
    deferred_releases.clear();
    for (auto& handle : releases) {
        handle.reset();
    }
}

std::shared_ptr<client> context::create(std::function<std::shared_ptr<client>(std::shared_ptr<context>)> factory) {
    return create<client>(std::move(factory));
}

std::size_t context::release_finished_clients() {
    // A completion still in flight may point at any client: wait until none is.
    if (in_event_pass || active_transfers_ > 0) {
        return 0;
    }
    // A stopped client has no completion in flight: each in-flight completion
    // keeps it started until it has run.
    const auto finished = [](const client_entry& e) { return e.owner && e.owner.use_count() == 1 && !e.owner->started(); };
    std::vector<std::shared_ptr<client>> released;
    for (auto it = entries.begin(); it != entries.end();) {
        if (finished(*it)) {
            released.push_back(std::move(it->owner));
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    const std::size_t count = released.size();
    // Released after the list is consistent again: their destructors run here.
    released.clear();
    return count;
}

void context::increment_active_transfers() { ++active_transfers_; }

void context::decrement_active_transfers() {
    if (active_transfers_ > 0) {
        --active_transfers_;
    }
}

void context::defer_release(std::shared_ptr<device_handle> handle) const {
    deferred_releases.push_back(std::move(handle));
}

}  // namespace sorvik::protocol::usb
