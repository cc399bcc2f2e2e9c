// Fake libusb-1.0 with simulated sensor firmware (see usb_sim.hpp).

#include "usb_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <libusb.h>

using sorvik::usb_sim::device_state;

// Every libusb function here works on one shared bus object under its mutex. Submitting a transfer
// records its setup packet, attaches a scripted fault if one matches, and queues it as pending. An
// event-handling call takes the transfers that are ready, fills in their outcome from the fault or
// from the simulated firmware, releases the mutex and then runs the callbacks. A timer descriptor
// mirrors when the next transfer is due, so callers can poll it as they would poll libusb's own.
// Code that changes the pending set or its due times has to re-arm that timer.
struct libusb_context {
    // The one descriptor get_pollfds reports (the bus's readiness timer).
    libusb_pollfd pollfd{-1, POLLIN};
    libusb_pollfd_added_cb added = nullptr;
    libusb_pollfd_removed_cb removed = nullptr;
    void* notifier_data = nullptr;
};

// Counted by refs: one for the bus while plugged, one per device list entry, one per
// libusb_ref_device and one per open handle. The state is held by shared_ptr so that pending
// transfers can still read it after the device object has been deleted.
struct libusb_device {
    std::shared_ptr<device_state> state;
    int refs = 1;
};

// Owns one reference to dev, taken in libusb_open and given back in libusb_close.
struct libusb_device_handle {
    libusb_device* dev = nullptr;
};

namespace sorvik::usb_sim {

namespace {

using steady = std::chrono::steady_clock;

// One submitted transfer between libusb_submit_transfer and its delivery. It does not own the
// libusb_transfer, which must stay allocated until the callback has run.
struct pending_transfer {
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<device_state> state;
    // Chosen at submission and acted on at delivery, so a fault injected in between does not
    // affect this transfer.
    std::optional<fault> applied;
    std::int64_t deadline_ms = 0;  // hung transfers: simulated clock at which they time out
    // Index into impl::records, or the largest size_t after clear_transfers() has removed the
    // record.
    std::size_t record = 0;
    steady::time_point ready_at{};  // submission plus the bus latency
    bool cancelled = false;
};

// Check byte of a frame: {0x02, 0x05} gives 0x07, and an empty input gives 0.
std::uint8_t xor_of(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t x = 0;
    for (auto b : bytes) {
        x ^= b;
    }
    return x;
}

// Writes the low byte first by shifting the bit pattern, so the wire order does not depend on the
// host: 1.0 becomes 00 00 00 00 00 00 F0 3F.
void append_double(std::vector<std::uint8_t>& out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
}

// Inverse of append_double. It reads eight bytes without a length check, so the caller must have
// that many behind the pointer.
double read_double(const std::uint8_t* at) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Builds length, type, then each byte as a 16-bit little-endian unit: "AB" becomes 06 03 41 00 42
// 00. The length field is one byte, so it holds for texts of up to 126 characters.
std::vector<std::uint8_t> string_descriptor(const std::string& text) {
    std::vector<std::uint8_t> out{0, LIBUSB_DT_STRING};
    for (unsigned char c : text) {
        out.push_back(c);
        out.push_back(0);
    }
    out[0] = static_cast<std::uint8_t>(out.size());
    return out;
}

}  // namespace

// Holds the state behind bus and the libusb functions. The helpers below do not lock and expect
// the caller to hold the mutex; it is not recursive, so they must not call the public bus methods,
// which lock it themselves.
struct bus::impl {
    mutable std::mutex mutex;
    // Readable (expired) exactly while some pending transfer is ready to be
    // delivered; re-armed for the next one whenever the pending set changes.
    int ready_fd = -1;
    std::optional<steady::time_point> armed_at;  // what ready_fd is armed for
    std::chrono::nanoseconds latency{0};
    bool pollfds_enabled = true;
    // libusb's own wake-up: the descriptor reads ready until an event-handling
    // call drains it, whether or not a transfer is pending.
    bool wake_pending = false;
    std::uint64_t cancel_calls = 0;
    std::vector<libusb_device*> devices;  // plug order; the bus holds one reference each
    std::deque<pending_transfer> pending;
    std::vector<transfer_record> records;
    std::int64_t clock_ms = 0;
    // This and list_error are used up by the next call they make fail.
    std::optional<int> init_error;
    std::optional<int> list_error;
    int events_error = 0;
    unsigned events_error_times = 0;
    unsigned alloc_failures = 0;
    // Counts of objects that exist now, raised on allocation and lowered on release. reset()
    // leaves them alone, so a leak stays visible across tests.
    std::int64_t live_transfers = 0;
    std::int64_t live_contexts = 0;
    std::uint64_t events_calls = 0;
    std::uint64_t null_context_calls = 0;
    std::pair<long long, long long> last_timeout{0, 0};

