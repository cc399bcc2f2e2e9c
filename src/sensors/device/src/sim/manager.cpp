/*
 * Keeps one running client for each serial in a configured JSON object. init() supplies the vault
 * and must come before start(), whose timer posts sweeps to the executor. Each sweep compares the
 * clients with the configured devices and removes, recreates, restarts or adds clients until they
 * match. A client that could not be built or started is tried again by the next sweep. stop()
 * clears started_ at once and posts the rest of the teardown, so sweeps still queued then do
 * nothing.
 */
#include <sorvik/device/sim/manager.hpp>

#include <exception>
#include <vector>

#include <asio/post.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/device/sim/client.hpp>
#include <sorvik/gateway/vault/manager.hpp>

namespace sorvik::device::sim {

using json = nlohmann::json;

// Creates the sweep timer without starting it. start_offset_ gets the range 0 to tick_interval, so
// 25 ms gives offsets of 0 to 25; a negative interval is cut to 0 to keep the bounds in order.
manager::manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
                 milliseconds manager_interval, milliseconds tick_interval, milliseconds publish_interval,
                 const json& devices, double sea_level_pressure, std::uint64_t noise_harmonics, double noise_fast_ratio,
                 milliseconds noise_slow_period)
    : executor_{std::move(executor)},
      max_number_drifts_{max_number_drifts},
      timer_min_interval_{timer_min_interval},
      tick_interval_{tick_interval},
      publish_interval_{publish_interval},
      sea_level_pressure_{sea_level_pressure},
      noise_harmonics_{noise_harmonics},
      noise_fast_ratio_{noise_fast_ratio},
      noise_slow_period_{noise_slow_period},
      devices_(devices),
      rng_{std::random_device{}()},
      start_offset_{0, tick_interval.count() < 0 ? 0 : tick_interval.count()},
      // The manager owns the timer, so the callback may refer to it by plain pointer.
      timer_{std::make_shared<common::recurrent_timer>(executor_, "sim manager sweep", max_number_drifts,
                                                       manager_interval, timer_min_interval, true,
                                                       [this] { post_sweep(); })} {}

// Tears down in place instead of calling stop(), because shared_from_this() cannot be used once
// destruction has begun.
manager::~manager() {
    started_.store(false);
    timer_->stop();
    for (auto& [serial, c] : clients_) {
        (void)serial;
        if (c) {
            c->stop();
        }
    }
    clients_.clear();
}

bool manager::init(std::shared_ptr<gateway::vault::manager> vault) {
    if (initialized_.load()) {
        return false;
    }
    return init(vault::handle::manager{std::move(vault)});
}

bool manager::init(vault::handle::manager vault) {
    bool expected = false;
    // The atomic exchange lets a single caller through, even if two pass the check in the other
    // overload together.
    if (!initialized_.compare_exchange_strong(expected, true)) {
        return false;
    }
    vault_ = std::move(vault);
    SORVIK_LOG_INFO("sim manager: initialized");
    return true;
}

bool manager::start() {
    if (!initialized_.load()) {
        SORVIK_LOG_WARNING("sim manager is not initialized");
        return false;
    }
    bool expected = false;
    // Set before the timer starts, because a sweep that finds started_ false returns without work.
    if (!started_.compare_exchange_strong(expected, true)) {
        return false;
    }
    if (timer_->start()) {
        SORVIK_LOG_INFO("sim manager: started with {} configured device(s)", devices_.size());
        return true;
    }
    SORVIK_LOG_WARNING("sim manager: failed to start the sweep timer");
    // Undone so that a later start() is not refused as a second one.
    started_.store(false);
    return false;
}

// Returns before the clients are stopped. The posted handler holds a shared pointer, which keeps
// the manager alive until stop_impl() has run and requires that a shared_ptr owns it.
void manager::stop() {
    bool expected = true;
    if (!started_.compare_exchange_strong(expected, false)) {
        return;
    }
    asio::post(executor_, [self = shared_from_this()] { self->stop_impl(); });
}

void manager::post_sweep() {
    asio::post(executor_, [self = shared_from_this()] { self->sweep(); });
}

// Works in two passes: first it drops clients whose serial is gone, then it goes through the
// configured devices. If devices_ is not an object, the first pass removes every client and the
// second is skipped.
void manager::sweep() {
    if (!started_.load()) {
        return;
    }
    std::vector<std::shared_ptr<client>> removed;
    for (auto it = clients_.begin(); it != clients_.end();) {
        if (devices_.is_object() && devices_.contains(it->first)) {
            ++it;
        } else {
            // Moved out before the erase, so the client lives on for the log line and stop()
            // below.
            removed.push_back(std::move(it->second));
            it = clients_.erase(it);
        }
    }
    for (const auto& c : removed) {
        SORVIK_LOG_INFO("sim manager: serial({}) is no longer configured, removing client", c->serial());
        c->stop();
    }
    if (!devices_.is_object()) {
        return;
    }
    // One reading of the clock for the whole pass: clients that draw the same offset
    // then tick at the same instants, and one wake-up of the pool serves them all.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [serial, definition] : devices_.items()) {
        auto it = clients_.find(serial);
        if (it != clients_.end()) {
            if (it->second->definition() == definition) {
                // An unchanged definition keeps its client, which is started again only if it is
                // not running.
                if (!it->second->running() && !start_client(*it->second, now)) {
                    SORVIK_LOG_WARNING("sim manager: failed to restart client with serial({})", serial);
                }
                continue;
            }
            SORVIK_LOG_INFO("sim manager: serial({}) definition changed, recreating client", serial);
            // The old client withdraws its vault entry before a new one is made for the same
            // serial.
            it->second->stop();
            clients_.erase(it);
        }
        auto created = make_client(serial, definition);
        if (!created) {
            continue;
        }
        // Stored even if the start below fails; the next sweep then finds it not running and
        // retries.
        auto& stored = clients_[serial] = std::move(created);
        if (start_client(*stored, now)) {
            SORVIK_LOG_INFO("sim manager: added client serial({})", serial);
        } else {
            SORVIK_LOG_WARNING("sim manager: failed to start client with serial({})", serial);
        }
    }
}

// The random offset spreads the clients' ticks over one tick interval.
bool manager::start_client(client& target, std::chrono::steady_clock::time_point now) {
    const milliseconds offset{start_offset_(rng_)};
    return target.start(now + offset);
}

std::shared_ptr<client> manager::make_client(const std::string& serial, const json& definition) {
    try {
        return std::make_shared<client>(executor_, vault_, serial, definition, max_number_drifts_, timer_min_interval_,
                                        tick_interval_, publish_interval_, sea_level_pressure_, noise_harmonics_,
                                        noise_fast_ratio_, noise_slow_period_);
    } catch (const std::exception& error) {
        // Only a definition that skipped validation gets here; it is retried each sweep.
        SORVIK_LOG_WARNING("sim manager: cannot create client with serial({}): {}", serial, error.what());
    }
    return nullptr;
}

// Posted by stop(), so it runs on the executor as sweep() does. Stopping each client withdraws
// what it had published before the map lets go of it.
void manager::stop_impl() {
    timer_->stop();
    for (auto& [serial, c] : clients_) {
        (void)serial;
        c->stop();
    }
    clients_.clear();
    SORVIK_LOG_INFO("sim manager: stopped");
}

}  // namespace sorvik::device::sim
