// Device client: connection, hello, role, list, subscriptions, data requests,
// ping supervision and stop.
#include <sorvik/device/vareknet/client.hpp>

#include <limits>

#include <sorvik/common/log.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/gateway/mqtt/utils.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/device/vareknet/utils.hpp>

namespace sorvik::device::vareknet {

using sorvik::vareknet::utils::printable;

namespace responses = sorvik::vareknet::responses;

namespace {

// Wraps a member handler so that it runs only while the client is alive.
template <class Method>
auto bind_weak(const std::weak_ptr<client>& weak, Method method) {
    return [weak, method](const auto&... args) {
        // The lock holds the client until the handler returns, so a handler may call stop even if
        // the last outside owner lets go meanwhile. Once the client is gone, the call does
        // nothing.
        if (auto self = weak.lock()) {
            ((*self).*method)(args...);
        }
    };
}

}  // namespace

// Builds the parts without connecting; start does that. The pong timer begins with its expiry at
// the clock's epoch, so the first on_ping_tick finds no wait in progress and can ping at once.
client::client(asio::any_io_executor executor, const std::string& host, std::uint16_t port,
               std::uint64_t max_number_drifts, milliseconds timer_min_interval, milliseconds ping_interval,
               milliseconds max_pong_response_timeout, milliseconds data_interval, double sea_level_pressure)
    : tcp_client_(std::make_shared<sorvik::vareknet::tcp::client>(executor, host, port)),
      executor_(executor),
      host_(host),
      port_(port),
      name_(fmt::format("{}:{}", host, port)),
      max_number_drifts_(max_number_drifts),
      timer_min_interval_(timer_min_interval),
      ping_interval_(ping_interval),
      max_pong_response_timeout_(max_pong_response_timeout),
      data_interval_(data_interval),
      sea_level_pressure_(sea_level_pressure),
      pong_timer_(executor, std::chrono::steady_clock::time_point{}) {}

client::~client() {
    // Nothing here may take shared_from_this: the TCP callbacks hold weak
    // references, which no longer lock.
    stop(false);
    // stop returns early for a client that is not running, so the timers are stopped here as well.
    // They are null if init never ran.
    if (ping_timer_) {
        ping_timer_->stop();
    }
    if (data_timer_) {
        data_timer_->stop();
    }
}

// The client must already be owned by a shared_ptr: otherwise, as inside the constructor,
// weak_from_this is empty and no timer or TCP callback would ever reach it. A second call returns
// false and leaves the client unchanged.
bool client::init(vault::handle::manager handle) {
    if (initialized_) {
        return false;
    }
    vault_handle_ = std::move(handle);
    // The client owns the timers, so their callbacks hold it weakly. A strong reference would
    // close a cycle and keep the destructor from running.
    const std::weak_ptr<client> weak = weak_from_this();
    ping_timer_ = std::make_shared<common::recurrent_timer>(executor_, "vareknet ping timeout", max_number_drifts_,
                                                            ping_interval_, timer_min_interval_, false, [weak] {
                                                                if (auto self = weak.lock()) {
                                                                    self->on_ping_tick();
                                                                }
                                                            });
    data_timer_ = std::make_shared<common::recurrent_timer>(executor_, "vareknet data", max_number_drifts_,
                                                            data_interval_, timer_min_interval_, false, [weak] {
                                                                if (auto self = weak.lock()) {
                                                                    self->on_data_tick();
                                                                }
                                                            });
    init_callbacks();
    initialized_ = true;
    return true;
}

void client::init_callbacks() {
    const std::weak_ptr<client> weak = weak_from_this();
    tcp_client_->set_connect_callback(bind_weak(weak, &client::on_connect));
    tcp_client_->set_disconnect_callback(bind_weak(weak, &client::on_disconnect));
    tcp_client_->set_hello_response_callback(bind_weak(weak, &client::on_hello_response));
    tcp_client_->set_list_response_callback(bind_weak(weak, &client::on_list_response));
    tcp_client_->set_subscribe_response_callback(bind_weak(weak, &client::on_subscribe_response));
    tcp_client_->set_device_connect_callback(bind_weak(weak, &client::on_device_connect));
    tcp_client_->set_device_disconnect_callback(bind_weak(weak, &client::on_device_disconnect));
    tcp_client_->set_data_response_callback(bind_weak(weak, &client::on_data_response));
    tcp_client_->set_pong_callback(bind_weak(weak, &client::on_pong));
}

bool client::start() {
    if (!initialized_) {
        SORVIK_LOG_WARNING("vareknet client({}): is not initialized", name_);
        return false;
    }
    if (running_) {
        SORVIK_LOG_WARNING("vareknet client({}): already started", name_);
        return false;
    }
    // Set before connect, because on_connect ignores a connection while running_ is false.
    // Returning true means that connecting was requested; on_connect tells when it has happened.
    running_ = true;
    tcp_client_->connect();
    SORVIK_LOG_INFO("vareknet client({}): started", name_);
    return true;
}

// Can be repeated during a session to find new sensors, as on_list_response passes over the
// serials it already has in connected_serials_.
void client::request_list() {
    if (running_) {
        tcp_client_->send_list();
    }
}

std::string client::peer_address() const { return tcp_client_->peer_address(); }

std::string client::local_address() const { return tcp_client_->local_address(); }

// The record stays owned by devices_. The pointer holds until stop clears the map or the same
// sensor connects again, which replaces its record. An unknown serial gives nullptr.
const client::device_record* client::device(const std::string& serial) const {
    const auto it = devices_.find(serial);
    return it == devices_.end() ? nullptr : it->second.get();
}

void client::on_connect() {
    if (!running_) {
        return;
    }
    SORVIK_LOG_DEBUG("vareknet client({}): connected - peer({}) local({}) - sending hello", name_, peer_address(),
                     local_address());
    tcp_client_->send_hello(1, 1);
    ping_timer_->start();
    if (connected_callback_) {
        connected_callback_();
    }
}

void client::on_hello_response(const responses::hello_payload& payload, const std::string& name) {
    if (!running_) {
        return;
    }
    protocol_ = payload.protocol;
    version_major_ = payload.version_major;
    version_minor_ = payload.version_minor;
    version_revision_ = payload.version_revision;
    // Stored before the role is asked, since the callback receives it. sensor_interface also
    // builds the sensors' vault interface from it for the rest of the session.
    hub_serial_ = sorvik::vareknet::utils::serial_from_field(payload.serial);
    hub_name_ = name;
    SORVIK_LOG_INFO(
        "vareknet client({}): hello response - protocol({}) version_maj({}) version_min({}) version_rev({})  "
        "serial({}) name({})",
        name_, protocol_, version_major_, version_minor_, version_revision_, printable(hub_serial_),
        printable(hub_name_));
    if (publish_role_callback_) {
        const publish_role role = publish_role_callback_(hub_serial_);
        if (role == publish_role::reject) {
            SORVIK_LOG_INFO("vareknet client({}): rejected for hub({}) - stopping", name_, printable(hub_serial_));
            // stop resets the whole session, so the handler must return here rather than go on to
            // set a role and request the list.
            stop(false);
            return;
        }
        if (role == publish_role::publish) {
            publishing_ = true;
        } else {
            publishing_ = false;
            SORVIK_LOG_INFO("vareknet client({}): standing by for hub({})", name_, printable(hub_serial_));
        }
    }
    // The role callback may itself have stopped the client, so running_ is read again.
    if (running_) {
        tcp_client_->send_list();
    }
}

void client::on_list_response(const responses::list_payload&,
                              const std::vector<responses::list_device_header_block_payload>& headers,
                              const std::vector<std::string>& names,
                              const std::vector<std::vector<responses::list_channel_block_payload>>&,
                              const std::vector<std::vector<responses::list_calpoints_payload>>&) {
    if (!running_) {
        return;
    }
    std::vector<std::string> found;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::string serial = sorvik::vareknet::utils::serial_from_field(headers[i].serial);
        // Tests for the key and not its flag, so a sensor marked false by on_device_disconnect is
        // passed over just like a connected one.
        if (connected_serials_.count(serial) != 0) {
            continue;
        }
        const std::string name = i < names.size() ? names[i] : std::string();
        SORVIK_LOG_INFO("vareknet client({}): found serial({}) name({})", name_, printable(serial), printable(name));
        found.push_back(serial);
    }
    for (const auto& serial : found) {
        // A serial already waiting gets through even at the limit, because inserting it again does
        // not make the set grow.
        if (pending_serials_.size() >= max_devices && pending_serials_.count(serial) == 0) {
            SORVIK_LOG_WARNING(
                "vareknet client({}): more than {} sensors waiting for subscription - ignoring serial({})", name_,
                max_devices, printable(serial));
            continue;
        }
        pending_serials_.insert(serial);
    }
    subscribe_next();
}

