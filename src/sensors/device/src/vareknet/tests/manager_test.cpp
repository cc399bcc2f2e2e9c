#include <sorvik/device/vareknet/manager.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/json.hpp>
#include <sorvik/device/vareknet/utils.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <sorvik/vareknet/udp/client.hpp>
#include <test_hub.hpp>

#include "discovery_responder.hpp"
#include "fakes.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace sorvik::device::vareknet {

struct manager_test_access {
    static std::shared_ptr<client> make_client(manager& m, const std::string& host, std::uint16_t port) {
        return m.make_client(host, port, "test", nullptr);
    }
    static void forget_client(manager& m, const std::string& key) { m.forget_client(key); }
};

}  // namespace sorvik::device::vareknet

namespace {

using namespace std::chrono_literals;
using sorvik::device::vareknet::manager;
using sorvik::device::vareknet::manager_test_access;
using sorvik::device::vareknet::testing::count_calls;
using sorvik::device::vareknet::testing::executor_thread;
using sorvik::device::vareknet::testing::recording_vault;
using sorvik::test_support::log_capture;
using sorvik::vareknet::testing::discovery_responder;
using sorvik::vareknet::testing::hub;
using sorvik::vareknet::testing::reading;
namespace utils = sorvik::device::vareknet::utils;
using sorvik::vareknet::testing::sensor;
namespace fs = std::filesystem;

sensor make_sensor(const std::string& serial) {
    sensor s;
    s.serial = serial;
    s.name = "USB-UNKNOWN";
    s.chip_ids = {3};
    s.readings = {reading::of_float(1, 21.5F)};
    return s;
}

// Data folders of their own for every test.
class data_folders {
public:
    data_folders() {
        static int counter = 0;
        root_ = fs::temp_directory_path() /
                ("sorvik-vareknet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(root_);
        set("APPDATA", root_ / "user");
        set("PROGRAMDATA", root_ / "system");
    }
    ~data_folders() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void set(const char* variable, const fs::path& path) { ::setenv(variable, path.c_str(), 1); }
    fs::path user_file() const { return root_ / "user" / "Sorvik" / "test-vareknet-clients.json"; }
    fs::path system_file() const { return root_ / "system" / "Sorvik" / "test-vareknet-clients.json"; }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

struct outcome {
    bool ok;
    std::string message;
};

class vareknet_manager_test : public ::testing::Test {
protected:
    void TearDown() override {
        stop_manager();
        exec_.join();
    }

    std::shared_ptr<manager> make_manager(std::uint16_t port, bool scan,
                                          const std::string& file_name = "test-vareknet-clients.json") {
        auto m = std::make_shared<manager>(exec_.executor(), 10, 1ms, port, 200ms, 50ms, 2, 400ms, 50ms, 200ms, 30ms,
                                           scan, file_name, false, 101325.0);
        // What the file tells its owner, in order (read on the executor).
        m->set_file_notice([this](const manager::file_notice& notice) { notices_.push_back(notice); });
        // Scans reach loopback only, set before anything can scan.
        if (m->udp_client()) {
            m->udp_client()->set_address_source(
                [] { return std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("127.0.0.1")}; });
        }
        EXPECT_TRUE(m->init(sorvik::device::vault::handle::manager(vault_)));
        return m;
    }

    void start(std::uint16_t port, bool scan = false, const std::string& file_name = "test-vareknet-clients.json") {
        manager_ = make_manager(port, scan, file_name);
        ASSERT_TRUE(manager_->start());
        exec_.run([] {});
    }

    void stop_manager() {
        if (manager_) {
            manager_->stop();
            exec_.run([] {});
            exec_.run([] {});
            manager_.reset();
        }
    }

    outcome add(const std::string& host, std::uint16_t port) {
        auto result = std::make_shared<std::promise<outcome>>();
        auto future = result->get_future();
        auto called = std::make_shared<bool>(false);
        exec_.run([&] {
            manager_->add_client(host, port, [result, called](bool ok, const std::string& message) {
                if (!*called) {
                    *called = true;
                    result->set_value({ok, message});
                }
            });
        });
        if (future.wait_for(sorvik::test_support::scaled(5s)) != std::future_status::ready) {
            return {false, "no completion"};
        }
        return future.get();
    }

    std::string owner_of(const std::string& hub_serial) {
        return exec_.run([&] {
            const auto it = manager_->owners().find(hub_serial);
            return it == manager_->owners().end() ? std::string() : it->second;
        });
    }

    bool has_client(const std::string& key) {
        return exec_.run([&] { return manager_->clients().count(key) != 0; });
    }

    std::vector<manager::file_notice> notices() {
        return exec_.run([&] { return notices_; });
    }

    data_folders folders_;
    log_capture log_;
    std::vector<manager::file_notice> notices_;
    executor_thread exec_;
    std::shared_ptr<recording_vault> vault_ = std::make_shared<recording_vault>();
    std::shared_ptr<manager> manager_;
};

TEST_F(vareknet_manager_test, discovery_finds_the_hub_and_the_manager_connects) {
    hub h;
    h.plug(make_sensor("S000001"));
    discovery_responder responder(h.port(), "HUB0001", "test hub", 1);
    start(h.port(), true);
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().count("HUB0001") == 1; })) << log_.dump();
    EXPECT_EQ(owner_of("HUB0001"), key);
    EXPECT_GE(responder.requests(), 1U);
    EXPECT_EQ(log_.count_containing("vareknet manager: discovered new server key(" + key + ")"), 1U);
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "update", "S000001") >= 1; }));
    const auto adds = vault_->calls_of("add");
    ASSERT_FALSE(adds.empty());
    EXPECT_EQ(adds.front().interface == "ostrel:" + key || adds.front().interface == "vareknet:HUB0001", true);
    // The connected address was persisted.
    nlohmann::json file;
    ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
    EXPECT_EQ(file["vareknet"]["clients"][key]["host"], "127.0.0.1");
    EXPECT_EQ(file["vareknet"]["clients"][key]["port"], h.port());
    // A second sighting of a known address changes nothing.
    exec_.run([&] { manager_->on_discovered("127.0.0.1", h.port(), "test hub", "HUB0001", 1); });
    EXPECT_EQ(log_.count_containing("discovered new server"), 1U);
}

