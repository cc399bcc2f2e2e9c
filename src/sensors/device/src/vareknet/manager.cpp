// Vareknet manager: construction, start and stop, device client creation,
// discovery, the client-list tick with its backoff, dropping and forgetting.
#include <sorvik/device/vareknet/manager.hpp>

#include <asio/post.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/vareknet/utils.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/vareknet/udp/client.hpp>

#include <sorvik/device/vareknet/utils.hpp>

namespace sorvik::device::vareknet {

using sorvik::vareknet::utils::printable;

namespace {
std::string key_of(const std::string& host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }
}  // namespace

// Builds what needs no pointer to the manager. The client list timer has to wait for on_init,
// since weak_from_this yields nothing usable while the constructor runs. The detection timer is
// made even with the scan off, so the stop paths can use it without a null check.
manager::manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
                 unsigned udp_port, milliseconds server_detection_interval, milliseconds client_list_interval,
                 unsigned reconnect_backoff_factor, milliseconds reconnect_backoff_max, milliseconds ping_interval,
                 milliseconds max_pong_response_timeout, milliseconds data_interval, bool enable_udp_scan,
                 const std::string& clients_file_name, bool system_wide, double sea_level_pressure)
    : executor_(executor),
      max_number_drifts_(max_number_drifts),
      timer_min_interval_(timer_min_interval),
      client_list_interval_(client_list_interval),
      reconnect_backoff_factor_(reconnect_backoff_factor),
      reconnect_backoff_max_(reconnect_backoff_max),
      ping_interval_(ping_interval),
      max_pong_response_timeout_(max_pong_response_timeout),
      data_interval_(data_interval),
      enable_udp_scan_(enable_udp_scan),
      sea_level_pressure_(sea_level_pressure),
      clients_file_(utils::clients_file_path(clients_file_name, system_wide, true)),
      alternate_clients_file_(utils::clients_file_path(clients_file_name, !system_wide, false)),
      // With the scan off no discovery socket is opened at all.
      udp_client_(enable_udp_scan ? std::make_shared<sorvik::vareknet::udp::client>(executor, udp_port) : nullptr) {
    // The scan needs only the discovery client, never the manager itself.
    detection_timer_ = std::make_shared<common::recurrent_timer>(executor_, "vareknet server detection",
                                                                 max_number_drifts_, server_detection_interval,
                                                                 timer_min_interval_, true, [udp = udp_client_] {
                                                                     if (udp) {
                                                                         udp->scan();
                                                                     }
                                                                 });
}

// The exchange lets the clean-up happen once: after stop() the flag is already false and there is
// nothing left to post.
manager::~manager() {
    // No shared_from_this here: the clean-up owns what it stops and runs on
    // the executor, where the device clients live.
    if (!running_.exchange(false)) {
        return;
    }
    // Captures the members themselves rather than this, because the manager is gone by the time
    // the handler runs. The handler is mutable so that it can empty the map it took over.
    asio::post(executor_, [detection = detection_timer_, list = client_list_timer_, udp = udp_client_,
                           clients = std::move(clients_)]() mutable {
        detection->stop();
        if (list) {
            list->stop();
        }
        // An exception leaving here would skip the device clients below and escape into whoever
        // runs the executor.
        try {
            if (udp) {
                udp->stop();
            }
        } catch (const std::exception& e) {
            SORVIK_LOG_WARNING("vareknet manager: stopping discovery failed: {}", e.what());
        }
        for (auto& [key, device_client] : clients) {
            device_client->stop(false);
        }
        clients.clear();
    });
}

bool manager::init(std::shared_ptr<gateway::vault::manager> vault) {
    if (initialized_) {
        return false;
    }
    if (!vault) {
        SORVIK_LOG_WARNING("vareknet manager: cannot initialize without a vault");
        return false;
    }
    return init(vault::handle::manager(std::move(vault)));
}

bool manager::init(vault::handle::manager handle) {
    // Checked before the handle is taken: a second init must not swap the vault that make_client
    // passes to new clients.
    if (initialized_) {
        return false;
    }
    vault_handle_ = std::move(handle);
    return on_init();
}

// Wires discovery and the client list timer to this manager. Both callbacks hold a weak pointer,
// since the manager owns the two objects and a strong one would form a cycle that keeps it alive
// for good. The manager must already be held by a shared_ptr, or the weak pointer is empty and the
// callbacks do nothing.
bool manager::on_init() {
    if (initialized_) {
        SORVIK_LOG_WARNING("vareknet manager is already initialized");
        return false;
    }
    const std::weak_ptr<manager> weak = weak_from_this();
    if (udp_client_) {
        udp_client_->init([weak](const std::string& host, std::uint16_t port, const std::string& name,
                                 const std::string& serial, std::uint8_t devices) {
            if (auto self = weak.lock()) {
                self->on_discovered(host, port, name, serial, devices);
            }
        });
    }
    client_list_timer_ =
        std::make_shared<common::recurrent_timer>(executor_, "vareknet client list", max_number_drifts_,
                                                  client_list_interval_, timer_min_interval_, false, [weak] {
                                                      if (auto self = weak.lock()) {
                                                          self->on_client_list_tick();
                                                      }
                                                  });
    initialized_ = true;
    return true;
}

