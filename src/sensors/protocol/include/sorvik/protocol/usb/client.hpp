#pragma once
// Per-sensor protocol client: keeps requested commands as pending commands with a
// delay and turns them into vendor requests, in the pre step of an event pass or,
// while a pass runs, at once inside the sender. Verified replies reach the
// callbacks. Created through context::create<client>, which registers its pre and
// post steps with every event pass; everything runs on the thread of the passes.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sorvik/common/lock.hpp>
#include <sorvik/protocol/definitions.hpp>

namespace sorvik::protocol::usb {

class context;
class device_handle;

class client : public std::enable_shared_from_this<client> {
public:
    using ready_callback = std::function<void()>;
    using unavailable_callback = std::function<void()>;
    using number_channels_sent_callback = std::function<void(std::uint8_t count)>;
    using channel_chip_id_sent_callback = std::function<void(std::uint8_t channel, std::uint16_t chip_id)>;
    using channel_data_sent_callback = std::function<void(std::uint8_t channel, std::vector<std::uint8_t> data)>;
    using channel_user_calibration_sent_callback =
        std::function<void(std::uint8_t channel, bool supported, sorvik::protocol::point_array points)>;
    using protocol_vcp_sent_callback = std::function<void()>;
    using reset_sent_callback = std::function<void()>;
    using user_calibration_write_sent_callback = std::function<void(bool ok, std::uint8_t channel, std::uint8_t point)>;
    using user_calibration_coeffs_sent_callback = std::function<void(std::uint8_t channel, std::uint8_t index)>;
    using zam120_asc_callback = std::function<void(bool enabled)>;
    using ppm_callback = std::function<void(int ppm)>;