void client::on_subscribe_response(const responses::subscribe_payload&) {
    if (!running_) {
        return;
    }
    subscribe_next();
}

// Sends one subscription per call, and each response calls it again. With A and B pending, the
// list response sends A, A's response sends B, and B's response finds the set empty and makes the
// client ready. An empty list makes it ready straight away.
void client::subscribe_next() {
    if (!pending_serials_.empty()) {
        // Copied, because the erase below would leave a reference dangling.
        const std::string serial = *pending_serials_.begin();
        pending_serials_.erase(pending_serials_.begin());
        tcp_client_->send_subscribe(serial);
        return;
    }
    // A later list ends here too; the data timer, the hub document and the ready callback are
    // wanted once per session.
    if (ready_) {
        return;
    }
    ready_ = true;
    data_timer_->start();
    if (publishing_) {
        publish_hub();
    } else {
        SORVIK_LOG_DEBUG("vareknet client({}): ready as standby for hub({}) - publishing nothing", name_,
                         printable(hub_serial_));
    }
    if (ready_callback_) {
        ready_callback_();
    }
}

void client::on_data_tick() {
    if (!running_ || !ready_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Keeps one data request open at a time. A tick is skipped while the last request is
    // unanswered and younger than the pong timeout; after that the answer is taken as lost and the
    // data is requested again.
    if (data_requested_ && now - data_requested_at_ < max_pong_response_timeout_) {
        return;
    }
    data_requested_ = true;
    data_requested_at_ = now;
    tcp_client_->send_data();
}

void client::on_ping_tick() {
    if (!running_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Cancelling the timer leaves its expiry as it was, so even an answered ping holds back the
    // next one until its deadline. With a 5000 ms timeout, pings are at least 5000 ms apart,
    // however short the ping interval.
    if (now < pong_timer_.expiry()) {
        SORVIK_LOG_DEBUG("waiting for timeout to finish before sending new ping");
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto timeout = std::chrono::duration_cast<clock::duration>(max_pong_response_timeout_);
    // The sum is formed only if it fits; a very long timeout ends at the clock's last time point
    // instead of overflowing into the past.
    const auto deadline = now > clock::time_point::max() - timeout ? clock::time_point::max() : now + timeout;
    pong_timer_.cancel();
    pong_timer_.expires_at(deadline);
    const std::uint64_t sequence = ++ping_sequence_;
    // The handler owns the client while the wait is pending, so the client cannot be destroyed
    // before the wait ends or is cancelled. The sequence ties the wait to its own ping: after ping
    // 3 is answered, answered_sequence_ is 3 and the wait for 3 does nothing.
    pong_timer_.async_wait([self = shared_from_this(), sequence](const std::error_code& error) {
        // A pong that came after the expiry was already queued still counts.
        if (!error && self->answered_sequence_ >= sequence) {
            return;
        }
        self->on_pong_timeout(error);
    });
    tcp_client_->send_ping();
}

// Cancelling cannot recall a handler that is already queued, so the answered sequence is recorded
// as well for that handler to check.
void client::on_pong() {
    answered_sequence_ = ping_sequence_;
    pong_timer_.cancel();
}

void client::on_pong_timeout(const std::error_code& error) {
    // An error here means the wait was cancelled by a pong, a newer ping or stop, not that the
    // time ran out.
    if (error) {
        return;
    }
    SORVIK_LOG_WARNING("vareknet client({}): pong timeout ({}ms) reached - stopping", name_,
                       max_pong_response_timeout_.count());
    stop(false);
}

void client::on_disconnect() {
    SORVIK_LOG_INFO("vareknet client({}): disconnected", name_);
    stop(false);
}

// Ends the session and resets its state so that start can be called again. With keep_in_vault the
// documents stay in the vault; otherwise a publishing client withdraws them first.
void client::stop(bool keep_in_vault) {
    if (!running_) {
        return;
    }
    // Cleared first, so that a nested stop, such as one from on_disconnect during the disconnect
    // below, returns at once.
    running_ = false;
    pong_timer_.cancel();
    if (ping_timer_) {
        ping_timer_->stop();
    }
    if (data_timer_) {
        data_timer_->stop();
    }
    if (!keep_in_vault && publishing_) {
        // Withdrawal must come before the clearing below, because it needs devices_,
        // connected_serials_ and the hub serial. Exceptions are caught so that the reset still
        // completes and none leaves the destructor, which would end the program.
        try {
            for (const auto& [serial, record] : devices_) {
                const auto connected = connected_serials_.find(serial);
                // Sensors marked false were already withdrawn by on_device_disconnect.
                if (connected != connected_serials_.end() && connected->second) {
                    vault_handle_.remove(utils::valid_utf8(serial), sensor_interface());
                }
            }
            // The hub document goes in only once the client is ready, so before that there is none
            // to remove.
            if (ready_) {
                SORVIK_LOG_DEBUG("vareknet client({}): withdrawing hub({}) from interface({})", name_,
                                 printable(hub_serial_), hub_interface());
                vault_handle_.remove(utils::valid_utf8(hub_serial_), hub_interface());
            }
        } catch (const std::exception& e) {
            SORVIK_LOG_WARNING("vareknet client({}): unable to withdraw from the vault: {}", name_, e.what());
        }
    }
    tcp_client_->disconnect();
    running_ = false;
    ready_ = false;
    data_requested_ = false;
    // Publishing is the default for the next session; only a role callback can turn it off.
    publishing_ = true;
    protocol_ = 0;
    version_major_ = 0;
    version_minor_ = 0;
    version_revision_ = 0;
    hub_serial_.clear();
    hub_name_.clear();
    pending_serials_.clear();
    connected_serials_.clear();
    devices_.clear();
    warned_serials_.clear();
    SORVIK_LOG_INFO("vareknet client({}): stopped", name_);
    // Called last, when the state is already reset, so the callback may start the client again.
    if (stopped_callback_) {
        stopped_callback_();
    }
}

// Depends on the hub serial, so it gives the name used for adding a sensor only between the hello
// response and the reset in stop.
std::string client::sensor_interface() const {
    return gateway::mqtt::utils::vareknet_interface(utils::valid_utf8(hub_serial_));
}

std::string client::hub_interface() const {
    return gateway::mqtt::utils::ostrel_interface(utils::valid_utf8(host_), port_);
}

}  // namespace sorvik::device::vareknet
