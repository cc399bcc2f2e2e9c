// USB detection, the client set, polling and per-serial commands.

#include <sorvik/device/usb/manager.hpp>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <asio/posix/stream_descriptor.hpp>
#define SORVIK_USB_WATCH_EVENTS 1
#else
#define SORVIK_USB_WATCH_EVENTS 0
#endif
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/log_format.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/device/usb/client.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/protocol/definitions.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::device::usb {

namespace {

using sorvik::common::recurrent_timer;
namespace proto = sorvik::protocol;

// Wait for transfers in flight to complete at stop before cancelling them,
// and for the cancellations themselves.
constexpr std::chrono::milliseconds cancel_wait{1000};

}  // namespace

// The libusb descriptors watched on the polling executor.
struct manager::event_watch_state {
#if SORVIK_USB_WATCH_EVENTS
    struct source {
        int fd = -1;
        bool write = false;
        std::unique_ptr<asio::posix::stream_descriptor> descriptor;
        bool armed = false;
    };
    std::vector<source> sources;
#endif
    std::uint64_t generation = 0;
    // One pass for commands that come due, on the events timer's grid.
    std::unique_ptr<asio::steady_timer> due_timer;
    std::optional<std::chrono::steady_clock::time_point> due_at;
};

std::optional<std::uint16_t> kz_write_guard_from_config(const nlohmann::json& configuration) {
    try {
        const nlohmann::json::json_pointer pointer{kz_write_guard_key};
        if (!configuration.contains(pointer)) {
            return std::nullopt;
        }
        const auto& value = configuration.at(pointer);
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xFFFF) {
            return static_cast<std::uint16_t>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 0xFFFF) {
            return static_cast<std::uint16_t>(value.get<std::int64_t>());
        }
        SORVIK_LOG_WARNING("configuration key({}) must be an integer within [0, 65535]: ignored", kz_write_guard_key);
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("configuration key({}) could not be read: {}", kz_write_guard_key, e.what());
    }
    return std::nullopt;
}

manager::manager(asio::any_io_executor polling, asio::any_io_executor detection, std::uint64_t max_drifts,
                 std::chrono::milliseconds min_gap, std::uint32_t max_retry, std::chrono::milliseconds polling_interval,
                 std::chrono::milliseconds pellnet_timeout, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds detection_interval, std::chrono::milliseconds detection_details_interval,
                 std::chrono::milliseconds events_interval, std::chrono::milliseconds libusb_max_duration,
                 std::chrono::microseconds libusb_events_processing_timeout, bool zam320, double pressure,
                 std::optional<std::uint16_t> kz_guard)
    : context(std::make_shared<proto::usb::context>(libusb_max_duration, libusb_events_processing_timeout)),
      max_number_drifts(max_drifts),
      min_interval(min_gap),
      client_max_retry(max_retry),
      client_polling_interval(polling_interval),
      client_pellnet_timeout(pellnet_timeout),
      client_timeout(timeout),
      libusb_interval(events_interval),
      zam320_enable(zam320),
      sea_level_pressure(pressure),
      kz_write_guard(kz_guard),
      polling_executor(std::move(polling)),
      detection_executor(std::move(detection)),
      random_engine(std::random_device{}()),
      start_offset(0, polling_interval.count()),
      libusb_max_duration(libusb_max_duration) {
    // Timer callbacks hold a plain pointer: the stop sequence cancels every
    // timer on its own executor before the owner releases the manager.
    detection_timer =
        std::make_shared<recurrent_timer>(detection_executor, "libusb detection", max_number_drifts, detection_interval,
                                          min_interval, false, [this] { update_device_list(); });
    details_timer = std::make_shared<recurrent_timer>(polling_executor, "libusb detection details", max_number_drifts,
                                                      detection_details_interval, min_interval, false,
                                                      [this] { device_list_details(); });
    events_timer = std::make_shared<recurrent_timer>(polling_executor, "libusb events", max_number_drifts,
                                                     libusb_interval, min_interval, false, [this] { events_tick(); });
}

