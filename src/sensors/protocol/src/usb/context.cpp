#include <sorvik/protocol/usb/context.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <mutex>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <libusb.h>

#include <sorvik/common/lock.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb {

namespace {

constexpr std::int64_t microseconds_per_second = 1'000'000;
constexpr std::size_t max_changed_sources = 1024;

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
    : events_duration_(events_duration), handle_events_timeout_(handle_events_timeout), usb_context_(create_context()) {
    if (usb_context_) {
        libusb_set_pollfd_notifiers(usb_context_.get(), &context::on_event_source_changed,
                                    &context::on_event_source_removed, this);
    }
}

context::~context() {
    // The libusb context may outlive this object through usb_context().
    if (usb_context_) {
        libusb_set_pollfd_notifiers(usb_context_.get(), nullptr, nullptr, nullptr);
    }
}

// libusb calls these from whichever thread opens or closes a device.
void context::on_event_source_changed(int fd, short, void* user_data) { on_event_source_removed(fd, user_data); }

void context::on_event_source_removed(int fd, void* user_data) {
    if (user_data == nullptr) {
        return;
    }
    auto* self = static_cast<context*>(user_data);
    {
        std::lock_guard<std::mutex> lock(self->changed_sources_mutex_);
        auto& changed = self->changed_sources_;
        // Nobody may be collecting (no watcher): past a bound the list
        // collapses into -1, "every descriptor changed".
        const bool collapsed = !changed.empty() && changed.front() == -1;
        if (!collapsed && changed.size() >= max_changed_sources) {
            changed.assign(1, -1);
        } else if (!collapsed) {
            changed.push_back(fd);
        }
    }
    self->event_sources_generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<int> context::take_changed_event_sources() {
    std::lock_guard<std::mutex> lock(changed_sources_mutex_);
    return std::exchange(changed_sources_, {});
}

// Pre steps, then pump (a callable returning the pass result), then post steps
// and the deferred releases, whichever way pump leaves.
template <typename Pump>
bool context::run_pass(Pump&& pump) const {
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
    return pump();
}

bool context::process_events() const {
    const auto start = std::chrono::steady_clock::now();
    timeval tv = to_timeval(handle_events_timeout_);

    return run_pass([&] {
        const auto deadline = start + events_duration_;
        for (;;) {
            if (std::chrono::steady_clock::now() >= deadline) {
                SORVIK_LOG_TRACE("process event finished, but with some pending transfers({})", active_transfers_);
                return true;
            }
            if (active_transfers_ == 0) {
                SORVIK_LOG_DEBUG("skipping libusb handle events since there is no active transfers");
                return true;
            }
            // Without a libusb context nothing can be pumped (and libusb would
            // crash on the missing default context).
            const int rc =
                usb_context_ ? libusb_handle_events_timeout(usb_context_.get(), &tv) : LIBUSB_ERROR_NOT_FOUND;
            if (rc < 0) {
                SORVIK_LOG_WARNING("libusb_handle_events failed: {}", libusb_error_name(rc));
                return false;
            }
        }
    });
}

bool context::process_ready_events(bool descriptor_ready) const {
    return run_pass([&] {
        if (!usb_context_ || (active_transfers_ == 0 && !descriptor_ready)) {
            return true;
        }
        timeval tv{};
        const int rc = libusb_handle_events_timeout(usb_context_.get(), &tv);
        if (rc < 0) {
            SORVIK_LOG_WARNING("libusb_handle_events failed: {}", libusb_error_name(rc));
            return false;
        }
        return true;
    });
}

bool context::finish_transfers(std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (active_transfers_ > 0 && usb_context_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        // Each pass blocks in libusb until a completion arrives or time is up.
        const bool ok = run_pass([&] {
            timeval tv = to_timeval(left);
            const int rc = libusb_handle_events_timeout(usb_context_.get(), &tv);
            if (rc < 0) {
                SORVIK_LOG_WARNING("libusb_handle_events failed: {}", libusb_error_name(rc));
                return false;
            }
            return true;
        });
        if (!ok) {
            break;
        }
    }
    return active_transfers_ == 0;
}

std::size_t context::cancel_transfers() const {
    std::size_t accepted = 0;
    // A copy: nothing completes inside libusb_cancel_transfer, but keep the
    // loop independent of the list all the same.
    const auto transfers = in_flight;
    for (auto* transfer : transfers) {
        const int rc = libusb_cancel_transfer(transfer);
        if (rc == 0) {
            ++accepted;
        } else if (rc != LIBUSB_ERROR_NOT_FOUND) {
            SORVIK_LOG_WARNING("failed to cancel usb transfer with error_name({})", libusb_error_name(rc));
        }
    }
    return accepted;
}

std::vector<event_source> context::event_sources() const {
    std::vector<event_source> sources;
    if (!usb_context_) {
        return sources;
    }
    const libusb_pollfd** list = libusb_get_pollfds(usb_context_.get());
    if (list == nullptr) {
        return sources;
    }
    for (const libusb_pollfd** at = list; *at != nullptr; ++at) {
        sources.push_back(event_source{(*at)->fd, ((*at)->events & POLLOUT) != 0});
    }
    libusb_free_pollfds(list);
    return sources;
}

std::optional<std::chrono::nanoseconds> context::time_until_due() const {
    std::optional<std::chrono::nanoseconds> earliest;
    for (const auto& entry : entries) {
        if (!entry.owner) {
            continue;
        }
        const auto due = entry.owner->time_until_due();
        if (due && (!earliest || *due < *earliest)) {
            earliest = due;
        }
    }
    return earliest;
}

bool context::event_sources_handle_timeouts() const {
    return usb_context_ && libusb_pollfds_handle_timeouts(usb_context_.get()) != 0;
}

void context::track_transfer(libusb_transfer* transfer) const { in_flight.push_back(transfer); }

void context::untrack_transfer(libusb_transfer* transfer) const {
    const auto it = std::find(in_flight.begin(), in_flight.end(), transfer);
    if (it != in_flight.end()) {
        *it = in_flight.back();
        in_flight.pop_back();
    }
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
    const auto finished = [](const client_entry& e) {
        return e.owner && e.owner.use_count() == 1 && !e.owner->started();
    };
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
