// Vareknet manager: the clients file and manual addition.
#include <sorvik/device/vareknet/manager.hpp>

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/device/vareknet/utils.hpp>

namespace sorvik::device::vareknet {

using sorvik::vareknet::utils::printable;

namespace {

// An empty path and a lookup that fails both count as not present. The error_code overload keeps a
// filesystem error from throwing.
bool present(const std::filesystem::path& file) {
    std::error_code error;
    return !file.empty() && std::filesystem::exists(file, error) && !error;
}

// Why a read gave no document, as the reason of a save that was left undone says it.
std::string read_reason(const common::json::read_failure& failure) {
    using kind = common::json::read_failure::kind;
    // Without a default case, kind::none leaves the switch and gives the empty string returned at
    // the end.
    switch (failure.what) {
    case kind::unreadable: return failure.detail;
    case kind::empty: return "it is empty";
    case kind::cut: return "it ends inside a value";
    case kind::invalid: return "it is not valid JSON";
    case kind::too_deep: return "it is nested too deep";
    case kind::none: break;
    }
    return {};
}

}  // namespace

// Tells of each unreadable file once. The path is marked as told even when no file_notice_
// callback is set, and it stays marked until load_clients_file reads that file whole and erases
// the mark.
void manager::tell_unreadable(const std::filesystem::path& file, const common::json::read_failure& failure) {
    if (!told_unreadable_.insert(file).second || !file_notice_) {
        return;
    }
    file_notice notice;
    notice.what = file_notice::kind::unreadable;
    notice.file = file;
    // True only for the file that save_clients_file writes to, as load_clients_file can be given
    // another path.
    notice.primary = file == clients_file_;
    notice.failure = failure;
    file_notice_(notice);
}

// Makes a client for each usable address of the file. True means the document had the expected
// form, not that a client was made: an empty list, or one whose entries are all skipped, also
// gives true. An empty path, a missing file, an unreadable one and one of the wrong form give
// false.
bool manager::load_clients_file(const std::filesystem::path& file) {
    if (file.empty()) {
        return false;
    }
    nlohmann::json document;
    common::json::read_failure failure;
    if (!common::json::read_file(file, document, common::log_policy::unless_missing, failure)) {
        // A missing file ends here without a warning or a notice; only one that exists and cannot
        // be read is reported.
        if (present(file)) {
            SORVIK_LOG_WARNING("vareknet manager: clients file({}) cannot be read whole: no address is dialled from it",
                               utils::path_text(file));
            tell_unreadable(file, failure);
        }
        return false;
    }
    // A whole read re-arms the notice, so that a later failure on the same file is told again.
    told_unreadable_.erase(file);
    std::vector<utils::persisted_client> entries;
    if (!utils::persisted_clients(document, entries)) {
        SORVIK_LOG_WARNING("vareknet manager: invalid clients file({})", utils::path_text(file));
        return false;
    }
    if (const std::size_t members = document["vareknet"]["clients"].size(); members > utils::max_persisted_clients) {
        SORVIK_LOG_WARNING(
            "vareknet manager: clients file({}) holds {} addresses, more than the {} dialled at start: the first {} "
            "in key order are dialled, the others stay in the file",
            utils::path_text(file), members, utils::max_persisted_clients, utils::max_persisted_clients);
    }
    // Every key of the file is noted, including those past the limit and those skipped below.
    // tell_others_added then reports only keys that turned up in the file later.
    for (const auto& member : document["vareknet"]["clients"].items()) {
        file_keys_known_.insert(member.key());
    }
    if (document["vareknet"]["clients"].empty()) {
        SORVIK_LOG_INFO("vareknet manager: /vareknet/clients is empty in clients file({}), skipping",
                        utils::path_text(file));
        return true;
    }
    for (const auto& entry : entries) {
        if (clients_.count(entry.key) != 0) {
            SORVIK_LOG_INFO("vareknet manager: persisted client key({}) already loaded, skipping", entry.key);
            continue;
        }
        if (refused_.count(entry.key) != 0) {
            SORVIK_LOG_INFO("vareknet manager: skipping persisted key({}), its addition was refused", entry.key);
            continue;
        }
        if (const auto parked = parked_.find(entry.key); parked != parked_.end()) {
            SORVIK_LOG_INFO("vareknet manager: skipping persisted key({}), hub({}) is already served elsewhere",
                            entry.key, printable(parked->second.hub));
            continue;
        }
        // No role callback is passed here, unlike in add_client, so these clients never enter
        // unconfirmed_ through this path. One that cannot be made does not stop the rest.
        if (!make_client(entry.host, entry.port, "persisted", nullptr)) {
            continue;
        }
        SORVIK_LOG_INFO("vareknet manager: loaded persisted client key({}) from file({}) - link_local({})", entry.key,
                        utils::path_text(file), utils::is_link_local(entry.host));
    }
    return true;
}

// Records how a save ended and returns whether it succeeded; an empty failure means success. A
// notice goes out only when the state flips: from "" to "cannot be read" sends not_kept, from that
// to "cannot be written" only replaces the stored reason, and back to "" sends kept_again. With
// tell false the state still changes, so a later save with the same outcome sends no notice.
bool manager::end_save(const std::string& failure, bool tell) {
    const bool was_failing = !unsaved_reason_.empty();
    unsaved_reason_ = failure;
    if (tell && file_notice_ && was_failing != !failure.empty()) {
        file_notice notice;
        notice.what = failure.empty() ? file_notice::kind::kept_again : file_notice::kind::not_kept;
        notice.file = clients_file_;
        notice.reason = failure;
        file_notice_(notice);
    }
    return failure.empty();
}

void manager::tell_others_added(const nlohmann::json& document) {
    const auto section = document.find("vareknet");
    if (section == document.end() || !section->is_object()) {
        return;
    }
    const auto clients = section->find("clients");
    if (clients == section->end() || !clients->is_object()) {
        return;
    }
    std::vector<std::string> others;
    for (const auto& member : clients->items()) {
        // The insert runs only for keys that have no client here, and it succeeds once per key, so
        // a foreign address is reported by the first save that sees it and not by the following
        // ones.
        if (clients_.count(member.key()) == 0 && file_keys_known_.insert(member.key()).second) {
            others.push_back(member.key());
        }
    }
    if (others.empty()) {
        return;
    }
    SORVIK_LOG_INFO(
        "vareknet manager: clients file({}) holds {} address(es) another copy or an edit put there "
        "(first {}): kept, dialled at the next start",
        utils::path_text(clients_file_), others.size(), printable(others.front()));
    if (file_notice_) {
        file_notice notice;
        notice.what = file_notice::kind::others_added;
        notice.file = clients_file_;
        // The list is moved away here, so the log line above has to read its size and first entry
        // beforehand.
        notice.addresses = std::move(others);
        file_notice_(notice);
    }
}

// Merges the confirmed addresses into what the file holds now, and never removes any. Except for
// the early return below, each way out goes through end_save, which keeps the reason that
// add_client later passes on.
bool manager::save_clients_file(bool tell) {
    // Another copy of the program may add its own hubs at the same moment:
    // each reads, merges and writes the file while no other does, so neither
    // drops what the other added.
    // Addresses not yet confirmed (or refused) are not kept: with none to
    // keep, nothing of this run is lost, whatever the file is.
    const bool any_to_keep = std::any_of(clients_.begin(), clients_.end(), [this](const auto& entry) {
        return unconfirmed_.count(entry.first) == 0 && refused_.count(entry.first) == 0;
    });
    if (!any_to_keep) {
        return true;
    }
    const common::file_lock::folder_guard one_at_a_time(clients_file_.parent_path(), common::file_lock::folder_wait);
    nlohmann::json document;
    common::json::read_failure failure;
    if (!common::json::read_file(clients_file_, document, common::log_policy::unless_missing, failure)) {
        // A file that exists but cannot be read whole (one cut short by a full
        // disk or a crash among them) is the user's: never replaced.
        if (present(clients_file_)) {
            SORVIK_LOG_WARNING("vareknet manager: clients file({}) cannot be read - not written",
                               utils::path_text(clients_file_));
            return end_save("the clients file " + utils::path_text(clients_file_.filename()) + " cannot be read (" +
                                read_reason(failure) + ")",
                            tell);
        }
        // A missing file starts from a null document, whatever the failed read left in this one.
        document = nlohmann::json();
    }
    if (!utils::is_mergeable_clients_document(document)) {
        SORVIK_LOG_WARNING("vareknet manager: clients file({}) is not in the expected form - not written",
                           utils::path_text(clients_file_));
        return end_save("the clients file " + utils::path_text(clients_file_.filename()) +
                            " does not hold its addresses in the expected form",
                        tell);
    }
    // Has to come before the merge, while the document still holds only what the file did.
    tell_others_added(document);
    bool added = false;
    for (const auto& [key, device_client] : clients_) {
        if (unconfirmed_.count(key) != 0 || refused_.count(key) != 0) {
            continue;
        }
        // The call stands left of || on purpose: with the operands swapped, the first address
        // added would short-circuit the calls for the remaining clients, and these would be
        // missing from the file.
        added = utils::add_persisted_client(document, key, device_client->host(), device_client->port()) || added;
        file_keys_known_.insert(key);
    }
    // The file already holds every address to keep, so it is not rewritten, and an earlier failure
    // is cleared.
    if (!added) {
        return end_save("", tell);
    }
    std::string why;
    if (clients_file_.empty() || !common::json::write_file(clients_file_, document, false, why)) {
        SORVIK_LOG_WARNING("vareknet manager: failed to write clients file({})", utils::path_text(clients_file_));
        return end_save(clients_file_.empty() ? std::string("there is no data folder for the clients file")
                                              : "the clients file " + utils::path_text(clients_file_.filename()) +
                                                    " cannot be written (" + why + ")",
                        tell);
    }
    return end_save("", tell);
}

// Dials an address and answers through done. An address already held, or a client that cannot be
// made, is answered by the guard as the call returns; otherwise the answer comes later, from the
// role report or from the timer.
void manager::add_client(const std::string& host, std::uint16_t port, done_function done) {
    const std::string key = fmt::format("{}:{}", host, port);
    bool ok = false;
    // Reports (ok, "") when the call ends while it still holds `done`.
    struct completion_guard {
        // References, so that setting ok or clearing done further down changes what the destructor
        // does.
        done_function& done;
        bool& ok;
        ~completion_guard() {
            if (done) {
                done(ok, "");
            }
        }
    } guard{done, ok};

    // Asked again by the user: tried again.
    refused_.erase(key);
    if (clients_.count(key) != 0) {
        SORVIK_LOG_WARNING("vareknet manager: client key({}) already exists", key);
        ok = true;
        return;
    }
    // Shared because on_role keeps the timer alive after this call returns. The wait handler does
    // not hold it, and destroying the timer would abort the wait.
    auto timer = std::make_shared<asio::steady_timer>(executor_);
    timer->expires_after(add_client_timeout_);
    // Settled by the first role report, so a timeout already queued does nothing.
    auto settled = std::make_shared<bool>(false);
    const std::weak_ptr<manager> weak = weak_from_this();
    role_function on_role = [weak, key, timer, settled, done](const std::string& hub, bool accepted) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        *settled = true;
        timer->cancel();
        if (!accepted) {
            // Refused before it leaves the unconfirmed set, so that no write of
            // the clients file in between keeps it.
            self->refuse(key);
        }
        // Has to precede the save, which leaves out unconfirmed keys and would otherwise skip this
        // address.
        self->unconfirmed_.erase(key);
        if (accepted) {
            SORVIK_LOG_INFO("vareknet manager: manually added client key({}) is hub({})", key, printable(hub));
            // Kept from here on, as every connected address is.
            // Its answer says whether it is kept.
            const bool kept = self->save_clients_file(false);
            // The addition succeeded even if the file could not be written; the second argument
            // then carries the reason.
            done(true, kept ? std::string() : self->unsaved_reason());
            return;
        }
        const auto owner = self->owners_.find(hub);
        const std::string served_by = owner != self->owners_.end() ? owner->second : std::string("another address");
        SORVIK_LOG_INFO("vareknet manager: manually added client key({}) rejected, hub({}) is served by key({})", key,
                        printable(hub), served_by);
        done(false, fmt::format("This Ostrel ({}) is already connected at {}.", hub, served_by));
    };
    const auto device_client = make_client(host, port, "manually added", std::move(on_role));
    if (!device_client) {
        return;
    }
    // From here until the role report or the timeout, saves leave this key out.
    unconfirmed_.insert(key);
    std::weak_ptr<client> added = device_client;
    timer->async_wait([self = shared_from_this(), key, settled, added, done](const std::error_code& error) {
        if (error || *settled) {
            return;
        }
        SORVIK_LOG_WARNING("vareknet manager: add_client key({}) timed out", key);
        const auto it = self->clients_.find(key);
        // The key may belong to a newer client by now, so only the very client this call made is
        // stopped.
        if (it != self->clients_.end() && it->second == added.lock()) {
            // Taken out of the map before stop, so that anything run by the stop no longer finds
            // it in clients_, while this pointer keeps it alive.
            auto timed_out = std::move(it->second);
            self->clients_.erase(it);
            self->unconfirmed_.erase(key);
            timed_out->stop(false);
        }
        done(false, "");
    });
    // Disarms the guard. on_role and the timer handler hold copies of done made earlier; without
    // this line the caller would be told of a failure at once and answered again later.
    done = nullptr;
}

}  // namespace sorvik::device::vareknet