    libusb_device* find_device(const std::string& serial) {
        for (auto* d : devices) {
            if (d->state->config.serial == serial) {
                return d;
            }
        }
        return nullptr;
    }

    // Takes the first matching fault of the device's script (lock held).
    std::optional<fault> take_fault(device_state& state, std::optional<std::uint8_t> request, bool open) {
        // The script is searched in injection order. Faults that do not fit are passed over and
        // stay in place, so a fault for 0xFA waits while a 0xFE request goes by.
        for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
            const bool is_open_fault = it->kind == fault_kind::open_error;
            if (is_open_fault != open) {
                continue;
            }
            // A fault without a request code fits any transfer.
            if (!open && it->request && request && *it->request != *request) {
                continue;
            }
            // A matching transfer uses up one skip and the search goes on with later faults. With
            // skip 3, the first three matches pass and the fourth is hit.
            if (it->skip > 0) {
                --it->skip;
                continue;
            }
            // Copied before the erase below, which would destroy the element that it points to.
            fault f = *it;
            if (--it->times == 0) {
                state.faults.erase(it);
            }
            return f;
        }
        return std::nullopt;
    }

    // The pointer may be dangling afterwards, so a caller must not use it again unless it holds
    // another reference.
    void drop_device(libusb_device* d) {
        if (--d->refs == 0) {
            delete d;
        }
    }