TEST_F(vareknet_manager_test, scan_switched_off_never_touches_the_network) {
    hub h;
    discovery_responder responder(h.port());
    start(h.port(), false);
    // A window of more than one scan interval; then let the executor catch up on
    // anything that fell due in it before looking.
    std::this_thread::sleep_for(300ms);
    exec_.run([] {});
    EXPECT_EQ(responder.requests(), 0U);
    EXPECT_TRUE(exec_.run([&] { return manager_->clients().empty(); }));
    EXPECT_EQ(manager_->udp_client(), nullptr);
}

std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        const auto target = fs::read_symlink(entry.path(), link_error);
        n += !link_error && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(vareknet_manager_test, scan_switched_off_opens_no_discovery_socket) {
    const auto before = open_sockets();
    start(9, false);
    exec_.run([] {});
    EXPECT_EQ(open_sockets(), before);
    stop_manager();
    // The scan on opens exactly one, so the count above can see one.
    auto scanning = make_manager(9, true);
    EXPECT_EQ(open_sockets(), before + 1);
}

TEST_F(vareknet_manager_test, clients_file_is_written_and_read_at_the_next_start) {
    hub h;
    h.plug(make_sensor("S000001"));
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    start(h.port());
    const auto added = add("127.0.0.1", h.port());
    EXPECT_TRUE(added.ok);
    EXPECT_EQ(added.message, "");
    ASSERT_TRUE(exec_.wait([&] { return fs::exists(folders_.user_file()); }));
    // Members the program does not know survive every save.
    nlohmann::json file;
    ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
    file["other"] = {{"kept", true}};
    ASSERT_TRUE(sorvik::common::json::write_file(folders_.user_file(), file));
    stop_manager();
    vault_->clear();

    start(h.port());
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().count("HUB0001") == 1; })) << log_.dump();
    EXPECT_EQ(log_.count_containing("vareknet manager: loaded persisted client key(" + key + ") from file("), 1U);
    EXPECT_EQ(log_.count_containing("- link_local(false)"), 1U);
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "add", "HUB0001") >= 1; }));
    ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
    EXPECT_EQ(file["other"]["kept"], true);
    EXPECT_EQ(file["vareknet"]["clients"].size(), 1U);
    for (const auto& n : notices()) {
        EXPECT_NE(n.what, manager::file_notice::kind::others_added) << "this copy's own address";
    }
}

