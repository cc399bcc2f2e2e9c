/*
 * Simulates one device and puts its readings into a vault. Timer callbacks go through on_timer()
 * to tick(), which holds publications to a grid on the steady clock, and from there to publish().
 * The first publication after a start adds whole device and product documents; later ones write
 * new readings into two JSON patches prepared by the constructor and send those. stop() removes
 * the vault entry, so the next publication adds it again. Virtual channels are computed by
 * updaters that refer into the client's value vectors, which must therefore keep their size and
 * place.
 */
#include <sorvik/device/sim/client.hpp>

#include <map>

#include <fmt/chrono.h>

#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/device/sim/utils.hpp>
#include <sorvik/gateway/json_assign.hpp>
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/utils.hpp>
#include <sorvik/protocol/virtual.hpp>

#include "catalogue_keys.hpp"

namespace sorvik::device::sim {

using json = nlohmann::json;

// Fills channel_keys_, chip_ids_ and signals_ in step, so index i means the same real channel in
// all three. The timer takes the member executor_, because the parameter has already been moved
// from; executor_ must therefore be declared before timer_. An exception here reaches
// manager::make_client(), which turns it into a null pointer.
client::client(asio::any_io_executor executor, vault::handle::manager vault, const std::string& serial,
               const json& definition, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
               milliseconds tick_interval, milliseconds publish_interval, double sea_level_pressure,
               std::uint64_t noise_harmonics, double noise_fast_ratio, milliseconds noise_slow_period)
    : executor_{std::move(executor)},
      vault_{std::move(vault)},
      serial_{serial},
      definition_(definition),
      model_{common::json::string_or(definition, "/model", "")},
      tick_interval_{tick_interval},
      publish_interval_{publish_interval},
      sea_level_pressure_{sea_level_pressure},
      noise_harmonics_{noise_harmonics},
      noise_fast_ratio_{noise_fast_ratio},
      noise_slow_period_{noise_slow_period},
      // The client owns the timer, so the callback may refer to it by plain pointer.
      timer_{std::make_shared<common::recurrent_timer>(executor_, fmt::format("sim_client_{}", serial),
                                                       max_number_drifts, tick_interval, timer_min_interval, false,
                                                       [this] { on_timer(); })},
      rng_{std::random_device{}()} {
    const auto& keys = detail::catalogue_keys_at(model_);
    const auto types = utils::channel_types(model_);
    const auto channels = common::json::object_or(definition_, "/channels", json::object());
    for (std::size_t i = 0; i < keys.size() && i < types.size(); ++i) {
        // Virtual channels are computed, so the definition holds no signal for them: VCP-WEN420
        // has seven types and keeps three here.
        if (protocol::is_virtual_chip_id(types[i])) {
            continue;
        }
        // at() throws when the definition lacks this channel, which fails the whole construction.
        const auto& channel = channels.at(keys[i]);
        channel_keys_.push_back(keys[i]);
        chip_ids_.push_back(types[i]);
        signals_.push_back(utils::make_channel_signal(channel, publish_interval_, noise_harmonics_, noise_fast_ratio_,
                                                      noise_slow_period_, rng_));
    }
    // Sized once: the virtual-channel updaters hold references into these vectors.
    values_.assign(channel_keys_.size(), protocol::quantity::from_float(0, 0.0F));  // all bytes zero
    calibration_flags_.assign(channel_keys_.size(), false);
    protocol::init_virtual_channels(chip_ids_, calibration_flags_, values_, virtual_chip_ids_, virtual_flags_,
                                    virtual_values_, virtual_updaters_, sea_level_pressure_);
    virtual_keys_.resize(virtual_chip_ids_.size());
    for (std::size_t k = 0; k < virtual_chip_ids_.size(); ++k) {
        // Virtual channels are numbered on from the real ones: after three real channels, k = 0
        // gets index 3.
        virtual_keys_[k] = protocol::api_v1::channel_name(model_, static_cast<std::uint8_t>(channel_keys_.size() + k),
                                                          virtual_chip_ids_[k]);
    }
    build_patches();
}

// Gives every key a source number that reading() decodes: a real channel keeps its index i, a
// virtual one gets channel_keys_.size() + k. For VCP-WEN420, temperature is source 1 and dew_point
// source 3.
void client::build_patches() {
    // The readings object a publication builds holds the real channels, then the virtual
    // ones; a key given twice keeps its last reading.
    std::map<std::string, std::size_t> source_of;
    for (std::size_t i = 0; i < channel_keys_.size(); ++i) {
        source_of[channel_keys_[i]] = i;
    }
    for (std::size_t k = 0; k < virtual_keys_.size(); ++k) {
        source_of[virtual_keys_[k]] = channel_keys_.size() + k;
    }
    json readings = json::object();
    // Null placeholders are enough, since publish() overwrites them before a patch is sent.
    for (const auto& [key, source] : source_of) {
        readings[key] = nullptr;
    }
    // The same operations, in the same order, as the patch builders give; only the
    // readings change from one publication to the next.
    patch_ = utils::values_patch(model_, readings);
    exhaustive_patch_ = utils::exhaustive_values_patch(model_, readings);
    patch_sources_.clear();
    patch_slots_.clear();
    exhaustive_slots_.clear();
    // The builders take the model's keys in catalogue order and skip those without a reading.
    for (const auto& key : detail::catalogue_keys(model_)) {
        const auto it = source_of.find(key);
        if (it != source_of.end()) {
            patch_sources_.push_back(it->second);
        }
    }
    // The slots point into the patch itself, so reassigning or growing patch_ later would leave
    // them dangling.
    for (auto& operation : patch_) {
        patch_slots_.push_back(&operation.at("value"));
    }
    for (auto& operation : exhaustive_patch_) {
        exhaustive_slots_.push_back(&operation.at("value"));
    }
}

// The source must be below the real and virtual counts added together. With three real values,
// source 4 reads virtual_values_[1].
protocol::quantity client::reading(std::size_t source) const {
    return source < values_.size() ? values_[source] : virtual_values_[source - values_.size()];
}

std::chrono::steady_clock::time_point client::first_tick() const { return timer_->start_time(); }

// A client dropped while running still withdraws its device.
client::~client() { stop(); }

// Returns false when already running or when the timer refuses; a refusal leaves running_ false,
// so the call can be repeated.
bool client::start(std::chrono::steady_clock::time_point first) {
    if (running_) {
        return false;
    }
    running_ = timer_->start_at(first);
    if (!running_) {
        return false;
    }
    SORVIK_LOG_INFO("sim client({}): started model({}) tick_interval({}) publish_interval({})", serial_, model_,
                    tick_interval_, publish_interval_);
    return true;
}

// Keeps publish_count_, so after a restart the signals continue from where they were. The timer
// stops first, because a tick after the removal would add the device again.
void client::stop() {
    if (!running_) {
        return;
    }
    timer_->stop();
    if (published_) {
        vault_.remove(serial_, "usbvarek");
        published_ = false;
        SORVIK_LOG_INFO("sim client({}): withdrawn from vault", serial_);
    }
    // Without this the next start would still follow the old grid.
    next_publish_.reset();
    running_ = false;
    SORVIK_LOG_INFO("sim client({}): stopped", serial_);
}

void client::on_timer() { tick(std::chrono::steady_clock::now(), std::chrono::system_clock::now()); }

// The steady time `at` decides whether to publish; the wall time `now` only stamps the readings.
// With a 50 ms interval and the next step at 100 ms, a tick at 230 ms publishes once and moves the
// step by 50 * (130 / 50 + 1) = 150 to 250 ms.
void client::tick(std::chrono::steady_clock::time_point at, std::chrono::system_clock::time_point now) {
    if (!next_publish_) {
        next_publish_ = at;
    } else if (at < *next_publish_) {
        return;
    }
    publish(now);
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(publish_interval_);
    // Keeps a zero interval out of the division below.
    if (period.count() > 0) {
        // The first grid step after now; steps missed by late ticks are skipped.
        *next_publish_ += period * ((at - *next_publish_) / period + 1);
    }
}

void client::publish(std::chrono::system_clock::time_point now) {
    // Simulated time counts publications, not elapsed time: at 50 ms the third one samples t = 100
    // ms, however late it comes.
    const milliseconds t{static_cast<milliseconds::rep>(publish_count_) * publish_interval_.count()};
    ++publish_count_;
    for (std::size_t i = 0; i < values_.size(); ++i) {
        values_[i] =
            protocol::quantity::from_float(protocol::default_unit(chip_ids_[i]), static_cast<float>(signals_[i](t)));
    }
    // Runs after the loop above, because the updaters read the new real values through their
    // references.
    for (const auto& update : virtual_updaters_) {
        update();
    }
    if (published_) {
        // Each reading goes to its "value" operation and, in the exhaustive patch, to
        // the "value" and "uncalibrated_value" operations that follow each other.
        // Written over the previous readings, which have the same members as a rule,
        // so their strings and nodes are reused rather than rebuilt.
        for (std::size_t j = 0; j < patch_sources_.size(); ++j) {
            const json document = protocol::quantity_to_json(reading(patch_sources_[j]), now);
            gateway::assign_reusing(*exhaustive_slots_[2 * j], document);
            gateway::assign_reusing(*exhaustive_slots_[2 * j + 1], document);
            gateway::assign_reusing(*patch_slots_[j], document);
        }
        vault_.update(serial_, "usbvarek", patch_, exhaustive_patch_);
        return;
    }
    json values = json::object();
    for (std::size_t i = 0; i < values_.size(); ++i) {
        values[channel_keys_[i]] = protocol::quantity_to_json(values_[i], now);
    }
    // Virtual readings come second, as in build_patches(), so a key present in both sets shows the
    // same source in the add and in later updates.
    for (std::size_t k = 0; k < virtual_values_.size(); ++k) {
        values[virtual_keys_[k]] = protocol::quantity_to_json(virtual_values_[k], now);
    }
    const auto product = utils::product_json(model_);
    const auto exhaustive_product = utils::exhaustive_product_json(model_);
    const auto device = utils::device_json(serial_, model_, values, publish_interval_);
    const auto exhaustive_device = utils::exhaustive_device_json(serial_, model_, values, publish_interval_);
    vault_.add(serial_, "usbvarek", model_, device, product, exhaustive_device, exhaustive_product);
    // Set after add() returns, so if it throws, the next publication tries the add again.
    published_ = true;
    SORVIK_LOG_INFO("sim client({}): published to vault model({})", serial_, model_);
}

}  // namespace sorvik::device::sim