    // The firmware's answer to one vendor request; stall when empty (lock held).
    std::optional<std::vector<std::uint8_t>> firmware(device_state& s, std::uint8_t code, std::uint16_t value,
                                                      std::uint16_t index) {
        auto& channels = s.config.channels;
        // Gives null for a channel the sensor does not have, which the cases below turn into a
        // stall.
        const auto channel = [&](std::uint16_t c) -> sorvik::usb_sim::channel* {
            return c < channels.size() ? &channels[c] : nullptr;
        };
        // Every request but the calibration writes carries its arguments in
        // wValue only: a sensor refuses a frame with anything in wIndex.
        const bool index_free = code != 0x21 && code != 0x23 && code != 0xFA;
        if (index_free && index != 0) {
            return std::nullopt;
        }
        switch (code) {
        case 0x02:
            if (value != 0) {
                return std::nullopt;
            }
            // A configured count overrides the real one, so a sensor can claim more or fewer
            // channels than it answers for.
            return std::vector<std::uint8_t>{
                s.config.reported_channel_count.value_or(static_cast<std::uint8_t>(channels.size()))};
        case 0x01:
            if (auto* c = channel(value)) {
                // The reply has room for one byte, so a chip id above 255 arrives as its low byte.
                return std::vector<std::uint8_t>{static_cast<std::uint8_t>(c->chip_id & 0xFF)};
            }
            return std::nullopt;
        case 0x11:
            if (auto* c = channel(value)) {
                return c->calibration;
            }
            return std::nullopt;
        case 0x10:
            if (auto* c = channel(value)) {
                return c->raw;
            }
            return std::nullopt;
        case 0x20:
            // A channel without stored user points stalls, which is how a client learns that the
            // feature is missing there.
            if (auto* c = channel(value); c && c->user_points) {
                return points_bytes(*c->user_points);
            }
            return std::nullopt;
        case 0x21:
        case 0x23:
            // Index 0xFFFF commits what the earlier chunks left in write_buffer. Value 0x0201
            // stores point 1 of channel 2; under 0x23, 0x0281 stores coefficient 1 of that
            // channel.
            if (index == 0xFFFF) {
                const std::uint8_t ch = static_cast<std::uint8_t>(value >> 8);
                const std::uint8_t low = static_cast<std::uint8_t>(value & 0xFF);
                auto* c = channel(ch);
                if (c == nullptr) {
                    return std::nullopt;
                }
                // Bit 7 has this meaning under 0x23 alone. Under 0x21 the same value falls through
                // to the point branch and is refused there as an index of 3 or more.
                if (code == 0x23 && (low & 0x80) != 0) {
                    const std::uint8_t k = low & 0x7F;
                    if (k >= 3) {
                        return std::nullopt;
                    }
                    c->coeffs[k] = read_double(s.write_buffer.data());
                } else {
                    if (low >= 3) {
                        return std::nullopt;
                    }
                    // Committing one point on a channel without any starts from zeros, so the
                    // other two points read back as 0.0 rather than as missing.
                    std::array<double, 6> points = c->user_points.value_or(std::array<double, 6>{});
                    points[2 * low] = read_double(s.write_buffer.data());
                    points[2 * low + 1] = read_double(s.write_buffer.data() + 8);
                    c->user_points = points;
                }
                return std::vector<std::uint8_t>{};
            }
            // Chunks carry two bytes at even offsets, so 14 is the last one and fills bytes 14 and
            // 15, the end of the second double.
            if (index > 14 || index % 2 != 0) {
                return std::nullopt;
            }
            // The high byte goes to the lower offset: 0xF03F at offset 6 stores F0 at 6 and 3F at
            // 7. The buffer belongs to the sensor, not to a channel, and a commit does not clear
            // it.
            s.write_buffer[index] = static_cast<std::uint8_t>(value >> 8);
            s.write_buffer[index + 1] = static_cast<std::uint8_t>(value & 0xFF);
            return std::vector<std::uint8_t>{};
        case 0x30: s.co2.frc_ppm = value; return std::vector<std::uint8_t>{};
        case 0x31:
            if (value > 1) {
                return std::nullopt;
            }
            s.co2.asc_enabled = value != 0;
            return std::vector<std::uint8_t>{};
        case 0x32:
            if (value != 0) {
                return std::nullopt;
            }
            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(s.co2.asc_enabled ? 1 : 0)};
        case 0xFE:
            if (value != s.config.kz_write_guard) {
                // A wrong guard also takes back an unlock granted by an earlier correct one.
                s.co2.kz_unlocked = false;
                return std::nullopt;
            }
            s.co2.kz_unlocked = true;
            return std::vector<std::uint8_t>{};
        case 0xFA:
            // The unlock lasts for one value request, accepted or not, so each write has to send
            // the guard again.
            if (!s.co2.kz_unlocked || (index != 1 && index != 10 && index != 100 && index != 1000 && index != 10000)) {
                s.co2.kz_unlocked = false;
                return std::nullopt;
            }
            s.co2.kz_unlocked = false;
            // The largest product, 65535 x 10000 = 655350000, fits in an int.
            s.co2.kz_ppm = static_cast<int>(value) * static_cast<int>(index);
            return std::vector<std::uint8_t>{};
        case 0xFB:
            if (value != 2) {
                return std::nullopt;
            }
            ++s.vcp_switches;
            return std::vector<std::uint8_t>{};
        case 0xFD:
            if (value != 0) {
                return std::nullopt;
            }
            ++s.resets;
            return std::vector<std::uint8_t>{};
        default: return std::nullopt;
        }
    }

    // Fills in the outcome of one transfer that is being delivered (lock held).
    void finish(pending_transfer& p) {
        // Decides the outcome in a fixed order: cancellation, unplugged device, a fault that
        // replaces the answer, then the firmware, whose answer a fault may still alter. It sets
        // the status and data but leaves the callback to the caller, which runs it without the
        // lock.
        libusb_transfer* t = p.transfer;
        device_state& s = *p.state;
        // The setup packet fills the first eight bytes, with its 16-bit fields low byte first:
        // wValue 0x0201 is stored as 01 02.
        unsigned char* setup = t->buffer;
        const std::uint8_t code = setup[1];
        const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
        const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
        const std::uint16_t length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
        transfer_record& record = records[p.record];

        t->actual_length = 0;
        // Cuts the reply to wLength and puts it behind the setup packet. The copy fits because
        // submission required the transfer length to be exactly the setup size plus wLength. The
        // record gets the same cut bytes, so tests see what the client saw.
        const auto end = [&](libusb_transfer_status status, const std::vector<std::uint8_t>& bytes) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), length);
            if (n > 0) {
                std::memcpy(t->buffer + LIBUSB_CONTROL_SETUP_SIZE, bytes.data(), n);
            }
            t->actual_length = static_cast<int>(n);
            t->status = status;
            record.completed = true;
            record.status = status;
            record.reply.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        };

        if (p.cancelled) {
            end(LIBUSB_TRANSFER_CANCELLED, {});
            return;
        }
        if (!s.plugged) {
            end(LIBUSB_TRANSFER_NO_DEVICE, {});
            return;
        }
        // These kinds end the transfer before the firmware sees the request, so the sensor's
        // settings stay as they were.
        if (p.applied) {
            switch (p.applied->kind) {
            case fault_kind::stall: end(LIBUSB_TRANSFER_STALL, {}); return;
            case fault_kind::timeout:
            case fault_kind::hang: end(LIBUSB_TRANSFER_TIMED_OUT, {}); return;
            case fault_kind::error: end(LIBUSB_TRANSFER_ERROR, {}); return;
            case fault_kind::disconnect:
                unplug_locked(s);
                end(LIBUSB_TRANSFER_NO_DEVICE, {});
                return;
            case fault_kind::frame: end(LIBUSB_TRANSFER_COMPLETED, p.applied->bytes); return;
            case fault_kind::payload: end(LIBUSB_TRANSFER_COMPLETED, make_frame(code, p.applied->bytes)); return;
            default: break;
            }
        }
        // Only device-to-host vendor requests with the full data stage reach
        // the firmware.
        if (setup[0] != 0xC0 || length != 64) {
            end(LIBUSB_TRANSFER_STALL, {});
            return;
        }
        // From here on the request has taken effect. A set request whose reply is then corrupted
        // fails for the client although the sensor has stored the new value.
        const auto answer = firmware(s, code, value, index);
        if (!answer) {
            end(LIBUSB_TRANSFER_STALL, {});
            return;
        }
        std::vector<std::uint8_t> frame = make_frame(code, *answer);
        if (p.applied) {
            switch (p.applied->kind) {
            case fault_kind::corrupt_check: frame.back() ^= 0xFF; break;
            case fault_kind::wrong_echo:
                frame.front() ^= 0x80;
                frame.back() ^= 0x80;  // the check byte fits the damaged frame
                break;
            // Taking the smaller size keeps resize from padding the frame with zeros when the
            // requested length exceeds it.
            case fault_kind::short_reply: frame.resize(std::min(frame.size(), p.applied->length)); break;
            default: break;
            }
        }
        end(LIBUSB_TRANSFER_COMPLETED, frame);
        if (p.applied && p.applied->kind == fault_kind::overlong_length) {
            // Claims more bytes than the 64 requested; the buffer itself was filled normally, so a
            // client that trusted this number would read past its data.
            t->actual_length = 200;
        }
        // The reset has been counted and the reply bytes stay in place, but the status says that
        // the device is gone.
        if (code == 0xFD && s.config.reset_disconnects) {
            unplug_locked(s);
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
            record.status = LIBUSB_TRANSFER_NO_DEVICE;
        }
    }

    // Does nothing the second time. It does not re-arm the timer, so callers must do that
    // themselves, since pending transfers of this sensor become due at once.
    void unplug_locked(device_state& s) {
        if (!s.plugged) {
            return;
        }
        s.plugged = false;
        for (auto it = devices.begin(); it != devices.end(); ++it) {
            if ((*it)->state.get() == &s) {
                libusb_device* d = *it;
                devices.erase(it);
                // This may delete the device and with it the last owner of s, which is therefore
                // not touched again here. finish() can go on using the state because its pending
                // transfer shares it.
                drop_device(d);
                break;
            }
        }
    }

    // When a pending transfer can be delivered; nullopt: not before bus.advance().
    std::optional<steady::time_point> ready_time(const pending_transfer& p) const {
        // Cancelled transfers and those of an unplugged sensor skip the latency and even a hang,
        // so a client can always collect them.
        if (p.cancelled || !p.state->plugged) {
            return steady::time_point::min();
        }
        // A hang is measured on the simulated clock: submitted at 0 with a timeout of 50, it stays
        // pending until advance() has moved the clock to 50.
        if (p.applied && p.applied->kind == fault_kind::hang && clock_ms < p.deadline_ms) {
            return std::nullopt;
        }
        return p.ready_at;
    }

    // A transfer without a due time is not ready at any moment.
    bool ready(const pending_transfer& p, steady::time_point now) const {
        const auto at = ready_time(p);
        return at && *at <= now;
    }

    // Arms the readiness timer for the earliest deliverable transfer (at once
    // when one is ready), or disarms it; arming also clears an expiry that
    // nobody read, like a descriptor that libusb has drained (lock held).
    // Like libusb with its own timer, it is set only when the earliest time
    // changes: an expiry for the same time still stands for the same transfer,
    // and setting it again on every submission would cost the simulation a
    // system call per request that no real bus pays.
    void rearm() {
        // Without a timer there is nothing to arm, and libusb_get_pollfds then reports no
        // descriptors.
        if (ready_fd < 0) {
            return;
        }
        std::optional<steady::time_point> earliest;
        for (const auto& p : pending) {
            if (const auto at = ready_time(p); at && (!earliest || *at < *earliest)) {
                earliest = at;
            }
        }
        if (wake_pending) {
            earliest = steady::time_point{};  // in the past: readable at once
        }
        if (earliest == armed_at) {
            return;  // armed for that already: readable exactly when it is due
        }
        armed_at = earliest;
        // Left at zero when nothing is due, which disarms the timer.
        itimerspec spec{};
        if (earliest) {
            // An expiry of zero would disarm the timer, and the due time of a cancelled transfer
            // is negative. Raising both to 1 ns after the clock's start gives a moment in the
            // past, so the descriptor turns readable at once.
            const auto ns = std::max<std::int64_t>(
                1, std::chrono::duration_cast<std::chrono::nanoseconds>(earliest->time_since_epoch()).count());
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        // steady_clock is CLOCK_MONOTONIC on Linux.
        timerfd_settime(ready_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }
};

// Created on first use and shared by the tests and the libusb functions, which take no bus
// argument.
bus& bus::instance() {
    static bus the_bus;
    return the_bus;
}

bus::bus() : impl_(std::make_unique<impl>()) {
    impl_->ready_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

// Closes the descriptor after reset(), because reset() still re-arms the timer.
bus::~bus() {
    reset();
    if (impl_->ready_fd >= 0) {
        ::close(impl_->ready_fd);
    }
}

bus::impl& bus::internals() { return *impl_; }

// Returns the bus to its starting state between tests. Contexts, transfers and handles that a test
// still holds are not freed, and the counts of live transfers and contexts are kept.
void bus::reset() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto* d : impl_->devices) {
        // Marked before the bus gives up its reference, so a handle that outlives the reset gets
        // LIBUSB_ERROR_NO_DEVICE instead of a working sensor.
        d->state->plugged = false;
        impl_->drop_device(d);
    }
    impl_->devices.clear();
    impl_->records.clear();
    impl_->clock_ms = 0;
    impl_->init_error.reset();
    impl_->list_error.reset();
    impl_->events_error = 0;
    impl_->events_error_times = 0;
    impl_->alloc_failures = 0;
    impl_->events_calls = 0;
    impl_->null_context_calls = 0;
    impl_->last_timeout = {0, 0};
    impl_->latency = std::chrono::nanoseconds{0};
    impl_->pollfds_enabled = true;
    impl_->wake_pending = false;
    impl_->cancel_calls = 0;
    // Transfers left pending by an earlier test are forgotten, never delivered:
    // their callbacks may point into objects that are gone.
    impl_->pending.clear();
    impl_->rearm();
}