// Two copies of the program adding hubs at the same moment: a save that comes
// while the other copy rewrites the clients file waits for it, and the file
// keeps the addresses of both.
TEST_F(vareknet_manager_test, a_save_while_another_copy_rewrites_the_clients_file_keeps_both_addresses) {
    hub h;
    h.plug(make_sensor("S000001"));
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    start(h.port());
    fs::create_directories(folders_.user_file().parent_path());
    std::optional<sorvik::common::file_lock::folder_guard> other;
    other.emplace(folders_.user_file().parent_path(), 0ms);
    ASSERT_TRUE(other->held());
    auto added = std::async(std::launch::async, [&] { return add("127.0.0.1", h.port()); });
    // The save waits for the folder; the manager's thread waits with it, so
    // the log says when.
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(10s);
    while (!log_.contains("is locked by another copy of the program: waiting") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    const bool waited = log_.contains("is locked by another copy of the program: waiting");
    // The other copy's own address, written while it holds the folder.
    nlohmann::json theirs;
    ASSERT_TRUE(sorvik::device::vareknet::utils::add_persisted_client(theirs, "127.0.0.2:10395", "127.0.0.2", 10395));
    ASSERT_TRUE(sorvik::common::json::write_file(folders_.user_file(), theirs));
    other.reset();
    EXPECT_TRUE(added.get().ok);
    EXPECT_TRUE(waited);
    nlohmann::json file;
    ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
    EXPECT_TRUE(file["vareknet"]["clients"].contains("127.0.0.2:10395")) << file.dump();
    EXPECT_TRUE(file["vareknet"]["clients"].contains(key)) << file.dump();
    // The other copy's address is told once, as kept for the next start; this
    // copy's own never is.
    const auto others_told = [&] {
        std::vector<std::string> out;
        for (const auto& n : notices()) {
            if (n.what == manager::file_notice::kind::others_added) {
                out.insert(out.end(), n.addresses.begin(), n.addresses.end());
            }
        }
        return out;
    };
    EXPECT_EQ(others_told(), std::vector<std::string>{"127.0.0.2:10395"}) << log_.dump();
    EXPECT_TRUE(exec_.run([&] { return manager_->save_clients_file(); }));
    EXPECT_EQ(others_told(), std::vector<std::string>{"127.0.0.2:10395"}) << "told once";
}

TEST_F(vareknet_manager_test, clients_file_entries_are_checked_one_by_one) {
    hub h;
    const std::string port = std::to_string(h.port());
    fs::create_directories(folders_.user_file().parent_path());
    {
        std::ofstream out(folders_.user_file());
        out << R"({"vareknet": {"clients": {
            "127.0.0.1:)"
            << port << R"(": {"host": "127.0.0.1", "port": )" << port << R"(},
            "numeric-host": {"host": 5, "port": 10395},
            "string-port": {"host": "127.0.0.1", "port": "10395"},
            "too-big": {"host": "127.0.0.1", "port": 75931},
            "zero": {"host": "127.0.0.1", "port": 0},
            "negative": {"host": "127.0.0.1", "port": -1},
            "fraction": {"host": "127.0.0.1", "port": 10395.5},
            "long-host": {"host": ")"
            << std::string(254, 'h') << R"(", "port": 10395},
            ")"
            << std::string(10000, 'k') << R"(": {"host": "127.0.0.1", "port": 10395}
        }}})";
    }
    fs::create_directories(folders_.system_file().parent_path());
    {
        std::ofstream out(folders_.system_file());
        out << R"({"vareknet": {"clients": {"127.0.0.1:)" << port << R"(": {"host": "127.0.0.1", "port": )" << port
            << "}}}}";
    }
    start(h.port());
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().count("HUB0001") == 1; })) << log_.dump();
    EXPECT_EQ(exec_.run([&] { return manager_->clients().size(); }), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(numeric-host) has invalid or missing host, skipping"), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(string-port) has invalid or missing port, skipping"), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(too-big) has port(75931) outside 1 to 65535, skipping"), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(zero) has port(0) outside"), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(negative) has port(-1) outside"), 1U);
    EXPECT_EQ(log_.count_containing("persisted client key(fraction) has port(10395.5) outside"), 1U);
    EXPECT_EQ(
        log_.count_containing("persisted client key(long-host) has a host or key longer than 253 bytes, skipping"), 1U);
    // The long key is quoted cut, like any text from a file.
    EXPECT_EQ(log_.count_containing("persisted client key(" + std::string(4096, 'k') +
                                    "... (5904 more bytes)) has a host or key longer than 253 bytes, skipping"),
              1U);
    EXPECT_EQ(log_.count_containing("vareknet manager: persisted client key(127.0.0.1:" + port +
                                    ") already loaded, skipping"),
              1U);

    // Files that are not clients files are refused whole.
    const auto bad = folders_.root() / "bad.json";
    for (const char* text : {"{}", R"({"vareknet": {}})", R"({"vareknet": {"clients": []}})"}) {
        std::ofstream(bad) << text;
        EXPECT_FALSE(exec_.run([&] { return manager_->load_clients_file(bad); })) << text;
    }
    EXPECT_EQ(log_.count_containing("vareknet manager: invalid clients file("), 3U);
    std::ofstream(bad) << R"({"vareknet": {"clients": {}}})";
    EXPECT_TRUE(exec_.run([&] { return manager_->load_clients_file(bad); }));
    EXPECT_EQ(log_.count_containing("/vareknet/clients is empty in clients file("), 1U);
    EXPECT_FALSE(exec_.run([&] { return manager_->load_clients_file(folders_.root() / "missing.json"); }));
}

