#pragma once
// The Vareknet manager: one device client per hub address, found by the UDP
// discovery scan, the clients files and manual addition; restarts stopped
// clients with backoff and elects one publishing client per hub.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/device/vareknet/client.hpp>
#include <sorvik/gateway/vault/handle.hpp>

namespace sorvik::common {
class recurrent_timer;
}
namespace sorvik::gateway::vault {
class manager;
}
namespace sorvik::vareknet::udp {
class client;
}

namespace sorvik::device::vareknet {

class manager : public std::enable_shared_from_this<manager> {
public:
    using milliseconds = std::chrono::milliseconds;
    using done_function = std::function<void(bool ok, const std::string& message)>;
    using role_function = std::function<void(const std::string& hub, bool accepted)>;

    // What the clients file did that a person should be told (the log has it
    // all): a file that could not be read at start, and saves that do not
    // reach the file, said when they begin to fail and when they reach it again.
    struct file_notice {
        enum class kind {
            // A file that is there gave no document: no address is dialled from
            // it, and saves leave it as it is (so, for the primary file, keep nothing).
            unreadable,
            not_kept,    // the addresses of this run do not reach the primary file
            kept_again,  // a save reached the primary file again
            // A save found addresses in the primary file that this copy neither
            // read from it nor wrote (another copy of the program, or an edit of
            // the file, put them there): kept, and dialled at the next start.
            others_added,
        };
        kind what = kind::unreadable;
        std::filesystem::path file;
        bool primary = true;                 // the file that saves write (else the other data folder's)
        common::json::read_failure failure;  // unreadable: why
        std::string reason;                  // not_kept: why, for a person
        std::vector<std::string> addresses;  // others_added: their keys, in key order
    };
    using notice_function = std::function<void(const file_notice&)>;

    struct parked_address {
        std::string hub;
        std::string host;
        std::uint16_t port{0};
    };

    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
            unsigned udp_port, milliseconds server_detection_interval, milliseconds client_list_interval,
            unsigned reconnect_backoff_factor, milliseconds reconnect_backoff_max, milliseconds ping_interval,
            milliseconds max_pong_response_timeout, milliseconds data_interval, bool enable_udp_scan,
            const std::string& clients_file_name, bool system_wide, double sea_level_pressure);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    bool init(std::shared_ptr<gateway::vault::manager> vault);
    // The same with a ready-made handle.
    bool init(vault::handle::manager handle);
    bool start();
    void stop();
    // Manual addition; called on the manager's executor. done(true, note)
    // reports an accepted hub; a note that is not empty says that its address
    // is connected for this run but could not be kept for the next start, and
    // why.
    void add_client(const std::string& host, std::uint16_t port, done_function done);

    // Where the notices of the clients file go; set before start. Called on
    // the executor, or inside start (its load of the files).
    void set_file_notice(notice_function notice) { file_notice_ = std::move(notice); }

    // How long add_client waits for the hub's role report (5 s by default).
    void set_add_client_timeout(milliseconds timeout) { add_client_timeout_ = timeout; }
    milliseconds add_client_timeout() const { return add_client_timeout_; }

    const std::filesystem::path& clients_file() const { return clients_file_; }
    const std::filesystem::path& alternate_clients_file() const { return alternate_clients_file_; }
    bool running() const { return running_; }
    // The discovery client (a test points its scans at loopback); null while the scan is off.
    const std::shared_ptr<sorvik::vareknet::udp::client>& udp_client() const { return udp_client_; }

    // Read on the executor only.
    const std::map<std::string, std::shared_ptr<client>>& clients() const { return clients_; }
    const std::map<std::string, std::string>& owners() const { return owners_; }
    const std::map<std::string, std::string>& standbys() const { return standbys_; }
    const std::map<std::string, parked_address>& parked() const { return parked_; }
    const std::map<std::string, std::uint64_t>& retry_attempts() const { return retry_attempts_; }
    const std::set<std::string>& refused() const { return refused_; }