manager::~manager() {
    stop();
    stop_event_watch();
    pending_handles.clear();
    clients.clear();
    client_timers.clear();
    detection_timer.reset();
    details_timer.reset();
    events_timer.reset();
    // Device clients still held elsewhere at the executor stop may be gone by
    // now: let the context drop their protocol clients too.
    if (context) {
        context->release_finished_clients();
    }
    vault_handle = sorvik::device::vault::handle::manager{};
    polling_executor = asio::any_io_executor{};
    detection_executor = asio::any_io_executor{};
    context.reset();
}

bool manager::init(std::shared_ptr<sorvik::gateway::vault::manager> vault) {
    if (initialized) {
        return false;
    }
    return init(sorvik::device::vault::handle::manager{std::move(vault)});
}

bool manager::init(sorvik::device::vault::handle::manager handle) {
    if (initialized) {
        return false;
    }
    vault_handle = std::move(handle);
    initialized = true;
    return true;
}

bool manager::start() {
    if (!initialized) {
        SORVIK_LOG_WARNING("USB manager is not initialized");
        return false;
    }
    if (running_) {
        SORVIK_LOG_WARNING("USB manager is already running");
        return false;
    }
    running_ = true;
    set_polling_enabled(true);
    const auto now = recurrent_timer::clock::now();
    detection_timer->start_at(now);
    details_timer->start_at(now);
    events_timer->start_at(now);
    events_grid_start = now;
    details_grid_start = now;
    if (auto self = weak_from_this().lock()) {
        asio::post(polling_executor, [self] { self->start_event_watch(); });
    }
    return true;
}

void manager::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    if (weak_from_this().expired()) {
        // Only the destructor of a manager that was never stopped gets here:
        // nothing can be posted any more (no strong reference exists), so tear
        // down at once. The owner has joined both executors by now.
        stop_polling_executor();
        stop_detection_executor();
        SORVIK_LOG_INFO("USB manager stopped");
        return;
    }
    post_stop_polling();
    post_stop_detection();
    SORVIK_LOG_INFO("USB manager stopped");
}

void manager::set_polling_enabled(bool flag) {
    SORVIK_LOG_DEBUG("set enable polling to {}", flag);
    polling_enabled = flag;
}

void manager::post_stop_polling() {
    asio::post(polling_executor, [self = shared_from_this()] { self->stop_polling_executor(); });
}

void manager::post_stop_detection() {
    asio::post(detection_executor, [self = shared_from_this()] { self->stop_detection_executor(); });
}

void manager::stop_polling_executor() {
    set_polling_enabled(false);
    details_timer->stop();
    events_timer->stop();
    stop_event_watch();
    for (auto& [serial, c] : clients) {
        c->stop();
    }
    clients.clear();
    for (auto& [serial, timer] : client_timers) {
        timer->stop();
    }
    client_timers.clear();
    // Every transfer in flight holds the context (and through it libusb), and
    // no events tick runs any more: let them complete within one pass's
    // duration, then cancel what is left (the stopped device clients ignore
    // the replies either way).
    if (context->active_transfers() > 0 && !context->finish_transfers(libusb_max_duration)) {
        const auto cancelled = context->cancel_transfers();
        SORVIK_LOG_DEBUG("cancelled {} usb transfers in flight at stop", cancelled);
        if (!context->finish_transfers(cancel_wait)) {
            SORVIK_LOG_WARNING("{} usb transfers still in flight after stop", context->active_transfers());
        }
    }
    // Stopped protocol clients that nobody holds any more can go now.
    context->release_finished_clients();
    SORVIK_LOG_INFO("USB manager executor stopped");
}

// ---------------------------------------------------------------------------
// libusb events
// ---------------------------------------------------------------------------