// The returned reference points into the device's shared state and dangles once the sensor is
// unplugged and its last holder is gone. With two sensors of the same serial, lookups find the one
// plugged first.
device_state& bus::plug(device_config config) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto* d = new libusb_device{std::make_shared<device_state>(), 1};
    d->state->config = std::move(config);
    impl_->devices.push_back(d);
    return *d->state;
}

void bus::unplug(const std::string& serial) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto* d = impl_->find_device(serial)) {
        impl_->unplug_locked(*d->state);
    }
    // Makes the descriptor readable now for transfers that were waiting on this sensor, so a
    // client that polls learns of the loss.
    impl_->rearm();
}

// Returns null for an unknown serial and also for a sensor that has been unplugged.
device_state* bus::find(const std::string& serial) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto* d = impl_->find_device(serial);
    return d ? d->state.get() : nullptr;
}

// Adds to the end of the sensor's script. A serial that is not plugged is ignored, so the sensor
// has to be plugged first.
void bus::inject(const std::string& serial, fault f) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto* d = impl_->find_device(serial)) {
        d->state->faults.push_back(std::move(f));
    }
}

void bus::fail_init(int error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->init_error = error;
}

void bus::fail_device_list(int error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->list_error = error;
}

// The error is returned by the next given number of event-handling calls. Those calls deliver
// nothing, so pending transfers wait for a later one.
void bus::fail_handle_events(int error, unsigned times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->events_error = error;
    impl_->events_error_times = times;
}

