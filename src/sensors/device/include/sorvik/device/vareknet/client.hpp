#pragma once
// One Vareknet connection with one hub address: greets the hub, learns its role
// from the manager, lists and subscribes the hub's sensors, requests their data
// on a timer, supervises the link with ping and pong, and (when publishing)
// turns what the hub reports into vault devices.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json_fwd.hpp>

#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/protocol/calibration.hpp>
#include <sorvik/protocol/definitions.hpp>
#include <sorvik/vareknet/tcp/client.hpp>

namespace sorvik::common {
class recurrent_timer;
}

namespace sorvik::device::vareknet {

class client : public std::enable_shared_from_this<client> {
public:
    using milliseconds = std::chrono::milliseconds;
    using json = nlohmann::json;

    enum class publish_role : std::uint8_t {
        reject = 0,
        publish = 1,
        standby = 2,
    };

    // What one sensor's device-connect message described, with its latest values.
    // The updaters refer to the value vectors of the same record, so a record is
    // held by pointer and never copied or moved.
    struct device_record {
        device_record() = default;
        ~device_record();
        device_record(const device_record&) = delete;
        device_record& operator=(const device_record&) = delete;

        std::vector<std::function<void()>> virtual_uncalibrated_updaters;
        std::vector<protocol::quantity> virtual_uncalibrated_values;
        std::vector<protocol::quantity> uncalibrated_values;
        std::vector<std::function<void()>> virtual_updaters;
        std::vector<protocol::quantity> virtual_values;
        std::vector<std::uint16_t> virtual_chip_ids;
        std::vector<protocol::quantity> values;
        std::string product_name;
        std::vector<protocol::point_array> user_calibration_points;
        // The same points fitted once, when the sensor connects.
        std::vector<protocol::fitted_calibration> user_calibrations;
        std::vector<std::uint16_t> chip_ids;
        sorvik::vareknet::responses::device_header_block_payload header{};
        // Internal flag of every channel (real, then derived), looked up once
        // when the sensor connects.
        std::vector<bool> internal;
        // "/channels/<token>/" of each channel, and the sensor's last value patches:
        // each data response refreshes their values in place (one time stamp for all),
        // where building them anew for hundreds of sensors at every response cost
        // the hub's link thread most of a core.
        std::vector<std::string> patch_prefixes;
        std::unique_ptr<json> patch;
        std::unique_ptr<json> exhaustive_patch;
    };

    client(asio::any_io_executor executor, const std::string& host, std::uint16_t port, std::uint64_t max_number_drifts,
           milliseconds timer_min_interval, milliseconds ping_interval, milliseconds max_pong_response_timeout,
           milliseconds data_interval, double sea_level_pressure);
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool init(vault::handle::manager handle);
    bool start();
    void stop(bool keep_in_vault);
    void request_list();
    void set_publishing(bool value) { publishing_ = value; }

    void set_connected_callback(std::function<void()> callback) { connected_callback_ = std::move(callback); }
    void set_publish_role_callback(std::function<publish_role(const std::string&)> callback) {
        publish_role_callback_ = std::move(callback);
    }
    void set_ready_callback(std::function<void()> callback) { ready_callback_ = std::move(callback); }
    void set_stopped_callback(std::function<void()> callback) { stopped_callback_ = std::move(callback); }

    // Adds the hub and its connected sensors to the vault.
    void publish_hub();

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    const std::string& name() const { return name_; }
    bool initialized() const { return initialized_; }
    bool running() const { return running_; }
    bool ready() const { return ready_; }
    bool publishing() const { return publishing_; }
    const std::string& hub_serial() const { return hub_serial_; }
    const std::string& hub_name() const { return hub_name_; }
    std::string peer_address() const;
    std::string local_address() const;
    const std::map<std::string, bool>& connected_serials() const { return connected_serials_; }
    const device_record* device(const std::string& serial) const;