// A clients file that grew without end: only the first addresses are dialled,
// with one warning, and the file keeps every one of them.
TEST_F(vareknet_manager_test, a_clients_file_past_the_bound_dials_the_first_addresses) {
    hub h;
    start(h.port());
    const auto file = folders_.root() / "many.json";
    const std::size_t members = utils::max_persisted_clients + 44;
    nlohmann::json document;
    for (std::size_t i = 0; i < members; ++i) {
        // Loopback addresses nothing listens on: a dial is refused at once.
        const std::string host = "127.0.1." + std::to_string(1 + i % 250);
        const std::uint16_t port = static_cast<std::uint16_t>(9 + i / 250);
        document["vareknet"]["clients"][host + ":" + std::to_string(port)] = {{"host", host}, {"port", port}};
    }
    ASSERT_TRUE(sorvik::common::json::write_file(file, document));
    EXPECT_TRUE(exec_.run([&] { return manager_->load_clients_file(file); }));
    EXPECT_EQ(log_.count_containing("loaded persisted client key("), utils::max_persisted_clients);
    EXPECT_EQ(
        log_.count_containing("vareknet manager: clients file(" + file.string() + ") holds " + std::to_string(members) +
                              " addresses, more than the 256 dialled at start: the "
                              "first 256 in key order are dialled, the others stay in the file"),
        1U);
    nlohmann::json after;
    ASSERT_TRUE(sorvik::common::json::read_file(file, after));
    EXPECT_EQ(after, document);
}

TEST_F(vareknet_manager_test, one_data_folder_for_both_files_is_loaded_once) {
    folders_.set("PROGRAMDATA", folders_.root() / "user");
    hub h;
    const std::string port = std::to_string(h.port());
    fs::create_directories(folders_.user_file().parent_path());
    std::ofstream(folders_.user_file()) << R"({"vareknet": {"clients": {"127.0.0.1:)" << port
                                        << R"(": {"host": "127.0.0.1", "port": )" << port << "}}}}";
    start(h.port());
    EXPECT_EQ(manager_->clients_file(), manager_->alternate_clients_file());
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().count("HUB0001") == 1; })) << log_.dump();
    EXPECT_EQ(log_.count_containing("loaded persisted client key("), 1U);
    EXPECT_EQ(log_.count_containing("already loaded"), 0U);
}

TEST_F(vareknet_manager_test, unreadable_clients_file_is_never_overwritten) {
    hub h;
    fs::create_directories(folders_.user_file().parent_path());
    std::ofstream(folders_.user_file()) << "{ not json";
    start(h.port());
    EXPECT_TRUE(add("127.0.0.1", h.port()).ok);
    ASSERT_TRUE(exec_.wait([&] { return log_.count_containing("cannot be read - not written") >= 1; })) << log_.dump();
    std::ifstream in(folders_.user_file());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
}

// A clients file that is there but gives no document (cut short by a full
// disk or a crash, or no regular file) is told once at start and dialled
// from not at all; an Ostrel added then is connected, and its answer says it
// is not kept and why, while the file stays as it was. Other saves tell when
// they begin to fail and when they reach the file again.
TEST_F(vareknet_manager_test, a_clients_file_that_gives_no_document_is_told_and_no_addition_is_said_kept) {
    using kind = manager::file_notice::kind;
    using read = sorvik::common::json::read_failure::kind;
    hub h;
    h.plug(make_sensor("S000001"));
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    const std::string cut = R"({"vareknet": {"clients": {")" + key + R"(": {"host": "127.0.0.1", "po)";
    struct row {
        bool folder;  // a folder in the file's place
        read what;
        std::string reason;
    };
    const std::vector<row> rows = {
        {false, read::cut, "the clients file test-vareknet-clients.json cannot be read (it ends inside a value)"},
        {true, read::unreadable, "the clients file test-vareknet-clients.json cannot be read (not a regular file)"},
    };
    for (const row& r : rows) {
        fs::remove_all(folders_.user_file());
        fs::create_directories(folders_.user_file().parent_path());
        if (r.folder) {
            fs::create_directories(folders_.user_file());
        } else {
            std::ofstream(folders_.user_file()) << cut;
        }
        notices_.clear();
        start(h.port());
        auto said = notices();
        ASSERT_EQ(said.size(), 1U) << log_.dump();
        EXPECT_EQ(said[0].what, kind::unreadable);
        EXPECT_EQ(said[0].file, folders_.user_file());
        EXPECT_TRUE(said[0].primary);
        EXPECT_EQ(said[0].failure.what, r.what);
        EXPECT_FALSE(has_client(key)) << "nothing is dialled from it";

        const auto added = add("127.0.0.1", h.port());
        EXPECT_TRUE(added.ok);
        EXPECT_EQ(added.message, r.reason);
        EXPECT_TRUE(has_client(key)) << "connected for this run";
        // The addition's answer says it; later saves while it lasts do not again.
        EXPECT_FALSE(exec_.run([&] { return manager_->save_clients_file(); }));
        EXPECT_EQ(exec_.run([&] { return manager_->unsaved_reason(); }), r.reason);
        EXPECT_EQ(notices().size(), 1U);
        if (!r.folder) {
            EXPECT_EQ(sorvik::test_support::temp_folder::read_path(folders_.user_file()), cut) << "left as it was";
        }
        // A reload does not tell the same file again.
        exec_.run([&] { manager_->load_clients_file(folders_.user_file()); });
        EXPECT_EQ(notices().size(), 1U);

        // The file mended (here: taken away), the next save reaches it and says so.
        fs::remove_all(folders_.user_file());
        EXPECT_TRUE(exec_.run([&] { return manager_->save_clients_file(); }));
        said = notices();
        ASSERT_EQ(said.size(), 2U);
        EXPECT_EQ(said[1].what, kind::kept_again);
        nlohmann::json file;
        ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
        EXPECT_TRUE(file["vareknet"]["clients"].contains(key)) << file.dump();
        stop_manager();
    }
}