void bus::fail_alloc(unsigned times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->alloc_failures = times;
}

// Moves the simulated clock, which matters to hung transfers; the bus latency runs on the real
// clock instead.
void bus::advance(std::chrono::milliseconds by) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clock_ms += by.count();
    impl_->rearm();
}

// Applies to transfers submitted from now on, since the due time is fixed at submission.
void bus::set_latency(std::chrono::nanoseconds latency) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->latency = latency;
}

// Makes the descriptor readable without any transfer being due, until an event-handling call
// clears the flag.
void bus::wake() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->wake_pending = true;
    impl_->rearm();
}

bool bus::wake_pending() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->wake_pending;
}

void bus::disable_pollfds() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pollfds_enabled = false;
}

// Counts every cancel request, including those answered with LIBUSB_ERROR_NOT_FOUND.
std::uint64_t bus::cancel_calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->cancel_calls;
}

std::vector<transfer_record> bus::transfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->records;
}

std::vector<transfer_record> bus::transfers(const std::string& serial) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<transfer_record> out;
    for (const auto& r : impl_->records) {
        if (r.serial == serial) {
            out.push_back(r);
        }
    }
    return out;
}

void bus::clear_transfers() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->records.clear();
    // Pending transfers hold indexes into the list just emptied. The marker tells the event
    // handling to add a blank record for them, where the old index would be out of range.
    for (auto& p : impl_->pending) {
        p.record = static_cast<std::size_t>(-1);
    }
}

