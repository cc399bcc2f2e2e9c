#pragma once
// One USB sensor, identified by its serial number: drives one protocol client
// through the initialisation chain (channel count, chip ids, factory
// calibration, user calibration) and the reading passes, converts and
// calibrates the readings, publishes the device into the vault and carries out
// the user-calibration writes and CO2 sensor settings. Everything runs on the
// USB manager's polling executor; no locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/protocol/calibration.hpp>
#include <sorvik/protocol/conversion.hpp>
#include <sorvik/protocol/definitions.hpp>

namespace sorvik::protocol::usb {
class context;
class client;
class device_handle;
}  // namespace sorvik::protocol::usb

namespace sorvik::device::usb {

class client : public std::enable_shared_from_this<client> {
public:
    using points = sorvik::protocol::point_array;
    using coefficients = std::array<double, 3>;

    // Accepted frc range (ppm) of the ZAM120 and kz range of the ZAM220 family.
    static constexpr int frc_min_ppm = 400;
    static constexpr int frc_max_ppm = 2000;
    static constexpr int kz_min_ppm = 0;
    static constexpr int kz_max_ppm = 220000;

    // kz_write_guard: the ZAM220 kz unlock code from the configuration; while it
    // is absent set_kz sends nothing.
    client(sorvik::device::vault::handle::manager vault, std::shared_ptr<sorvik::protocol::usb::context> context,
           std::chrono::milliseconds timeout, std::chrono::milliseconds polling_interval, const std::string& serial,
           bool legacy, std::uint32_t max_retries, double sea_level_pressure,
           std::optional<std::uint16_t> kz_write_guard = std::nullopt);
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool start(std::shared_ptr<sorvik::protocol::usb::device_handle> handle, std::uint8_t bus, std::uint8_t address,
               std::uint8_t port, const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id,
               std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
               std::uint8_t firmware_major, std::uint8_t firmware_minor);
    void stop();

    // One poll: a reading pass (user calibration first when supported).
    void get_data();

    // User calibration; points are given in unit_code.
    bool set_user_calibration_one_point(const std::string& channel_name, std::uint8_t unit_code,
                                        const std::array<sorvik::protocol::point, 1>& given);
    bool set_user_calibration_two_points(const std::string& channel_name, std::uint8_t unit_code,
                                         const std::array<sorvik::protocol::point, 2>& given);
    bool set_user_calibration_three_points(const std::string& channel_name, std::uint8_t unit_code,
                                           const std::array<sorvik::protocol::point, 3>& given);
    bool clear_user_calibration();
    bool commit_pending_user_calibration();

    // CO2 sensor settings.
    void request_asc();
    void set_asc(bool enabled);
    void set_frc(int ppm);
    void set_kz(int ppm);

    // Documents (empty while not ready).
    void make_device_json(nlohmann::json& device, nlohmann::json& exhaustive_device) const;
    void make_api_v1_json(nlohmann::json& product, nlohmann::json& exhaustive_product) const;
    void make_update_json(nlohmann::json& patch, nlohmann::json& exhaustive_patch) const;