    // Internal steps, public so a test can drive them on the executor.
    void on_discovered(const std::string& host, std::uint16_t port, const std::string& name, const std::string& serial,
                       std::uint8_t devices);
    void on_client_list_tick();
    bool load_clients_file(const std::filesystem::path& file);
    // True when every address of this run is in the primary file afterwards;
    // else unsaved_reason() says why not. A save that begins or ends a run of
    // failing saves is told to the file notice, unless the caller tells it.
    bool save_clients_file(bool tell = true);
    const std::string& unsaved_reason() const { return unsaved_reason_; }

private:
    friend struct manager_test_access;
    bool on_init();
    void start_impl();
    std::shared_ptr<client> make_client(const std::string& host, std::uint16_t port, const std::string& origin,
                                        role_function on_role);
    void drop_client(const std::string& key);
    void refuse(const std::string& key);
    void forget_client(const std::string& key);
    void stop_impl();
    void reconsider_addresses(const std::string& key);
    void on_client_connected(const std::string& key, const std::string& origin);
    client::publish_role on_publish_role(const std::string& key, const role_function& on_role, const std::string& hub);
    void on_client_ready(const std::string& key);
    void load_clients_files();
    // Whether the file, which gave no document, is said to the owner (once while it stays so).
    void tell_unreadable(const std::filesystem::path& file, const common::json::read_failure& failure);
    // Tells, once each, the addresses of the primary file's document that this
    // copy neither read nor wrote.
    void tell_others_added(const nlohmann::json& document);
    // Ends a save: records and tells whether it reached the file.
    bool end_save(const std::string& failure, bool tell);

    client::publish_role publish_role_for(const std::string& hub, const std::string& key);
    void hand_over(const std::string& hub);
    void sweep_claims();
    void sweep_redial();

    asio::any_io_executor executor_;
    std::uint64_t max_number_drifts_;
    milliseconds timer_min_interval_;
    milliseconds client_list_interval_;
    std::uint32_t reconnect_backoff_factor_;
    milliseconds reconnect_backoff_max_;
    milliseconds ping_interval_;
    milliseconds max_pong_response_timeout_;
    milliseconds data_interval_;
    bool enable_udp_scan_;
    double sea_level_pressure_;
    std::filesystem::path clients_file_;
    std::filesystem::path alternate_clients_file_;
    vault::handle::manager vault_handle_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> running_{false};
    std::shared_ptr<sorvik::vareknet::udp::client> udp_client_;
    std::map<std::string, std::shared_ptr<client>> clients_;
    std::map<std::string, std::string> owners_;
    std::map<std::string, std::string> standbys_;
    std::map<std::string, parked_address> parked_;
    std::map<std::string, std::uint64_t> retry_attempts_;
    std::map<std::string, std::chrono::steady_clock::time_point> next_retry_;
    std::map<std::string, std::uint64_t> unready_sweeps_;
    // Manually added addresses whose hub has not accepted them yet: they reach
    // the clients file only once it has, so a failed addition leaves no trace.
    std::set<std::string> unconfirmed_;
    // Manually added addresses that the user was told were refused (their hub
    // is served at another address): never dialled again, by no path, until
    // the user adds them once more.
    std::set<std::string> refused_;
    // The addresses this copy read from the clients files or wrote to the
    // primary one: any other in the primary file was put there from outside.
    std::set<std::string> file_keys_known_;
    notice_function file_notice_;
    // Files that gave no document and were said so; said again only after a good read.
    std::set<std::filesystem::path> told_unreadable_;
    // Why the last save did not reach the primary file; empty when it did.
    std::string unsaved_reason_;
    std::shared_ptr<common::recurrent_timer> detection_timer_;
    std::shared_ptr<common::recurrent_timer> client_list_timer_;
    milliseconds add_client_timeout_{std::chrono::seconds(5)};
};

}  // namespace sorvik::device::vareknet