// True means that the start was queued, not that files are loaded or clients are dialling. The
// exchange lets one of two competing calls win.
bool manager::start() {
    if (!initialized_) {
        SORVIK_LOG_WARNING("vareknet manager is not initialized");
        return false;
    }
    if (running_.exchange(true)) {
        SORVIK_LOG_WARNING("vareknet manager is already running");
        return false;
    }
    // The maps belong to the executor: the body of start runs there, so no
    // discovery reply can touch them before the clients files are loaded.
    asio::post(executor_, [self = shared_from_this()] { self->start_impl(); });
    return true;
}

void manager::start_impl() {
    // stop() may have been called between the post and this handler; then nothing is loaded or
    // started.
    if (!running_) {
        return;
    }
    load_clients_files();
    // The discovery client starts before the timer whose handler makes it scan.
    if (udp_client_) {
        udp_client_->start();
        detection_timer_->start();
    }
    client_list_timer_->start();
}

void manager::load_clients_files() {
    load_clients_file(clients_file_);
    // Both data folders can be one folder: the same file is not loaded twice.
    std::error_code error;
    // An empty path never counts as the same file. The canonical form sees through symbolic links
    // and also accepts a file that does not exist yet, and the error argument keeps a filesystem
    // failure from throwing. The lexical form also matches spellings such as "/data/./a.json" and
    // "/data/a.json".
    const bool same = !clients_file_.empty() && !alternate_clients_file_.empty() &&
                      (std::filesystem::weakly_canonical(clients_file_, error) ==
                           std::filesystem::weakly_canonical(alternate_clients_file_, error) ||
                       clients_file_.lexically_normal() == alternate_clients_file_.lexically_normal());
    if (same) {
        return;
    }
    load_clients_file(alternate_clients_file_);
}

// The flag falls at once, so on_discovered ignores replies from here on, while the maps are left
// to the executor. The shared pointer in the handler keeps the manager alive until stop_impl is
// done.
void manager::stop() {
    if (!running_.exchange(false)) {
        return;
    }
    asio::post(executor_, [self = shared_from_this()] { self->stop_impl(); });
}

void manager::stop_impl() {
    detection_timer_->stop();
    if (client_list_timer_) {
        client_list_timer_->stop();
    }
    // A failure to stop discovery must not keep the device clients below from being stopped.
    try {
        if (udp_client_) {
            udp_client_->stop();
        }
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("vareknet manager: stopping discovery failed: {}", e.what());
    }
    // Take the map first: the stops call back into the manager.
    auto stopping = std::move(clients_);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
    // Callbacks from the stops below then find no client under any key.
    clients_.clear();
    for (auto& [key, device_client] : stopping) {
        device_client->stop(false);
    }
    // Claims, refusals and backoff do not survive a stop. With no owners left, a sweep queued by
    // the stopping clients has no hub to dial for.
    owners_.clear();
    parked_.clear();
    standbys_.clear();
    unready_sweeps_.clear();
    unconfirmed_.clear();
    refused_.clear();
    retry_attempts_.clear();
    next_retry_.clear();
    SORVIK_LOG_INFO("vareknet manager stopped");
}