// A save whose write does not reach the folder tells it once, when saves
// begin to fail; an addition is connected, and its own answer says why it is
// not kept. A file name at the system's limit takes no temporary file beside
// it, whoever runs the test.
TEST_F(vareknet_manager_test, saves_that_are_not_written_are_told_once_and_an_addition_says_so) {
    hub first;
    first.plug(make_sensor("S000001"));
    sorvik::vareknet::testing::hub_options other;
    other.serial = "HUB0002";
    hub second(other);
    second.plug(make_sensor("S000002"));
    const std::string name(255, 'c');
    const std::string reason = "the clients file " + name + " cannot be written (File name too long)";
    start(first.port(), false, name);
    // Found by a scan or dialled from the file: not added by hand.
    exec_.run([&] { manager_test_access::make_client(*manager_, "127.0.0.1", first.port()); });
    EXPECT_FALSE(exec_.run([&] { return manager_->save_clients_file(); }));
    EXPECT_FALSE(exec_.run([&] { return manager_->save_clients_file(); }));
    const auto said = notices();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_EQ(said[0].what, manager::file_notice::kind::not_kept);
    EXPECT_EQ(said[0].reason, reason);

    const auto added = add("127.0.0.1", second.port());
    EXPECT_TRUE(added.ok);
    EXPECT_EQ(added.message, reason);
    EXPECT_TRUE(has_client("127.0.0.1:" + std::to_string(second.port())));
    EXPECT_EQ(notices().size(), 1U);
}

TEST_F(vareknet_manager_test, add_client_outcomes) {
    hub h;
    h.plug(make_sensor("S000001"));
    start(h.port());
    EXPECT_EQ(manager_->add_client_timeout(), 5s);
    const std::string key = "127.0.0.1:" + std::to_string(h.port());

    const auto accepted = add("127.0.0.1", h.port());
    EXPECT_TRUE(accepted.ok) << accepted.message;
    EXPECT_EQ(log_.count_containing("vareknet manager: manually added client key(" + key + ") is hub(HUB0001)"), 1U);

    const auto existing = add("127.0.0.1", h.port());
    EXPECT_TRUE(existing.ok);
    EXPECT_EQ(existing.message, "");
    EXPECT_EQ(log_.count_containing("vareknet manager: client key(" + key + ") already exists"), 1U);

    // The same hub at a name that ranks after the serving address.
    const auto rejected = add("localhost", h.port());
    EXPECT_FALSE(rejected.ok);
    EXPECT_EQ(rejected.message, "This Ostrel (HUB0001) is already connected at " + key + ".");
    const std::string other = "localhost:" + std::to_string(h.port());
    ASSERT_TRUE(exec_.wait([&] { return manager_->clients().count(other) == 0; })) << log_.dump();
    // Refused, not kept as another address of the hub to dial.
    EXPECT_TRUE(exec_.run([&] { return manager_->parked().count(other) == 0; }));
    EXPECT_TRUE(exec_.run([&] { return manager_->refused().count(other) == 1; }));
    EXPECT_EQ(log_.count_containing("vareknet manager: forgot client key(" + other + ")"), 1U);
}

// The user was told that a second hub with the same serial was refused: when
// the first hub's link goes down, that address is not dialled in its place,
// not from a scan reply, and not from the clients file.
TEST_F(vareknet_manager_test, a_refused_address_is_never_dialled) {
    hub first;
    first.plug(make_sensor("S000001"));
    hub second;
    second.plug(make_sensor("S000002"));
    start(first.port());
    const std::string first_key = "127.0.0.1:" + std::to_string(first.port());
    const std::string second_key = "127.0.0.1:" + std::to_string(second.port());
    ASSERT_TRUE(add("127.0.0.1", first.port()).ok);
    const auto refused = add("127.0.0.1", second.port());
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "This Ostrel (HUB0001) is already connected at " + first_key + ".");
    ASSERT_TRUE(exec_.wait([&] { return manager_->clients().count(second_key) == 0; })) << log_.dump();
    const std::size_t dialled = second.accepted();

    // The first hub's link goes down and stays down for a few sweeps.
    first.set_answer_pings(false);
    first.set_answer_requests(false);
    // Until the first is retried a few times, or the second is dialled.
    ASSERT_TRUE(exec_.wait(
        [&] {
            return second.accepted() > dialled ||
                   log_.count_containing("retrying key(" + first_key + ") after 3 failed attempts") >= 1;
        },
        10000ms))
        << log_.dump();
    EXPECT_EQ(second.accepted(), dialled);
    exec_.run([&] {
        manager_->on_discovered("127.0.0.1", second.port(), "test hub", "HUB0001", 1);
        manager_->load_clients_file(folders_.user_file());
        manager_->on_client_list_tick();
    });
    exec_.run([] {});
    EXPECT_FALSE(has_client(second_key));
    EXPECT_EQ(log_.count_containing("dialling key(" + second_key + ") again"), 0U) << log_.dump();
    EXPECT_EQ(second.accepted(), dialled);

    // Asked for again, it is tried again.
    first.set_answer_pings(true);
    first.set_answer_requests(true);
    add("127.0.0.1", second.port());
    EXPECT_GT(second.accepted(), dialled);
}