void manager::events_tick() {
    if (event_watch) {
        // Completions arrive through the watched descriptors; the tick submits
        // queued commands (and delivers anything already done).
        (void)context->process_ready_events();
        sync_event_watch();
        return;
    }
    (void)context->process_events();
}

void manager::start_event_watch() {
#if SORVIK_USB_WATCH_EVENTS
    if (!running_ || event_watch) {
        return;
    }
    if (context->event_sources().empty()) {
        SORVIK_LOG_DEBUG("libusb has no event descriptors to watch: pumping every {}", libusb_interval);
        return;
    }
    if (!context->event_sources_handle_timeouts()) {
        // libusb then expires transfers inside event handling only, which
        // every events tick still calls while transfers are in flight.
        SORVIK_LOG_DEBUG("libusb event descriptors do not carry transfer timeouts: the events tick expires them");
    }
    event_watch = std::make_shared<event_watch_state>();
    event_watch->due_timer = std::make_unique<asio::steady_timer>(polling_executor);
    (void)context->take_changed_event_sources();
    event_watch->generation = context->event_sources_generation();
    for (const auto& wanted : context->event_sources()) {
        event_watch->sources.push_back({wanted.fd, wanted.write, nullptr, false});
    }
    sync_event_watch();
    if (event_watch) {
        // Passes now run when a descriptor is ready or a command comes due,
        // so nothing runs between polls.
        events_timer->stop();
        arm_due_pass();
        SORVIK_LOG_DEBUG("watching {} libusb event descriptors", event_watch->sources.size());
    }
#endif
}