    client(std::shared_ptr<context> ctx, std::chrono::milliseconds timeout, std::string serial_number,
           std::uint32_t max_retries);
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Lifecycle: init with the device handle, then start (the ready callback runs
    // inside start). stop() inside an event pass is carried out by the post step.
    bool init(std::shared_ptr<device_handle> handle);
    bool start();
    void stop();

    // Event-pass steps, registered with the context by context::create.
    void pre_process_events();
    void post_process_events();

    // Senders: ignored unless started. The delay is counted from the call.
    void send_number_channels_command(std::chrono::milliseconds delay);
    void send_channel_chip_id_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_channel_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_channel_user_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point, double x, double y,
                                                  std::chrono::milliseconds delay);
    void send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point, double x, double y,
                                                  std::chrono::milliseconds delay);
    void send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t index, double coefficient,
                                                  std::chrono::milliseconds delay);
    void send_channel_raw_command(std::uint8_t channel, std::chrono::milliseconds delay);
    void send_protocol_vcp_command(std::chrono::milliseconds delay);
    void send_reset_command(std::chrono::milliseconds delay);
    void send_set_zam120_asc_command(bool enabled, std::chrono::milliseconds delay);
    void send_get_zam120_asc_command(std::chrono::milliseconds delay);
    void send_set_zam120_frc_command(int ppm, std::chrono::milliseconds delay);
    // write_guard: the sensor's kz unlock code (from configuration), sent ahead
    // of the value.
    void send_set_zam220_kz_command(int ppm, std::uint16_t write_guard, std::chrono::milliseconds delay);

    // Callback setters: an empty function is refused with a warning and the
    // previous callback is kept.
    void set_ready_callback(ready_callback callback);
    void set_unavailable_callback(unavailable_callback callback);
    void set_number_channels_sent_callback(number_channels_sent_callback callback);
    void set_channel_chip_id_sent_callback(channel_chip_id_sent_callback callback);
    void set_channel_calibration_sent_callback(channel_data_sent_callback callback);
    void set_channel_user_calibration_sent_callback(channel_user_calibration_sent_callback callback);
    void set_channel_raw_sent_callback(channel_data_sent_callback callback);
    void set_protocol_vcp_sent_callback(protocol_vcp_sent_callback callback);
    void set_reset_sent_callback(reset_sent_callback callback);
    void set_legacy_user_calibration_sent_callback(user_calibration_write_sent_callback callback);
    void set_user_calibration_points_sent_callback(user_calibration_write_sent_callback callback);
    void set_user_calibration_coeffs_sent_callback(user_calibration_coeffs_sent_callback callback);
    void set_zam120_asc_received_callback(zam120_asc_callback callback);
    void set_zam120_asc_sent_callback(zam120_asc_callback callback);
    void set_zam120_frc_sent_callback(ppm_callback callback);
    void set_zam220_kz_sent_callback(ppm_callback callback);

    // The clock that stamps commands and decides when they are due (the steady
    // clock unless set; tests set their own). Set it before sending commands.
    using clock_function = std::function<std::chrono::steady_clock::time_point()>;
    void set_clock(clock_function clock);

    // Time until the earliest pending command is due (zero or less: due now);
    // nothing while stopped or with nothing pending.
    std::optional<std::chrono::nanoseconds> time_until_due() const;

    const std::string& serial_number() const noexcept { return serial_number_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    bool initialized() const noexcept { return initialized_; }
    bool started() const noexcept { return started_; }
    bool in_event_pass() const noexcept { return in_event_pass_; }
    std::uint32_t retry_count() const noexcept { return retry_count_; }

private:
    struct slot {
        bool pending = false;
        std::chrono::milliseconds delay{0};
        std::int64_t sent_at = 0;
    };
    struct channel_entry {
        std::uint8_t channel;
        std::chrono::milliseconds delay;
        std::int64_t sent_at;
    };
    struct point_entry {
        std::uint8_t channel;
        std::uint8_t point;
        double x;
        double y;
        std::chrono::milliseconds delay;
        std::int64_t sent_at;
    };
    struct coeff_entry {
        std::uint8_t channel;
        std::uint8_t index;
        double coefficient;
        std::chrono::milliseconds delay;
        std::int64_t sent_at;
    };

    template <typename Entry>
    static void insert_by_due_time(std::deque<Entry>& queue, Entry entry);
    bool run_due_slot(slot& s, std::int64_t now, std::function<void()> command);
    void store_slot(slot& s, std::chrono::milliseconds delay);
    void run_slot_now(slot& s, std::function<void()> command);

    void shutdown();
    void reset();
    bool execute_command(const std::function<void()>& command);
    void count_retry(bool ok);

    // Handlers: take their command out of its store, then submit its request.
    void on_send_number_channels_command();
    void on_send_channel_chip_id_command(std::uint8_t channel);
    void on_send_channel_calibration_command(std::uint8_t channel);
    void on_send_channel_user_calibration_command(std::uint8_t channel);
    void on_send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point, double x, double y);
    void on_send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point, double x, double y);
    void on_send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t index, double coefficient);
    void on_send_channel_raw_command(std::uint8_t channel);
    void on_send_protocol_vcp_command();
    void on_send_reset_command();
    void on_send_get_zam120_asc_command();
    void on_send_set_zam120_asc_command(bool enabled);
    void on_send_set_zam120_frc_command(int ppm);
    void on_send_set_zam220_kz_command(int ppm, std::uint16_t write_guard);

    void submitted(bool ok);
    std::int64_t now_ns() const;
    // Whether any command is stored (due or not).
    bool has_pending() const noexcept;

    // Weak: the context keeps its clients, so a strong reference back would
    // keep both alive for good once an outside holder keeps the client. Each
    // transfer in flight holds the context itself.
    std::weak_ptr<context> context_;
    std::chrono::milliseconds timeout_;
    std::string serial_number_;
    std::uint32_t max_retries_;
    std::shared_ptr<device_handle> handle_;
    bool initialized_ = false;
    bool started_ = false;
    bool stop_requested_ = false;
    bool in_event_pass_ = false;
    std::shared_ptr<void> alive_token_;
    clock_function clock_;

    slot number_channels_slot_;
    std::deque<channel_entry> chip_id_queue_;
    std::deque<channel_entry> calibration_queue_;
    std::deque<channel_entry> user_calibration_queue_;
    slot protocol_vcp_slot_;
    slot reset_slot_;
    std::deque<point_entry> legacy_write_queue_;
    std::deque<point_entry> points_write_queue_;
    std::deque<coeff_entry> coeffs_write_queue_;
    std::deque<channel_entry> raw_queue_;
    bool legacy_write_completed_ = false;
    slot get_asc_slot_;
    slot set_asc_slot_;
    slot frc_slot_;
    slot kz_slot_;
    bool set_asc_value_ = false;
    int frc_value_ = 0;
    int kz_value_ = 0;
    std::uint16_t kz_write_guard_ = 0;
    std::uint32_t retry_count_ = 0;
    sorvik::common::try_locker handle_locker_;

    ready_callback ready_callback_;
    unavailable_callback unavailable_callback_;
    number_channels_sent_callback number_channels_sent_callback_;
    channel_chip_id_sent_callback channel_chip_id_sent_callback_;
    channel_data_sent_callback channel_calibration_sent_callback_;
    channel_user_calibration_sent_callback channel_user_calibration_sent_callback_;
    channel_data_sent_callback channel_raw_sent_callback_;
    protocol_vcp_sent_callback protocol_vcp_sent_callback_;
    reset_sent_callback reset_sent_callback_;
    user_calibration_write_sent_callback legacy_user_calibration_sent_callback_;
    user_calibration_write_sent_callback user_calibration_points_sent_callback_;
    user_calibration_coeffs_sent_callback user_calibration_coeffs_sent_callback_;
    zam120_asc_callback zam120_asc_received_callback_;
    zam120_asc_callback zam120_asc_sent_callback_;
    ppm_callback zam120_frc_sent_callback_;
    ppm_callback zam220_kz_sent_callback_;
};

}  // namespace sorvik::protocol::usb