TEST_F(vareknet_manager_test, add_client_times_out_when_no_hub_answers) {
    hub h;
    h.set_answer_requests(false);
    start(h.port());
    manager_->set_add_client_timeout(300ms);
    const auto started = std::chrono::steady_clock::now();
    const auto result = add("127.0.0.1", h.port());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);
    EXPECT_FALSE(has_client("127.0.0.1:" + std::to_string(h.port())));
    EXPECT_EQ(
        log_.count_containing("vareknet manager: add_client key(127.0.0.1:" + std::to_string(h.port()) + ") timed out"),
        1U);
    // A host that cannot be reached at all ends the same way.
    const auto unreachable = add("127.0.0.1", 1);
    EXPECT_FALSE(unreachable.ok);
}

// A failed addition is not kept: its address never reaches the clients file,
// even when the file is written while the addition is still pending, and so
// it is not dialled at the next start.
TEST_F(vareknet_manager_test, a_failed_addition_is_not_kept) {
    hub h;
    h.plug(make_sensor("S000001"));
    hub silent;
    silent.set_answer_requests(false);
    const std::string hub_key = "127.0.0.1:" + std::to_string(h.port());
    start(h.port());
    manager_->set_add_client_timeout(sorvik::test_support::scaled(2s));

    // A closed port, pending while another hub is added (which writes the file).
    auto closed = std::make_shared<std::promise<bool>>();
    auto closed_result = closed->get_future();
    exec_.run([&] {
        manager_->add_client("127.0.0.1", 1, [closed](bool ok, const std::string&) { closed->set_value(ok); });
    });
    EXPECT_TRUE(add("127.0.0.1", h.port()).ok);
    ASSERT_EQ(closed_result.wait_for(sorvik::test_support::scaled(10s)), std::future_status::ready);
    EXPECT_FALSE(closed_result.get());

    // A server that takes the connection and never answers.
    manager_->set_add_client_timeout(300ms);
    EXPECT_FALSE(add("127.0.0.1", silent.port()).ok);
    // The same hub at an address that ranks after the serving one.
    EXPECT_FALSE(add("localhost", h.port()).ok);

    nlohmann::json file;
    ASSERT_TRUE(sorvik::common::json::read_file(folders_.user_file(), file));
    std::vector<std::string> kept;
    for (const auto& [key, entry] : file["vareknet"]["clients"].items()) {
        kept.push_back(key);
    }
    EXPECT_EQ(kept, std::vector<std::string>{hub_key});

    stop_manager();
    start(h.port());
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().count("HUB0001") == 1; })) << log_.dump();
    EXPECT_EQ(exec_.run([&] { return manager_->clients().size(); }), 1U);
    EXPECT_EQ(log_.count_containing("loaded persisted client key("), 1U);
}

TEST_F(vareknet_manager_test, preferred_address_takes_the_hub_over_from_a_worse_one) {
    hub h;
    h.plug(make_sensor("S000001"));
    start(h.port());
    const std::string worse = "localhost:" + std::to_string(h.port());
    const std::string better = "127.0.0.1:" + std::to_string(h.port());
    ASSERT_TRUE(add("localhost", h.port()).ok);
    EXPECT_EQ(owner_of("HUB0001"), worse);
    ASSERT_TRUE(vault_->wait([&](const auto& calls) { return count_calls(calls, "add", "HUB0001") >= 1; }));

    ASSERT_TRUE(add("127.0.0.1", h.port()).ok);
    ASSERT_TRUE(exec_.wait([&] { return manager_->owners().at("HUB0001") == better; })) << log_.dump();
    EXPECT_EQ(log_.count_containing("vareknet manager: key(" + better + ") is hub(HUB0001) and is preferred over key(" +
                                    worse + ") - standing by to take over"),
              1U);
    EXPECT_EQ(log_.count_containing("vareknet manager: hub(HUB0001) handing over from key(" + worse + ") to key(" +
                                    better + ")"),
              1U);
    ASSERT_TRUE(exec_.wait([&] { return manager_->clients().count(worse) == 0; }));
    EXPECT_TRUE(exec_.run([&] { return manager_->parked().count(worse) == 1; }));
    // The old owner left its entries in place; the new one published the hub on its own address.
    const auto calls = vault_->calls();
    EXPECT_EQ(count_calls(calls, "remove", "HUB0001"), 0U);
    std::vector<std::string> hub_interfaces;
    for (const auto& c : calls) {
        if (c.kind == "add" && c.serial == "HUB0001") {
            hub_interfaces.push_back(c.interface);
        }
    }
    ASSERT_EQ(hub_interfaces.size(), 2U);
    EXPECT_EQ(hub_interfaces[0], "ostrel:" + worse);
    EXPECT_EQ(hub_interfaces[1], "ostrel:" + better);
    // Values keep flowing from the new owner.
    vault_->clear();
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "update", "S000001") >= 2; }));
    // The parked worse address is not dialled again while the better one serves:
    // a window of a sweep, after which the executor catches up before we look.
    std::this_thread::sleep_for(200ms);
    exec_.run([] {});
    EXPECT_FALSE(has_client(worse));
}