// Queued commands run at the next point of the events timer's grid at or
// after they are due, as they would with the timer ticking, but with no tick
// while nothing is queued.
void manager::arm_due_pass() {
    if (!event_watch || !event_watch->due_timer) {
        return;
    }
    auto& watch = *event_watch;
    const auto until = context->time_until_due();
    if (!until) {
        if (watch.due_at) {
            watch.due_at.reset();
            watch.due_timer->cancel();
        }
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto due = now + std::max(*until, std::chrono::nanoseconds::zero());
    auto at = events_grid_start;
    if (libusb_interval.count() > 0 && due > events_grid_start) {
        const auto steps = (due - events_grid_start + libusb_interval - std::chrono::nanoseconds(1)) / libusb_interval;
        at = events_grid_start + steps * libusb_interval;
    }
    if (watch.due_at && *watch.due_at <= at) {
        return;
    }
    watch.due_at = at;
    watch.due_timer->expires_at(at);
    watch.due_timer->async_wait(
        [this, weak = std::weak_ptr<event_watch_state>(event_watch), at](const asio::error_code& ec) {
            auto alive = weak.lock();
            if (!alive || ec == asio::error::operation_aborted || alive->due_at != at) {
                return;
            }
            alive->due_at.reset();
            (void)context->process_ready_events();
            sync_event_watch();
            arm_due_pass();
        });
}

// Commands just queued go out in the next pass. With a transfer in flight its
// completion brings that pass within moments, so the commands of several
// sensors share wake-ups (the events grid bounds the wait should it hang).
// With nothing in flight they wait for the next grid point only when another
// sensor's poll falls before it, to go out together; otherwise the pass runs
// now, since waiting would only cost one more wake-up.
void manager::after_polling_work() {
    if (!event_watch) {
        return;
    }
    if (context->active_transfers() == 0 &&
        context->time_until_due().value_or(std::chrono::nanoseconds::max()) <= std::chrono::nanoseconds::zero()) {
        const auto now = recurrent_timer::clock::now();
        auto grid_point = events_grid_start;
        if (libusb_interval.count() > 0 && now > events_grid_start) {
            grid_point += ((now - events_grid_start) / libusb_interval + 1) * libusb_interval;
        }
        const bool poll_before_grid_point =
            std::any_of(client_timers.begin(), client_timers.end(), [&](const auto& entry) {
                const auto& timer = entry.second;
                return timer && timer->running() && timer->next_deadline() > now &&
                       timer->next_deadline() <= grid_point;
            });
        if (!poll_before_grid_point) {
            (void)context->process_ready_events();
            sync_event_watch();
        }
    }
    arm_due_pass();
}

void manager::stop_event_watch() {
#if SORVIK_USB_WATCH_EVENTS
    if (!event_watch) {
        return;
    }
    // The descriptors belong to libusb: release them, never close them.
    for (auto& source : event_watch->sources) {
        if (source.descriptor) {
            (void)source.descriptor->release();
            source.descriptor.reset();
        }
    }
#endif
    event_watch.reset();
}

// Follows libusb's descriptor set (devices add and remove theirs as they are
// opened and closed) and arms a wait on every descriptor that has none.
void manager::sync_event_watch() {
#if SORVIK_USB_WATCH_EVENTS
    if (!event_watch) {
        return;
    }
    auto& watch = *event_watch;
    const auto generation = context->event_sources_generation();
    if (generation != watch.generation) {
        watch.generation = generation;
        const auto changed = context->take_changed_event_sources();
        const auto wanted = context->event_sources();
        std::vector<event_watch_state::source> kept;
        for (auto& source : watch.sources) {
            const bool touched = std::find(changed.begin(), changed.end(), source.fd) != changed.end() ||
                                 std::find(changed.begin(), changed.end(), -1) != changed.end();
            const bool still = std::any_of(wanted.begin(), wanted.end(),
                                           [&](const auto& w) { return w.fd == source.fd && w.write == source.write; });
            if (touched || !still) {
                if (source.descriptor) {
                    (void)source.descriptor->release();
                }
                continue;
            }
            kept.push_back(std::move(source));
        }
        for (const auto& w : wanted) {
            const bool known = std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.fd == w.fd; });
            if (!known) {
                kept.push_back({w.fd, w.write, nullptr, false});
            }
        }
        watch.sources = std::move(kept);
    }
    const std::weak_ptr<event_watch_state> weak = event_watch;
    for (auto& source : watch.sources) {
        if (source.armed) {
            continue;
        }
        if (!source.descriptor) {
            try {
                source.descriptor = std::make_unique<asio::posix::stream_descriptor>(polling_executor, source.fd);
            } catch (const std::exception& e) {
                SORVIK_LOG_WARNING("unable to watch libusb event descriptor({}): {}; pumping every {} instead",
                                   source.fd, e.what(), libusb_interval);
                stop_event_watch();
                if (running_ && polling_enabled) {
                    events_timer->start_at(events_grid_start);
                }
                return;
            }
        }
        const auto wait =
            source.write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read;
        source.armed = true;
        // One wait per descriptor at a time; re-armed after the pass it starts.
        source.descriptor->async_wait(
            wait, [this, weak, fd = source.fd, object = source.descriptor.get()](const asio::error_code& ec) {
                auto alive = weak.lock();
                if (!alive || ec == asio::error::operation_aborted) {
                    return;
                }
                for (auto& s : alive->sources) {
                    if (s.fd == fd && s.descriptor.get() == object) {
                        s.armed = false;
                    }
                }
                on_event_ready();
            });
    }
#endif
}

void manager::on_event_ready() {
#if SORVIK_USB_WATCH_EVENTS
    (void)context->process_ready_events(true);
    sync_event_watch();
    if (!event_watch) {
        return;
    }
    // Waits are edge-triggered, and every pass drains what libusb reports,
    // so the wait re-armed above sees the next completion; on the one-thread
    // polling executor no edge can pass unseen. Should one ever be missed,
    // the pass of the next poll's commands calls libusb and delivers it.
    arm_due_pass();
#endif
}

void manager::stop_detection_executor() {
    detection_timer->stop();
    SORVIK_LOG_INFO("USB manager detection executor stopped");
}

// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