// Creates, wires, starts and then registers a client. If init or start fails it returns null and
// leaves clients_ as it was, so an existing client under the key stays in place. The callbacks are
// set before start() so that no event goes unheard, and they carry the key by value and the
// manager weakly. on_role may be null.
std::shared_ptr<client> manager::make_client(const std::string& host, std::uint16_t port, const std::string& origin,
                                             role_function on_role) {
    const std::string key = key_of(host, port);
    auto device_client =
        std::make_shared<client>(executor_, host, port, max_number_drifts_, timer_min_interval_, ping_interval_,
                                 max_pong_response_timeout_, data_interval_, sea_level_pressure_);
    if (!device_client->init(vault_handle_)) {
        SORVIK_LOG_WARNING("vareknet manager: failed to init {} client key({})", origin, key);
        return nullptr;
    }
    const std::weak_ptr<manager> weak = weak_from_this();
    device_client->set_connected_callback([weak, key, origin] {
        if (auto self = weak.lock()) {
            self->on_client_connected(key, origin);
        }
    });
    device_client->set_publish_role_callback([weak, key, on_role](const std::string& hub) {
        if (auto self = weak.lock()) {
            return self->on_publish_role(key, on_role, hub);
        }
        // Without a manager there is nobody left to arbitrate, so the client must not publish.
        return client::publish_role::reject;
    });
    device_client->set_stopped_callback([weak, key] {
        if (auto self = weak.lock()) {
            // Posted, not called directly: a client can be stopped in the middle of a sweep or a
            // hand-over, and sweep_redial changes the same maps that those are working on.
            asio::post(self->executor_, [self, key] { self->reconsider_addresses(key); });
        }
    });
    device_client->set_ready_callback([weak, key] {
        if (auto self = weak.lock()) {
            self->on_client_ready(key);
        }
    });
    if (!device_client->start()) {
        SORVIK_LOG_WARNING("vareknet manager: failed to start {} client key({})", origin, key);
        return nullptr;
    }
    // A client replaced under its key does not keep running unseen.
    auto& slot = clients_[key];
    if (slot && slot != device_client) {
        auto previous = std::move(slot);
        // The new client takes the slot before the old one stops, so a callback caused by the stop
        // finds the new one under this key.
        slot = device_client;
        previous->stop(false);
    } else {
        slot = device_client;
    }
    return device_client;
}

// Saving waits for a connection, so an address that was merely discovered and never answers does
// not trigger a save.
void manager::on_client_connected(const std::string& key, const std::string& origin) {
    SORVIK_LOG_INFO("vareknet manager: {} client key({}) connected - persisting", origin, key);
    save_clients_file();
}

// Answers a client that has learned which hub it reached. The link evidently works, so its backoff
// is forgotten and a later failure starts again from attempt 0. on_role hears true for a standby
// as well as for a publisher. A rejected client is still in use while this runs, which is why
// drop_client defers the removal.
client::publish_role manager::on_publish_role(const std::string& key, const role_function& on_role,
                                              const std::string& hub) {
    retry_attempts_.erase(key);
    next_retry_.erase(key);
    const client::publish_role role = publish_role_for(hub, key);
    if (on_role) {
        on_role(hub, role != client::publish_role::reject);
    }
    if (role == client::publish_role::reject) {
        drop_client(key);
    }
    return role;
}

void manager::on_client_ready(const std::string& key) {
    const auto it = clients_.find(key);
    // A ready client that is not publishing may be the standby of its hub. hand_over looks the
    // standby up by hub and does nothing if there is none.
    if (it != clients_.end() && !it->second->publishing()) {
        hand_over(it->second->hub_serial());
    }
}

// The key serves the log message alone; the sweep looks at the owners of all hubs, not just the
// one that was behind this address.
void manager::reconsider_addresses(const std::string& key) {
    SORVIK_LOG_DEBUG("vareknet manager: key({}) dropped - reconsidering the other addresses", key);
    sweep_redial();
}

// Decides whether a scan reply deserves a connection. Known, refused and parked addresses are
// turned away first, then those that could not beat a ready owner of the same hub. What remains is
// dialled, and publish_role_for settles the role once the hub has identified itself.
void manager::on_discovered(const std::string& host, std::uint16_t port, const std::string&, const std::string& serial,
                            std::uint8_t) {
    if (!running_) {
        return;
    }
    const std::string key = key_of(host, port);
    if (clients_.count(key) != 0) {
        if (retry_attempts_.count(key) != 0 || next_retry_.count(key) != 0) {
            SORVIK_LOG_DEBUG("vareknet manager: key({}) seen again in scan - resetting reconnect backoff", key);
            // The server is evidently alive, so the wait is dropped: without a due time, the next
            // client list tick starts a stopped client at once.
            retry_attempts_.erase(key);
            next_retry_.erase(key);
        }
        return;
    }
    if (refused_.count(key) != 0) {
        SORVIK_LOG_TRACE("vareknet manager: ignoring key({}), its addition was refused", key);
        return;
    }
    // Parked addresses are left to sweep_redial. Dialling them on each scan would connect, lose
    // the arbitration and be dropped over and over.
    if (const auto parked = parked_.find(key); parked != parked_.end()) {
        SORVIK_LOG_TRACE("vareknet manager: ignoring key({}), hub({}) is already served elsewhere", key,
                         printable(parked->second.hub));
        return;
    }
    if (const auto owner = owners_.find(serial); owner != owners_.end()) {
        const auto owner_client = clients_.find(owner->second);
        // An owner that is not ready blocks nobody, so another address of its hub gets its chance.
        if (owner_client != clients_.end() && owner_client->second->ready()) {
            const auto& incumbent = *owner_client->second;
            // There is no connection to the challenger yet, so its host has to do as evidence of a
            // direct link. The incumbent is judged by both ends of its live connection.
            const bool challenger_direct = utils::is_link_local(host);
            const bool owner_direct = utils::is_direct_link(incumbent.peer_address(), incumbent.local_address());
            if (!utils::is_preferred(host, challenger_direct, incumbent.host(), owner_direct)) {
                SORVIK_LOG_TRACE("vareknet manager: ignoring key({}), hub({}) is served by preferred key({})", key,
                                 printable(serial), owner->second);
                return;
            }
        }
    }
    SORVIK_LOG_INFO("vareknet manager: discovered new server key({})", key);
    make_client(host, port, "new server", nullptr);
}