TEST_F(vareknet_manager_test, worse_address_is_refused_while_a_preferred_one_serves) {
    hub h;
    start(h.port());
    ASSERT_TRUE(add("127.0.0.1", h.port()).ok);
    const std::string better = "127.0.0.1:" + std::to_string(h.port());
    const std::string worse = "localhost:" + std::to_string(h.port());
    const auto result = add("localhost", h.port());
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(log_.count_containing("vareknet manager: key(" + worse +
                                    ") is hub(HUB0001) already served by preferred key(" + better + ") - dropping it"),
              1U);
    EXPECT_EQ(owner_of("HUB0001"), better);
    // A scan reply for the refused address is ignored.
    exec_.run([&] { manager_->on_discovered("localhost", h.port(), "test hub", "HUB0001", 0); });
    EXPECT_EQ(log_.count_containing("vareknet manager: ignoring key(" + worse + "), its addition was refused"), 1U);
    EXPECT_FALSE(has_client(worse));
}

TEST_F(vareknet_manager_test, reconnects_with_backoff_after_the_hub_goes_away_and_comes_back) {
    hub h;
    h.plug(make_sensor("S000001"));
    start(h.port());
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    ASSERT_TRUE(add("127.0.0.1", h.port()).ok);
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "add", "HUB0001") >= 1; }));

    // The hub goes silent: every run ends on the pong timeout.
    h.set_answer_pings(false);
    h.set_answer_requests(false);
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "remove", "HUB0001") >= 1; }, 10000ms));
    ASSERT_TRUE(exec_.wait(
        [&] { return log_.count_containing("retrying key(" + key + ") after 2 failed attempts") >= 1; }, 10000ms))
        << log_.dump();
    EXPECT_EQ(
        log_.count_containing("vareknet manager: retrying key(" + key + ") after 1 failed attempts, next in 100ms"),
        1U);
    EXPECT_EQ(
        log_.count_containing("vareknet manager: retrying key(" + key + ") after 2 failed attempts, next in 200ms"),
        1U);
    // An owner that stays unready loses its claim on the fifth sweep.
    EXPECT_GE(log_.count_containing("vareknet manager: hub(HUB0001) owner key(" + key +
                                    ") unready for 5 sweeps - releasing its claim"),
              1U);
    EXPECT_EQ(log_.count_containing("unready for 4 sweeps"), 0U);

    // It comes back (restarted, so the link of the moment drops): the next run
    // says hello, the backoff is cleared and the hub is published again.
    vault_->clear();
    h.set_answer_pings(true);
    h.set_answer_requests(true);
    h.close_sessions();
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "add", "HUB0001") >= 1; }, 10000ms))
        << log_.dump();
    ASSERT_TRUE(exec_.wait([&] { return manager_->retry_attempts().count(key) == 0; }));
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "update", "S000001") >= 1; }));
}

TEST_F(vareknet_manager_test, stop_withdraws_every_hub_and_empties_the_maps) {
    hub h;
    h.plug(make_sensor("S000001"));
    start(h.port());
    ASSERT_TRUE(add("127.0.0.1", h.port()).ok);
    ASSERT_TRUE(exec_.wait([&] { return manager_->clients().begin()->second->ready(); }));
    // Ready can come before the sensor's own add: wait for both devices, or a
    // slow machine stops the manager before there is a sensor to withdraw.
    ASSERT_TRUE(vault_->wait(
        [](const auto& c) { return count_calls(c, "add", "HUB0001") >= 1 && count_calls(c, "add", "S000001") >= 1; },
        10000ms));
    vault_->clear();
    manager_->stop();
    ASSERT_TRUE(exec_.wait([&] { return log_.count_containing("vareknet manager stopped") == 1; }));
    const auto calls = vault_->calls();
    EXPECT_EQ(count_calls(calls, "remove", "S000001"), 1U);
    EXPECT_EQ(count_calls(calls, "remove", "HUB0001"), 1U);
    exec_.run([&] {
        EXPECT_TRUE(manager_->clients().empty());
        EXPECT_TRUE(manager_->owners().empty());
        EXPECT_TRUE(manager_->parked().empty());
    });
    manager_->stop();
}