    // State read by the manager and by tests.
    bool started() const noexcept { return started_; }
    bool ready() const noexcept { return ready_; }
    bool getting_data() const noexcept { return getting_data_; }
    bool user_calibration_write_in_progress() const noexcept { return user_calibration_write_in_progress_; }
    bool use_legacy_write() const noexcept { return use_legacy_write_; }
    bool legacy() const noexcept { return legacy_; }
    const std::string& serial() const noexcept { return serial_; }
    const std::string& product() const noexcept { return product_; }
    const std::string& model() const noexcept { return model_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    std::uint8_t channel_count() const noexcept { return channel_count_; }
    const std::vector<std::string>& channel_names() const noexcept { return channel_names_; }
    const std::vector<sorvik::protocol::chip_id>& chip_ids() const noexcept { return chip_ids_; }
    const std::vector<sorvik::protocol::quantity>& uncalibrated_values() const noexcept { return uncalibrated_values_; }
    const std::vector<sorvik::protocol::quantity>& values() const noexcept { return values_; }
    const std::vector<std::vector<std::uint8_t>>& calibration_data() const noexcept { return calibration_data_; }
    const std::vector<bool>& user_calibration_supported() const noexcept { return user_calibration_supported_; }
    const std::vector<points>& user_calibration_points() const noexcept { return user_calibration_points_; }
    std::uint8_t virtual_channel_count() const noexcept { return virtual_channel_count_; }
    const std::vector<sorvik::protocol::chip_id>& virtual_chip_ids() const noexcept { return virtual_chip_ids_; }
    const std::vector<sorvik::protocol::quantity>& virtual_values() const noexcept { return virtual_values_; }
    const std::vector<sorvik::protocol::quantity>& virtual_uncalibrated_values() const noexcept {
        return virtual_uncalibrated_values_;
    }
    std::optional<bool> asc_enabled() const noexcept {
        return asc_known_ ? std::optional<bool>(asc_enabled_) : std::nullopt;
    }

private:
    void store_device_info(std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                           const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id,
                           std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                           std::uint8_t firmware_major, std::uint8_t firmware_minor);
    void init_callbacks();
    void reset();
    void abandon(const char* reason);

    // Initialisation chain and reading pass.
    void on_ready();
    void on_number_channels(std::uint8_t count);
    void on_chip_id(std::uint8_t channel, std::uint16_t chip_id);
    void on_all_chip_ids();
    void on_calibration(std::uint8_t index, const std::vector<std::uint8_t>& bytes);
    void start_user_calibration_reading();
    void on_user_calibration(std::uint8_t channel, bool supported, const points& read);
    void on_unavailable();
    void on_raw(std::uint8_t channel, const std::vector<std::uint8_t>& bytes);
    const sorvik::protocol::fitted_calibration& user_calibration_fit(std::size_t channel);
    void end_of_pass();
    void start_get_data();
    void create_virtual_channels();
    void read_channel_details();
    void name_virtual_channels();
    void request_raw(std::uint8_t channel);

    // User-calibration writes.
    bool queue_user_calibration(const std::string& channel_name, std::uint8_t unit_code,
                                const sorvik::protocol::point* given, std::size_t count);
    void queue_channel(std::size_t channel, const points& p, const coefficients& c);
    bool send_pending_user_calibration();
    void send_point(std::size_t channel, std::uint8_t point_index, bool legacy_request);
    void end_channel_write(std::size_t channel);
    void on_legacy_user_calibration_sent(bool ok, std::uint8_t channel, std::uint8_t point);
    void on_user_calibration_points_sent(bool ok, std::uint8_t channel, std::uint8_t point);
    void on_user_calibration_coeffs_sent(std::uint8_t channel, std::uint8_t index);

    // CO2 callbacks.
    void on_asc_received(bool enabled);
    void on_asc_sent(bool enabled);
    void on_frc_sent(int ppm);
    void on_kz_sent(int ppm);

    sorvik::protocol::quantity reported(std::size_t position) const;
    sorvik::protocol::quantity uncalibrated(std::size_t position) const;
    // The quantity in the unit the vault shows for its kind.
    sorvik::protocol::quantity shown(const sorvik::protocol::quantity& q) const;
    nlohmann::json displayed(const sorvik::protocol::quantity& q, std::chrono::system_clock::time_point time) const;
    nlohmann::json calibration_object(std::size_t channel) const;

    // Value patches: built into the arrays given, reusing the operations they
    // already hold (see client_documents.cpp); publish_update refreshes the
    // client's own pair and hands it to the vault.
    struct update_state;
    struct calibration_record;
    update_state& updates() const;
    void build_update(nlohmann::json& patch, nlohmann::json& exhaustive_patch,
                      std::vector<calibration_record>* written) const;
    void publish_update();

    // Configuration.
    sorvik::device::vault::handle::manager vault_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds polling_interval_;
    std::string serial_;
    bool legacy_;
    double sea_level_pressure_;
    std::optional<std::uint16_t> kz_write_guard_;
    std::shared_ptr<sorvik::protocol::usb::client> protocol_;

    // State flags.
    bool callbacks_registered_ = false;
    bool started_ = false;
    bool ready_ = false;
    bool user_calibration_scanned_ = false;
    bool has_user_calibration_ = false;
    bool simple_calibration_ = false;
    bool getting_data_ = false;
    bool get_data_requested_ = false;
    bool user_calibration_write_in_progress_ = false;
    bool pending_user_calibration_ = false;
    bool virtual_channels_created_ = false;
    bool channel_details_done_ = false;
    bool has_asc_support_ = false;
    bool has_frc_support_ = false;
    bool has_kz_support_ = false;

    // Device details.
    std::uint8_t bus_ = 0;
    std::uint8_t address_ = 0;
    std::uint8_t port_ = 0;
    std::vector<std::uint8_t> port_path_;
    std::uint16_t vendor_id_ = 0;
    std::uint16_t product_id_ = 0;
    std::uint8_t firmware_major_ = 0;
    std::uint8_t firmware_minor_ = 0;
    std::string product_;
    std::string manufacturer_;
    std::string model_;

    // Channel tables. The virtual-channel updaters refer to the four value
    // vectors below by reference: these members never move (the client is not
    // copyable), and they are resized only while no updater exists.
    std::uint8_t channel_count_ = 0;
    std::vector<std::string> channel_names_;
    std::vector<sorvik::protocol::chip_id> chip_ids_;
    std::vector<bool> channel_internal_;
    std::vector<sorvik::protocol::quantity> uncalibrated_values_;
    std::vector<sorvik::protocol::quantity> values_;
    std::vector<sorvik::protocol::calibration_layout> calibration_layouts_;
    std::uint8_t calibration_block_count_ = 0;
    std::vector<std::vector<std::uint8_t>> calibration_blocks_;
    std::vector<std::vector<std::uint8_t>> calibration_data_;
    std::uint8_t first_user_calibration_channel_ = 0;
    std::vector<bool> user_calibration_supported_;
    std::vector<points> user_calibration_points_;
    // The fit of each channel's points, redone only when the point set
    // changes (so a set that cannot be fitted is warned about once).
    std::vector<sorvik::protocol::fitted_calibration> user_calibration_fits_;

    // User-calibration write sets.
    std::vector<bool> pending_user_calibration_channels_;
    std::vector<points> pending_user_calibration_points_;
    std::vector<coefficients> pending_user_calibration_coefficients_;
    std::vector<bool> writing_user_calibration_channels_;
    std::vector<points> writing_user_calibration_points_;
    std::vector<coefficients> writing_user_calibration_coefficients_;
    bool use_legacy_write_ = true;

    // Virtual channels.
    std::uint8_t virtual_channel_count_ = 0;
    std::vector<std::string> virtual_channel_names_;
    std::vector<sorvik::protocol::chip_id> virtual_chip_ids_;
    std::vector<bool> virtual_user_calibration_;
    std::vector<sorvik::protocol::quantity> virtual_uncalibrated_values_;
    std::vector<sorvik::protocol::quantity> virtual_values_;
    std::vector<std::function<void()>> virtual_uncalibrated_updaters_;
    std::vector<std::function<void()>> virtual_updaters_;
    std::vector<bool> virtual_channel_internal_;

    // Automatic self-calibration state (ZAM120).
    bool asc_enabled_ = false;
    bool asc_known_ = false;

    std::vector<std::uint16_t> channel_order_;

    // The last patches handed to the vault and the path prefixes of the
    // channel keys; made on first use, dropped by reset().
    mutable std::shared_ptr<update_state> update_state_;
};

}  // namespace sorvik::device::usb