// Restarts stopped clients with growing waits and asks ready ones for their device list. A client
// that runs but is not ready gets neither. Claims are swept first so that the redial sweep sees
// current owners.
void manager::on_client_list_tick() {
    sweep_claims();
    sweep_redial();
    const auto now = std::chrono::steady_clock::now();
    // A copy: starting a client must not disturb the walk.
    const auto current = clients_;
    for (const auto& [key, device_client] : current) {
        if (!device_client->running()) {
            const auto due = next_retry_.find(key);
            // A key without a due time is retried at once, as is one whose time has come.
            if (due != next_retry_.end() && now < due->second) {
                continue;
            }
            // Attempts made before this one. On the first pass n is 0, the stored count becomes 1
            // and the delay is computed from 0; on the second pass n is 1 and the retry is logged.
            const std::uint64_t n = retry_attempts_[key];
            retry_attempts_[key] = n + 1;
            const auto delay =
                utils::backoff_delay(n, client_list_interval_, reconnect_backoff_factor_, reconnect_backoff_max_);
            // Set before start(), so that a successful connection clears it in on_publish_role
            // instead of having it written back afterwards.
            next_retry_[key] = now + delay;
            if (n > 0) {
                SORVIK_LOG_DEBUG("vareknet manager: retrying key({}) after {} failed attempts, next in {}ms", key, n,
                                 delay.count());
            }
            device_client->start();
        } else if (device_client->ready()) {
            device_client->request_list();
        }
    }
}

// A refused address is not one of its hub's other addresses: it is not
// parked, so no link loss of the serving address dials it.
void manager::refuse(const std::string& key) {
    // on_discovered consults this set, so later scan replies do not bring the address back.
    // stop_impl empties it.
    refused_.insert(key);
    parked_.erase(key);
}

// Callers may be inside one of the client's own callbacks or in the middle of arbitration, so the
// removal is posted rather than done here. An unknown key is ignored.
void manager::drop_client(const std::string& key) {
    const auto it = clients_.find(key);
    if (it == clients_.end()) {
        return;
    }
    // Remember which client was dropped: a client made under the same key in
    // the meantime is not the one to forget.
    std::weak_ptr<client> dropped = it->second;
    asio::post(executor_, [self = shared_from_this(), key, dropped] {
        const auto current = self->clients_.find(key);
        // If the dropped client no longer exists, lock() gives null, which differs from any client
        // now stored, and that one is kept. If the key has left the map, forget_client still runs
        // and clears what other maps hold for it.
        if (current != self->clients_.end() && current->second != dropped.lock()) {
            return;
        }
        self->forget_client(key);
    });
}

void manager::forget_client(const std::string& key) {
    if (const auto it = clients_.find(key); it != clients_.end()) {
        // Taken out of the map before it is stopped, so callbacks from the stop no longer find the
        // key.
        auto forgotten = std::move(it->second);
        clients_.erase(it);
        // A forgotten client does not go on running unseen.
        forgotten->stop(false);
    }
    retry_attempts_.erase(key);
    next_retry_.erase(key);
    unconfirmed_.erase(key);
    // standbys_ and owners_ are keyed by hub with the address as value, so finding this key means
    // walking them.
    for (auto it = standbys_.begin(); it != standbys_.end();) {
        it = it->second == key ? standbys_.erase(it) : std::next(it);
    }
    for (auto it = owners_.begin(); it != owners_.end();) {
        if (it->second != key) {
            ++it;
            continue;
        }
        // A copy, because erasing the entry destroys the string that the loop below compares with.
        const std::string hub = it->first;
        it = owners_.erase(it);
        // Parked means served elsewhere, which no longer holds without an owner. Left in place,
        // these addresses would be ignored by on_discovered and never reached by sweep_redial,
        // which starts from owners.
        for (auto p = parked_.begin(); p != parked_.end();) {
            p = p->second.hub == hub ? parked_.erase(p) : std::next(p);
        }
    }
    SORVIK_LOG_INFO("vareknet manager: forgot client key({})", key);
}

}  // namespace sorvik::device::vareknet