TEST_F(vareknet_manager_test, refusals_and_destruction_without_stop) {
    hub h;
    auto m = make_manager(h.port(), false);
    EXPECT_FALSE(m->init(sorvik::device::vault::handle::manager(vault_)));
    ASSERT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    EXPECT_EQ(log_.count_containing("vareknet manager is already running"), 1U);
    auto fresh = std::make_shared<manager>(exec_.executor(), 10, 1ms, h.port(), 200ms, 50ms, 2, 400ms, 50ms, 200ms,
                                           30ms, false, "test-vareknet-clients.json", false, 101325.0);
    EXPECT_FALSE(fresh->start());
    EXPECT_EQ(log_.count_containing("vareknet manager is not initialized"), 1U);
    exec_.run([&] { m->add_client("127.0.0.1", h.port(), [](bool, const std::string&) {}); });
    ASSERT_TRUE(h.wait_for_sessions(1));
    // Released while running: the clean-up runs on the executor, no exception.
    exec_.run([&] { m.reset(); });
    exec_.run([] {});
    EXPECT_TRUE(h.wait([](const hub& x) { return x.sessions() == 0; }, 10000ms));
}

TEST_F(vareknet_manager_test, replaced_and_forgotten_clients_do_not_keep_running) {
    hub h;
    start(h.port());
    const std::string key = "127.0.0.1:" + std::to_string(h.port());
    exec_.run([&] {
        auto first = manager_test_access::make_client(*manager_, "127.0.0.1", h.port());
        auto second = manager_test_access::make_client(*manager_, "127.0.0.1", h.port());
        ASSERT_TRUE(first && second);
        EXPECT_FALSE(first->running()) << "the replaced client was stopped";
        EXPECT_TRUE(second->running());
        EXPECT_EQ(manager_->clients().at(key), second);
        manager_test_access::forget_client(*manager_, key);
        EXPECT_FALSE(second->running()) << "the forgotten client was stopped";
        EXPECT_EQ(manager_->clients().count(key), 0U);
    });
    EXPECT_TRUE(h.wait([](const hub& x) { return x.sessions() == 0; }, 10000ms));
}

TEST_F(vareknet_manager_test, hub_and_sensors_appear_in_the_vault_and_values_change) {
    executor_thread vault_thread;
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(vault_thread.executor(), "direct", nlohmann::json{});
    auto ws = std::make_shared<sorvik::gateway::ws::null_manager>();
    std::mutex mutex;
    std::vector<nlohmann::json> events;
    ws->on_message = [&](const nlohmann::json& document) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(document);
    };
    ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                            std::make_shared<sorvik::gateway::mqtt::null_manager>(), ws));
    hub h;
    h.plug(make_sensor("S000001"));
    manager_ = std::make_shared<manager>(exec_.executor(), 10, 1ms, h.port(), 200ms, 50ms, 2, 400ms, 50ms, 200ms, 30ms,
                                         false, "test-vareknet-clients.json", false, 101325.0);
    ASSERT_TRUE(manager_->init(vault));
    ASSERT_TRUE(manager_->start());
    ASSERT_TRUE(add("127.0.0.1", h.port()).ok);

    const auto count_events = [&](const std::string& type, const std::string& serial) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(events.begin(), events.end(), [&](const nlohmann::json& e) {
            return e.value("type", "") == type && e.value("serial", "") == serial;
        });
    };
    ASSERT_TRUE(exec_.wait([&] { return count_events("update_value", "S000001") >= 1; })) << log_.dump();
    EXPECT_EQ(count_events("add_event", "HUB0001"), 1);
    EXPECT_GE(count_events("add_event", "S000001"), 1);
    const auto interfaces = vault_thread.run([&] { return vault->dump().at("vault device interface"); });
    EXPECT_EQ(interfaces.at("HUB0001"), "ostrel:127.0.0.1:" + std::to_string(h.port()));
    EXPECT_EQ(interfaces.at("S000001"), "vareknet:HUB0001");

    // A new reading reaches the vault as a value patch.
    h.set_readings("S000001", {reading::of_float(1, 42.25F)});
    const auto has_value = [&](double magnitude) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& e : events) {
            if (e.value("type", "") != "update_value" || e.value("serial", "") != "S000001") {
                continue;
            }
            for (const auto& [key, channel] : e["exhaustive_devices"]["channels"].items()) {
                if (channel.contains("value") && channel["value"].value("magnitude", 0.0) == magnitude) {
                    return true;
                }
            }
        }
        return false;
    };
    EXPECT_TRUE(exec_.wait([&] { return has_value(42.25); })) << events.back().dump();
    EXPECT_TRUE(has_value(21.5));

    stop_manager();
    ASSERT_TRUE(vault_thread.wait([&] { return count_events("remove_event", "HUB0001") == 1; }));
    EXPECT_EQ(count_events("remove_event", "S000001"), 1);
    vault_thread.join();
}

}  // namespace