    // Handlers of the TCP client's responses (public so that a test can feed
    // decoded records without a hub).
    void on_connect();
    void on_disconnect();
    void on_hello_response(const sorvik::vareknet::responses::hello_payload& payload, const std::string& name);
    void on_list_response(
        const sorvik::vareknet::responses::list_payload& payload,
        const std::vector<sorvik::vareknet::responses::list_device_header_block_payload>& headers,
        const std::vector<std::string>& names,
        const std::vector<std::vector<sorvik::vareknet::responses::list_channel_block_payload>>& channels,
        const std::vector<std::vector<sorvik::vareknet::responses::list_calpoints_payload>>& calpoints);
    void on_subscribe_response(const sorvik::vareknet::responses::subscribe_payload& payload);
    void on_device_connect(const sorvik::vareknet::responses::device_connect_payload& payload,
                           const sorvik::vareknet::responses::device_header_block_payload& header,
                           const std::string& name,
                           const std::vector<sorvik::vareknet::responses::device_channel_block_payload>& channels,
                           const std::vector<sorvik::vareknet::responses::device_calpoints_payload>& calpoints);
    void on_device_disconnect(const sorvik::vareknet::responses::device_disconnect_payload& payload);
    void on_data_response(
        const sorvik::vareknet::responses::data_payload& payload,
        const std::vector<sorvik::vareknet::responses::data_device_block_payload>& devices,
        const std::vector<std::vector<sorvik::vareknet::responses::data_channel_block_payload>>& channels);
    void on_pong();

    // Document builders.
    void hub_device_json(json& device, json& exhaustive_device) const;
    void hub_product_json(json& product, json& exhaustive_product) const;
    void device_json(const std::string& serial, json& device, json& exhaustive_device) const;
    void product_json(const std::string& serial, json& product, json& exhaustive_product) const;
    void values_patch(const std::string& serial, json& patch, json& exhaustive_patch) const;

    // Most sensors one hub may register on one connection; more are refused
    // with a warning.
    static constexpr std::size_t max_devices = 255;

private:
    void init_callbacks();
    void subscribe_next();
    void on_ping_tick();
    void on_pong_timeout(const std::error_code& error);
    void on_data_tick();
    struct patch_cursor {
        std::vector<json>& ops;
        std::vector<json>& all;
        std::size_t n = 0;
        std::size_t m = 0;
    };
    void write_values_patch(const device_record& record, std::uint8_t index, std::uint16_t chip_id,
                            const protocol::quantity& value, const protocol::quantity& uncalibrated_value,
                            patch_cursor& cursor, const std::string& stamp) const;
    json value_json(const protocol::quantity& value, std::chrono::system_clock::time_point now) const;
    std::string sensor_interface() const;
    std::string hub_interface() const;

    std::shared_ptr<sorvik::vareknet::tcp::client> tcp_client_;
    vault::handle::manager vault_handle_;
    asio::any_io_executor executor_;
    std::string host_;
    std::uint16_t port_;
    std::string name_;
    std::uint64_t max_number_drifts_;
    milliseconds timer_min_interval_;
    milliseconds ping_interval_;
    milliseconds max_pong_response_timeout_;
    milliseconds data_interval_;
    double sea_level_pressure_;
    asio::steady_timer pong_timer_;
    std::uint64_t ping_sequence_{0};
    std::uint64_t answered_sequence_{0};
    std::shared_ptr<common::recurrent_timer> ping_timer_;
    std::shared_ptr<common::recurrent_timer> data_timer_;
    // One data request at a time: a hub whose answers take longer to read
    // than the data interval is asked as fast as they are read, so that no
    // backlog builds up in the stream ahead of the pongs. An answer that does
    // not come is asked for again after the pong timeout.
    bool data_requested_{false};
    std::chrono::steady_clock::time_point data_requested_at_{};
    bool initialized_{false};
    bool running_{false};
    bool ready_{false};
    bool publishing_{true};
    std::function<void()> connected_callback_;
    std::function<publish_role(const std::string&)> publish_role_callback_;
    std::function<void()> ready_callback_;
    std::function<void()> stopped_callback_;
    std::uint8_t protocol_{0};
    std::uint8_t version_major_{0};
    std::uint8_t version_minor_{0};
    std::uint8_t version_revision_{0};
    std::string hub_serial_;
    std::string hub_name_;
    std::set<std::string> pending_serials_;
    std::map<std::string, bool> connected_serials_;
    std::map<std::string, std::unique_ptr<device_record>> devices_;
    // Sensors whose data blocks did not fit their record (warned once each).
    std::set<std::string> warned_serials_;
};

}  // namespace sorvik::device::vareknet