std::size_t bus::pending_transfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pending.size();
}

std::int64_t bus::live_transfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->live_transfers;
}

std::int64_t bus::live_contexts() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->live_contexts;
}

// Sums over plugged sensors, so a handle still open on an unplugged one is not counted.
std::int64_t bus::open_handles() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::int64_t n = 0;
    for (auto* d : impl_->devices) {
        n += d->state->open_handles;
    }
    return n;
}

std::uint64_t bus::handle_events_calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->events_calls;
}

std::uint64_t bus::null_context_calls() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->null_context_calls;
}

std::pair<long long, long long> bus::last_events_timeout() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->last_timeout;
}

device_config make_sensor(const std::string& serial, std::vector<channel> channels) {
    device_config config;
    config.serial = serial;
    config.channels = std::move(channels);
    return config;
}

// Six doubles of eight bytes give the 48 bytes a user-calibration reply carries.
std::vector<std::uint8_t> points_bytes(const std::array<double, 6>& values) {
    std::vector<std::uint8_t> out;
    out.reserve(48);
    for (double v : values) {
        append_double(out, v);
    }
    return out;
}

// Wraps a payload as code, payload, check byte: code 0x02 with {0x05} gives 02 05 07. An empty
// payload gives the code twice, because the XOR of a single byte is that byte.
std::vector<std::uint8_t> make_frame(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(code);
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.push_back(xor_of(frame));
    return frame;
}

}  // namespace sorvik::usb_sim

// ---------------------------------------------------------------------------
// The libusb functions
// ---------------------------------------------------------------------------

namespace {
// Short way for the C functions to reach the shared state; each of them takes the mutex itself.
sorvik::usb_sim::bus::impl& sim() { return sorvik::usb_sim::bus::instance().internals(); }
}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Consumed here, so a second attempt to initialise succeeds.
    if (s.init_error) {
        const int rc = *s.init_error;
        s.init_error.reset();
        return rc;
    }
    ++s.live_contexts;
    if (ctx != nullptr) {
        *ctx = new libusb_context{};
        (*ctx)->pollfd.fd = s.ready_fd;
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.live_contexts;
    delete ctx;
}