void manager::update_device_list() {
    SORVIK_LOG_DEBUG("device list update");
    auto handles = proto::usb::find_devices(context, proto::usb::vendor_ids);
    if (handles.empty()) {
        return;
    }
    asio::post(polling_executor, [self = shared_from_this(), list = std::move(handles)]() mutable {
        self->enqueue_device_handles(std::move(list));
    });
}

void manager::enqueue_device_handles(std::vector<std::shared_ptr<proto::usb::device_handle>> handles) {
    for (auto& h : handles) {
        pending_handles.push_back(std::move(h));
    }
    // The next details tick falls on the same grid point as if the timer had
    // ticked all along (the ticks in between had nothing to do). Not after
    // the polling stop: the timer's callback holds this manager unowned.
    if (polling_enabled && !pending_handles.empty() && !details_timer->running()) {
        details_timer->start_at(details_grid_start);
    }
}

void manager::device_list_details() {
    if (pending_handles.empty()) {
        // Nothing to examine until a scan posts handles: no wake-up until then.
        details_timer->stop();
        return;
    }
    std::unordered_set<std::string> known;
    for (const auto& [serial, c] : clients) {
        if (c->started()) {
            known.insert(serial);
        }
    }
    std::set<std::string> newly_seen;
    const proto::usb::device_details_callback callback =
        [this, &newly_seen](std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                            const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id,
                            std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                            std::uint8_t firmware_major, std::uint8_t firmware_minor, const std::string& serial,
                            std::shared_ptr<proto::usb::device_handle> handle) {
            add_client(newly_seen, bus, address, port, port_path, vendor_id, product_id, manufacturer, product,
                       firmware_major, firmware_minor, serial, std::move(handle));
        };
    while (!pending_handles.empty()) {
        if (!proto::usb::device_details(pending_handles.front(), known, callback)) {
            SORVIK_LOG_DEBUG("unable to extract device details");
        }
        pending_handles.pop_front();
    }
    if (!newly_seen.empty()) {
        SORVIK_LOG_INFO("newly seen USB serial numbers({})", newly_seen);
    }
    if (pending_handles.empty()) {
        details_timer->stop();
    }
    after_polling_work();
}

void manager::add_client(std::set<std::string>& newly_seen, std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                         const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id, std::uint16_t product_id,
                         const std::string& manufacturer, const std::string& product, std::uint8_t firmware_major,
                         std::uint8_t firmware_minor, const std::string& serial,
                         std::shared_ptr<proto::usb::device_handle> handle) {
    if (product_id == zam320_product_id && !zam320_enable) {
        SORVIK_LOG_DEBUG("ZAM320 found but not enabled: skipping...");
        return;
    }
    if (clients.find(serial) == clients.end()) {
        newly_seen.insert(serial);
        const bool legacy = proto::usb::is_legacy_device(vendor_id, product_id);
        const auto timeout = legacy ? client_pellnet_timeout : client_timeout;
        clients[serial] = make_client(timeout, serial, legacy);
        const auto offset = start_offset(random_engine);
        SORVIK_LOG_DEBUG("client with serial_number({}) will start polling offset in {}", serial, offset);
        auto timer = std::make_shared<recurrent_timer>(polling_executor, fmt::format("usb_client_{}", serial),
                                                       max_number_drifts, client_polling_interval, min_interval, false,
                                                       [this, serial] { poll_client(serial); });
        client_timers[serial] = timer;
        timer->start_at(recurrent_timer::clock::now() + std::chrono::milliseconds(offset));
    }
    auto& c = clients[serial];
    if (c->started()) {
        return;
    }
    if (!c->start(std::move(handle), bus, address, port, port_path, vendor_id, product_id, manufacturer, product,
                  firmware_major, firmware_minor)) {
        SORVIK_LOG_WARNING("unable to start client with serial_number({})", serial);
    }
}

