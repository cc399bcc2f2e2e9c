// Vareknet manager: which address of a hub publishes it, which stands by,
// which are parked, and how a hub moves to a better or working address.
#include <sorvik/device/vareknet/manager.hpp>

#include <asio/post.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/device/vareknet/utils.hpp>

namespace sorvik::device::vareknet {

using sorvik::vareknet::utils::printable;

namespace {
// Judged by the two ends of the client's own connection, not by the configured host.
bool direct_link_of(const client& c) { return utils::is_direct_link(c.peer_address(), c.local_address()); }
}  // namespace

// Decides what the client at key may do for this hub. With a free claim it publishes. Otherwise it
// must beat any other standby and then the incumbent; the winner stands by until hand_over, and a
// loser is parked and rejected. For example, with A as owner and B standing by, a new C has to be
// preferred over B before it is compared with A.
client::publish_role manager::publish_role_for(const std::string& hub, const std::string& key) {
    // Without a serial there is nothing to arbitrate on, so the client publishes and no claim is
    // recorded.
    if (hub.empty()) {
        return client::publish_role::publish;
    }
    const auto owner = owners_.find(hub);
    const bool has_incumbent = owner != owners_.end();
    const std::string incumbent_key = has_incumbent ? owner->second : std::string();
    // The claim is free if nobody holds it, if this key holds it already, or if the holder's
    // client no longer exists.
    if (!has_incumbent || incumbent_key == key || clients_.count(incumbent_key) == 0) {
        if (!has_incumbent || incumbent_key != key) {
            // The count belongs to the previous owner. An owner that merely reconnects keeps its
            // count until sweep_claims sees it ready.
            unready_sweeps_.erase(hub);
        }
        owners_[hub] = key;
        parked_.erase(key);
        standbys_.erase(hub);
        return client::publish_role::publish;
    }
    const auto challenger_it = clients_.find(key);
    if (challenger_it == clients_.end()) {
        return client::publish_role::reject;
    }
    const auto challenger = challenger_it->second;
    const auto incumbent = clients_.at(incumbent_key);
    const bool challenger_direct = direct_link_of(*challenger);
    const bool incumbent_direct = direct_link_of(*incumbent);

    if (const auto standby = standbys_.find(hub); standby != standbys_.end() && standby->second != key) {
        const std::string standby_key = standby->second;
        if (const auto standby_it = clients_.find(standby_key); standby_it != clients_.end()) {
            const auto standby_client = standby_it->second;
            const bool standby_direct = direct_link_of(*standby_client);
            if (!utils::is_preferred(challenger->host(), challenger_direct, standby_client->host(), standby_direct)) {
                SORVIK_LOG_INFO(
                    "vareknet manager: key({}) is hub({}) but key({}) is already standing by and is preferred - "
                    "dropping it",
                    key, printable(hub), standby_key);
                // Parked rather than forgotten, so sweep_redial can dial it if the owner's link
                // goes down.
                parked_[key] = {hub, challenger->host(), challenger->port()};
                return client::publish_role::reject;
            }
            SORVIK_LOG_INFO("vareknet manager: key({}) outranks standby key({}) for hub({}) - dropping the standby",
                            key, standby_key, printable(hub));
            parked_[standby_key] = {hub, standby_client->host(), standby_client->port()};
            standby_client->stop(false);
            drop_client(standby_key);
            standbys_.erase(hub);
        }
    }

    SORVIK_LOG_INFO(
        "vareknet manager: hub({}) arbitration - challenger key({}) peer({}) local({}) direct({}) vs incumbent "
        "key({}) peer({}) local({}) direct({})",
        printable(hub), key, challenger->peer_address(), challenger->local_address(), challenger_direct, incumbent_key,
        incumbent->peer_address(), incumbent->local_address(), incumbent_direct);

    // An incumbent whose link is down is not compared at all, so even a less preferred address may
    // replace it.
    if (!incumbent->running()) {
        SORVIK_LOG_INFO("vareknet manager: hub({}) incumbent key({}) link is down - key({}) takes over", printable(hub),
                        incumbent_key, key);
    } else if (!utils::is_preferred(challenger->host(), challenger_direct, incumbent->host(), incumbent_direct)) {
        SORVIK_LOG_INFO("vareknet manager: key({}) is hub({}) already served by preferred key({}) - dropping it", key,
                        printable(hub), incumbent_key);
        parked_[key] = {hub, challenger->host(), challenger->port()};
        return client::publish_role::reject;
    }
    SORVIK_LOG_INFO("vareknet manager: key({}) is hub({}) and is preferred over key({}) - standing by to take over",
                    key, printable(hub), incumbent_key);
    // owners_ still names the incumbent, which goes on serving the hub until the newcomer is
    // ready.
    standbys_[hub] = key;
    parked_.erase(key);
    return client::publish_role::standby;
}

// Moves a hub's claim to its standby. Called when a client becomes ready and when a sweep has
// released a claim. A standby that is not ready yet keeps its entry, so a later call can finish
// the move.
void manager::hand_over(const std::string& hub) {
    const auto standby = standbys_.find(hub);
    if (standby == standbys_.end()) {
        return;
    }
    const std::string new_key = standby->second;
    const auto new_it = clients_.find(new_key);
    if (new_it == clients_.end()) {
        standbys_.erase(standby);
        return;
    }
    const auto new_owner = new_it->second;
    if (!new_owner->ready()) {
        return;
    }
    standbys_.erase(standby);
    if (const auto owner = owners_.find(hub); owner != owners_.end()) {
        const std::string old_key = owner->second;
        if (const auto old_it = clients_.find(old_key); old_it != clients_.end() && old_key != new_key) {
            const auto old_owner = old_it->second;
            SORVIK_LOG_INFO("vareknet manager: hub({}) handing over from key({}) to key({})", printable(hub), old_key,
                            new_key);
            parked_[old_key] = {hub, old_owner->host(), old_owner->port()};
            // The old owner is stopped before the new one is told to publish. drop_client defers
            // the forgetting until owners_ names the new key, so forget_client then leaves this
            // hub's parked addresses alone, including the one just added.
            old_owner->stop(true);
            drop_client(old_key);
        }
    }
    owners_[hub] = new_key;
    parked_.erase(new_key);
    unready_sweeps_.erase(hub);
    new_owner->set_publishing(true);
    new_owner->publish_hub();
}

// Releases the claims of owners that are gone or have been unready for too long, then offers each
// freed hub to its standby.
void manager::sweep_claims() {
    std::vector<std::string> released;
    for (auto it = owners_.begin(); it != owners_.end();) {
        const std::string hub = it->first;
        const std::string owner_key = it->second;
        std::string reason;
        const auto owner = clients_.find(owner_key);
        if (owner == clients_.end()) {
            reason = "is gone";
        } else if (!owner->second->ready()) {
            // Counts unready sweeps in a row, starting from 0 for a new entry. Counts 1 to 4 keep
            // the claim and the fifth releases it; one ready sweep in between starts the count
            // over.
            const std::uint64_t count = ++unready_sweeps_[hub];
            if (count >= 5) {
                reason = fmt::format("unready for {} sweeps", count);
            }
        } else {
            unready_sweeps_.erase(hub);
        }
        if (reason.empty()) {
            ++it;
            continue;
        }
        SORVIK_LOG_INFO("vareknet manager: hub({}) owner key({}) {} - releasing its claim", printable(hub), owner_key,
                        reason);
        it = owners_.erase(it);
        unready_sweeps_.erase(hub);
        released.push_back(hub);
        // With the claim gone, on_discovered must be free to dial these addresses again.
        for (auto p = parked_.begin(); p != parked_.end();) {
            p = p->second.hub == hub ? parked_.erase(p) : std::next(p);
        }
    }
    // Done after the walk because hand_over writes to owners_, which the loop above is iterating.
    for (const auto& hub : released) {
        hand_over(hub);
    }
    if (!released.empty()) {
        // Saved addresses get another chance to claim the freed hubs. The reload is posted so that
        // the current tick finishes first, and the flag is checked again because a stop may come
        // in between.
        asio::post(executor_, [self = shared_from_this()] {
            if (self->running_) {
                self->load_clients_files();
            }
        });
    }
}

// Finds parked addresses worth dialling again. While the owner's link is up, just those preferred
// over it qualify; while it is down, all parked addresses of the hub do.
void manager::sweep_redial() {
    std::map<std::string, std::pair<std::string, std::uint16_t>> dial;
    for (const auto& [hub, owner_key] : owners_) {
        const auto owner_it = clients_.find(owner_key);
        // A standby means a move is already under way, so no further address is dialled for this
        // hub.
        if (owner_it == clients_.end() || standbys_.count(hub) != 0) {
            continue;
        }
        const auto& owner = *owner_it->second;
        // The owner is still connecting, and its outcome is awaited before others are tried.
        if (owner.running() && !owner.ready()) {
            continue;
        }
        const bool owner_up = owner.running();
        const bool owner_direct = utils::is_direct_link(owner.peer_address(), owner.local_address());
        const int owner_tier = utils::address_tier(owner.host(), owner_direct);
        for (const auto& [parked_key, address] : parked_) {
            if (address.hub != hub) {
                continue;
            }
            if (owner_up) {
                // An estimate made without a connection; publish_role_for judges again from the
                // real addresses once the link is up.
                const bool candidate_direct = utils::would_be_direct(address.host, address.port);
                if (utils::is_preferred(address.host, candidate_direct, owner.host(), owner_direct)) {
                    SORVIK_LOG_INFO(
                        "vareknet manager: hub({}) owner key({}) is tier({}) but key({}) would be tier({}) and is "
                        "preferred - dialling it again",
                        printable(hub), owner_key, owner_tier, parked_key,
                        utils::address_tier(address.host, candidate_direct));
                    dial[parked_key] = {address.host, address.port};
                }
            } else {
                SORVIK_LOG_INFO("vareknet manager: hub({}) owner key({}) link is down - dialling key({}) again",
                                printable(hub), owner_key, parked_key);
                dial[parked_key] = {address.host, address.port};
            }
        }
    }
    // Dialling waits until the walks are over, since it changes both parked_ and clients_. The
    // address stops being parked while it is tried, and is parked again if it loses the
    // arbitration.
    for (const auto& [key, address] : dial) {
        parked_.erase(key);
        make_client(address.first, address.second, "reconsidered", nullptr);
    }
}

}  // namespace sorvik::device::vareknet