// Serves error codes, which are negative, and transfer statuses, which are positive, in one
// switch. The value 0 belongs to both, hence the double name.
const char* LIBUSB_CALL libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
    }
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (ctx == nullptr) {
        // Real libusb falls back to its default context, which this program
        // never initialises: that crashes.
        ++s.null_context_calls;
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (s.list_error) {
        const int rc = *s.list_error;
        s.list_error.reset();
        return rc;
    }
    const std::size_t n = s.devices.size();
    // One entry more than needed, left zero by calloc, gives the null terminator that
    // libusb_free_device_list stops at.
    auto** out = static_cast<libusb_device**>(std::calloc(n + 1, sizeof(libusb_device*)));
    if (out == nullptr) {
        return LIBUSB_ERROR_NO_MEM;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = s.devices[i];
        // Each entry holds a reference, so a device unplugged while the list is in use stays
        // allocated until the list is released.
        ++out[i]->refs;
    }
    *list = out;
    return static_cast<ssize_t>(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (list == nullptr) {
        return;
    }
    auto& s = sim();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Without this flag the references pass to the caller, who then has to release each
        // device.
        if (unref_devices != 0) {
            for (auto** d = list; *d != nullptr; ++d) {
                s.drop_device(*d);
            }
        }
    }
    std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++dev->refs;
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
    if (dev == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.drop_device(dev);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto& c = dev->state->config;
    if (c.descriptor_error) {
        return LIBUSB_ERROR_IO;
    }
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 64;
    desc->idVendor = c.vendor_id;
    desc->idProduct = c.product_id;
    desc->bcdDevice = c.bcd_device;
    // These indexes must match the ones libusb_control_transfer answers with the manufacturer,
    // product and serial strings.
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    desc->iSerialNumber = 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return dev->state->config.bus_number;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    return dev->state->config.address;
}

// The last number of the port path is the port the device itself sits on; an empty path gives 0.
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto& ports = dev->state->config.port_numbers;
    return ports.empty() ? 0 : ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto& ports = dev->state->config.port_numbers;
    if (port_numbers_len <= 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Refused before anything is copied, so a buffer that is too small is left untouched.
    if (static_cast<int>(ports.size()) > port_numbers_len) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& state = *dev->state;
    if (!state.plugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Only open_error faults are considered here, and one is used up by the attempt.
    if (s.take_fault(state, std::nullopt, true)) {
        return LIBUSB_ERROR_ACCESS;
    }
    // The reference keeps the device allocated for the handle's lifetime, even if it is unplugged
    // meanwhile.
    ++dev->refs;
    ++state.open_handles;
    *dev_handle = new libusb_device_handle{dev};
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* dev_handle) {
    if (dev_handle == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The count is lowered first because dropping the reference may delete the device.
    --dev_handle->dev->state->open_handles;
    s.drop_device(dev_handle->dev);
    delete dev_handle;
}

// Synchronous path, used here for string descriptors alone. It skips the fault script and the
// transfer records, so reading strings does not shift which transfer a scripted fault hits.
int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (dev_handle == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    auto& state = *dev_handle->dev->state;
    if (!state.plugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (request_type != LIBUSB_ENDPOINT_IN || bRequest != LIBUSB_REQUEST_GET_DESCRIPTOR ||
        (wValue >> 8) != LIBUSB_DT_STRING) {
        return LIBUSB_ERROR_PIPE;
    }
    const std::uint8_t index = static_cast<std::uint8_t>(wValue & 0xFF);
    std::vector<std::uint8_t> bytes;
    // Overrides come before the language check, so a test can replace any string, even the
    // language list at index 0, with arbitrary bytes.
    if (auto it = state.config.string_overrides.find(index); it != state.config.string_overrides.end()) {
        bytes = it->second;
    } else if (index == 0) {
        // The list of languages: four bytes in total, with the single entry 0x0409, US English,
        // low byte first. Strings asked for in another language stall.
        bytes = {4, LIBUSB_DT_STRING, 0x09, 0x04};
    } else if (wIndex != 0x0409) {
        return LIBUSB_ERROR_PIPE;
    } else if (index == 1) {
        bytes = sorvik::usb_sim::string_descriptor(state.config.manufacturer);
    } else if (index == 2) {
        bytes = sorvik::usb_sim::string_descriptor(state.config.product);
    } else if (index == 3) {
        bytes = sorvik::usb_sim::string_descriptor(state.config.serial);
    } else {
        return LIBUSB_ERROR_PIPE;
    }
    // Cut to the caller's buffer as a device would do, while the length byte inside the descriptor
    // still gives the full size.
    const std::size_t n = std::min<std::size_t>(bytes.size(), wLength);
    if (n > 0) {
        std::memcpy(data, bytes.data(), n);
    }
    return static_cast<int>(n);
}

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int iso_packets) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.alloc_failures > 0) {
        --s.alloc_failures;
        return nullptr;
    }
    const std::size_t size = sizeof(libusb_transfer) +
                             sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(0, iso_packets));
    // Zeroed memory, so status, flags and callback start out as 0 and null.
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (t != nullptr) {
        t->num_iso_packets = iso_packets;
        ++s.live_transfers;
    }
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* transfer) {
    if (transfer == nullptr) {
        return;
    }
    auto& s = sim();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        --s.live_transfers;
    }
    std::free(transfer);
}

// Checks the transfer, picks its fault and queues it; nothing is answered before an event-handling
// call. A return other than success means that nothing was queued and no callback will follow.
int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* transfer) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (transfer == nullptr || transfer->dev_handle == nullptr || transfer->buffer == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL ||
        transfer->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Copied as a shared_ptr, so the state outlives the handle and the device until the transfer
    // is delivered.
    auto state = transfer->dev_handle->dev->state;
    if (!state->plugged) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    const unsigned char* setup = transfer->buffer;
    sorvik::usb_sim::transfer_record record;
    record.serial = state->config.serial;
    record.bm_request_type = setup[0];
    record.b_request = setup[1];
    record.w_value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    record.w_index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
    record.w_length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    record.timeout_ms = transfer->timeout;
    // The length is checked before a fault is taken, so a malformed transfer does not use up the
    // script.
    if (transfer->length != static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE + record.w_length)) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }

    auto applied = s.take_fault(*state, record.b_request, false);
    // The fault is used up, but the refused transfer leaves no record and is not counted among
    // those sent.
    if (applied && applied->kind == sorvik::usb_sim::fault_kind::submit_error) {
        return LIBUSB_ERROR_IO;
    }
    s.records.push_back(std::move(record));
    sorvik::usb_sim::pending_transfer p;
    p.transfer = transfer;
    p.state = state;
    p.applied = applied;
    p.deadline_ms = s.clock_ms + transfer->timeout;
    p.record = s.records.size() - 1;
    p.ready_at = sorvik::usb_sim::steady::now() + s.latency;
    s.pending.push_back(std::move(p));
    s.rearm();
    return LIBUSB_SUCCESS;
}