std::shared_ptr<client> manager::make_client(std::chrono::milliseconds timeout, const std::string& serial,
                                             bool legacy) {
    return std::make_shared<client>(vault_handle, context, timeout, client_polling_interval, serial, legacy,
                                    client_max_retry, sea_level_pressure, kz_write_guard);
}

void manager::poll_client(const std::string& serial) {
    if (!polling_enabled) {
        SORVIK_LOG_TRACE("client polling for serial_number({}) is disabled", serial);
        return;
    }
    const auto it = clients.find(serial);
    if (it == clients.end()) {
        SORVIK_LOG_WARNING("no client found for serial_number({})", serial);
        return;
    }
    if (!it->second->ready()) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial);
        return;
    }
    SORVIK_LOG_DEBUG("client polling for serial_number({})", serial);
    it->second->get_data();
    it->second->request_asc();
    after_polling_work();
}

std::shared_ptr<client> manager::find_client(const std::string& serial) const {
    const auto it = clients.find(serial);
    return it == clients.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

std::shared_ptr<client> manager::command_target(const std::string& serial) const {
    const auto it = clients.find(serial);
    if (it == clients.end()) {
        SORVIK_LOG_WARNING("no client found for serial_number({})", serial);
        return nullptr;
    }
    if (!it->second->ready()) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial);
        return nullptr;
    }
    return it->second;
}

void manager::set_asc(const std::string& serial, bool enabled) {
    asio::post(polling_executor, [self = shared_from_this(), serial, enabled] {
        if (auto c = self->command_target(serial)) {
            SORVIK_LOG_INFO("set asc enabled({}) for client polling for serial_number({})", enabled, serial);
            c->set_asc(enabled);
            self->after_polling_work();
        }
    });
}

void manager::set_frc(const std::string& serial, std::int32_t value) {
    asio::post(polling_executor, [self = shared_from_this(), serial, value] {
        if (auto c = self->command_target(serial)) {
            SORVIK_LOG_INFO("set frc value({}) for client polling for serial_number({})", value, serial);
            c->set_frc(value);
            self->after_polling_work();
        }
    });
}

void manager::set_kz(const std::string& serial, std::int32_t ppm) {
    asio::post(polling_executor, [self = shared_from_this(), serial, ppm] {
        if (auto c = self->command_target(serial)) {
            SORVIK_LOG_INFO("set kz ppm({}) for client polling for serial_number({})", ppm, serial);
            c->set_kz(ppm);
            self->after_polling_work();
        }
    });
}

void manager::clear_user_calibration(const std::string& serial) {
    asio::post(polling_executor, [self = shared_from_this(), serial] {
        if (auto c = self->command_target(serial)) {
            SORVIK_LOG_INFO("clear all user calibration for serial_number({})", serial);
            c->clear_user_calibration();
            self->after_polling_work();
        }
    });
}

void manager::set_user_calibration(const std::string& serial, const std::string& channel_name,
                                   const nlohmann::json& points, std::uint8_t unit_code) {
    asio::post(polling_executor, [self = shared_from_this(), serial, channel_name, points, unit_code] {
        auto c = self->command_target(serial);
        if (!c) {
            return;
        }
        if (!proto::is_valid_points_json(points)) {
            SORVIK_LOG_WARNING("invalid points format for channel({}) for serial_number({})", channel_name, serial);
            return;
        }
        SORVIK_LOG_INFO("set user calibration for channel({}) for serial_number({})", channel_name, serial);
        std::vector<proto::point> read;
        for (const auto& element : points) {
            read.push_back(proto::point_from_json(element));
        }
        switch (read.size()) {
        case 1: c->set_user_calibration_one_point(channel_name, unit_code, {read[0]}); break;
        case 2: c->set_user_calibration_two_points(channel_name, unit_code, {read[0], read[1]}); break;
        default: c->set_user_calibration_three_points(channel_name, unit_code, {read[0], read[1], read[2]}); break;
        }
        self->after_polling_work();
    });
}

}  // namespace sorvik::device::usb