// Marks the transfer and makes it due at once; the callback still comes from the next
// event-handling call, with LIBUSB_TRANSFER_CANCELLED. The transfer must not be freed before that.
// A second cancel finds nothing to do.
int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* transfer) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.cancel_calls;
    for (auto& p : s.pending) {
        if (p.transfer == transfer) {
            if (p.cancelled) {
                return LIBUSB_ERROR_NOT_FOUND;
            }
            p.cancelled = true;
            s.rearm();
            return LIBUSB_SUCCESS;
        }
    }
    // Completed already, or never submitted.
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    auto& s = sim();
    std::vector<libusb_transfer*> done;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (ctx == nullptr) {
            ++s.null_context_calls;
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        ++s.events_calls;
        if (tv != nullptr) {
            s.last_timeout = {static_cast<long long>(tv->tv_sec), static_cast<long long>(tv->tv_usec)};
        }
        if (tv == nullptr || tv->tv_sec < 0 || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        // Checked before the wait, so a scripted error returns at once and leaves the pending
        // transfers and the wake-up as they are.
        if (s.events_error_times > 0) {
            --s.events_error_times;
            return s.events_error;
        }
        // Like libusb: wait up to the timeout for something to handle, then
        // handle whatever is ready (possibly nothing).
        const auto any_ready = [&s] {
            const auto now = sorvik::usb_sim::steady::now();
            return std::any_of(s.pending.begin(), s.pending.end(),
                               [&](const sorvik::usb_sim::pending_transfer& p) { return s.ready(p, now); });
        };
        // The wait is skipped for a zero timeout, a pending wake-up or a transfer that is already
        // due.
        if ((tv->tv_sec > 0 || tv->tv_usec > 0) && !s.wake_pending && !any_ready() && s.ready_fd >= 0) {
            const int fd = s.ready_fd;
            // The mutex is released while waiting, so another thread can submit, cancel or wake,
            // which re-arms the timer and ends the wait early.
            lock.unlock();
            pollfd waiting{fd, POLLIN, 0};
            timespec limit{static_cast<time_t>(tv->tv_sec), static_cast<long>(tv->tv_usec) * 1000};
            // A signal does not end the wait; the same limit is used again, so the waiting time
            // starts over.
            while (ppoll(&waiting, 1, &limit, nullptr) < 0 && errno == EINTR) {}
            lock.lock();
        }
        // Read again after the wait, because transfers that were not due before it may be due now.
        const auto now = sorvik::usb_sim::steady::now();
        for (auto it = s.pending.begin(); it != s.pending.end();) {
            if (s.ready(*it, now)) {
                if (it->record == static_cast<std::size_t>(-1)) {
                    // Records were cleared: keep an anonymous one for the outcome.
                    s.records.push_back({});
                    it->record = s.records.size() - 1;
                }
                s.finish(*it);
                done.push_back(it->transfer);
                // Removed before its callback runs, so the callback may submit the same transfer
                // again.
                it = s.pending.erase(it);
            } else {
                ++it;
            }
        }
        s.wake_pending = false;
        s.rearm();
    }
    // Callbacks run without the mutex because they submit follow-up transfers, and that would lock
    // it a second time. What they submit waits for the next call, so a chain of transfers needs
    // one call per step.
    for (auto* t : done) {
        if (t->callback != nullptr) {
            t->callback(t);
        }
    }
    return LIBUSB_SUCCESS;
}

const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context* ctx) {
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (ctx == nullptr) {
        ++s.null_context_calls;
        return nullptr;
    }
    // Platforms without pollable descriptors answer NULL.
    if (!s.pollfds_enabled || ctx->pollfd.fd < 0) {
        return nullptr;
    }
    // Two entries, the second left null as terminator. The first points into the context, so the
    // list must not be used after libusb_exit.
    auto** list = static_cast<const libusb_pollfd**>(std::calloc(2, sizeof(libusb_pollfd*)));
    if (list != nullptr) {
        list[0] = &ctx->pollfd;
    }
    return list;
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds) {
    // Frees the array alone; the descriptor entry belongs to the context.
    std::free(const_cast<libusb_pollfd**>(pollfds));
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*) {
    // Hung transfers time out through bus.advance(), which re-arms the timer.
    return 1;
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context* ctx, libusb_pollfd_added_cb added_cb,
                                             libusb_pollfd_removed_cb removed_cb, void* user_data) {
    if (ctx == nullptr) {
        return;
    }
    auto& s = sim();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The bus keeps one descriptor for its whole life, so they are never called.
    ctx->added = added_cb;
    ctx->removed = removed_cb;
    ctx->notifier_data = user_data;
}

}  // extern "C"
