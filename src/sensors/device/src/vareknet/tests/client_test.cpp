#include <sorvik/device/vareknet/client.hpp>

#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/vareknet/utils.hpp>
#include <test_hub.hpp>

#include "fakes.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace {

using namespace std::chrono_literals;
using sorvik::device::vareknet::client;
using sorvik::device::vareknet::testing::count_calls;
using sorvik::device::vareknet::testing::executor_thread;
using sorvik::device::vareknet::testing::recording_vault;
using sorvik::device::vareknet::testing::vault_call;
using sorvik::test_support::log_capture;
using sorvik::vareknet::testing::hub;
using sorvik::vareknet::testing::hub_options;
using sorvik::vareknet::testing::reading;
using sorvik::vareknet::testing::sensor;
namespace responses = sorvik::vareknet::responses;

sensor make_sensor(const std::string& serial, const std::string& name, std::vector<std::uint16_t> chips,
                   float base = 20.0F) {
    sensor s;
    s.serial = serial;
    s.name = name;
    s.chip_ids = std::move(chips);
    for (std::size_t i = 0; i < s.chip_ids.size(); ++i) {
        s.readings.push_back(reading::of_float(1, base + static_cast<float>(i)));
    }
    return s;
}

class device_client_test : public ::testing::Test {
protected:
    void SetUp() override { vault_ = std::make_shared<recording_vault>(); }
    void TearDown() override {
        if (client_) {
            exec_.run([this] {
                client_->stop(false);
                client_.reset();
            });
        }
        exec_.join();
    }

    // The pong timeout stops the client when the hub stays silent: a loaded
    // machine holding the hub's thread off the CPU must not look like that.
    void make_client(std::uint16_t port, std::string host = "127.0.0.1",
                     std::chrono::milliseconds pong_timeout = sorvik::test_support::scaled(2000ms)) {
        exec_.run([&] {
            client_ =
                std::make_shared<client>(exec_.executor(), host, port, 10, 1ms, 50ms, pong_timeout, 30ms, 101325.0);
            ASSERT_TRUE(client_->init(sorvik::device::vault::handle::manager(vault_)));
            client_->set_stopped_callback([this] { ++stopped_; });
            client_->set_ready_callback([this] { ++ready_; });
            client_->set_connected_callback([this] { ++connected_; });
        });
    }

    bool wait_ready() {
        return exec_.wait([this] { return client_->ready(); });
    }

    log_capture log_;
    executor_thread exec_;
    std::shared_ptr<recording_vault> vault_;
    std::shared_ptr<client> client_;
    int stopped_{0};
    int ready_{0};
    int connected_{0};
};

TEST_F(device_client_test, a_run_lists_subscribes_in_order_and_publishes) {
    hub h;
    h.plug(make_sensor("C0003", "sensor c", {3, 4}));
    h.plug(make_sensor("A0001", "sensor a", {3, 4}));
    h.plug(make_sensor("B0002", "sensor b", {3}));
    make_client(h.port());
    ASSERT_TRUE(exec_.run([this] { return client_->start(); }));
    ASSERT_TRUE(wait_ready()) << log_.dump();
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "update") >= 3; })) << log_.dump();

    // hello, list, then one subscribe per sensor in serial order, each after the previous answer.
    // Pings run on their own timer from the connect on and may fall anywhere in between.
    std::vector<std::string> subscribed;
    auto requests = h.requests();
    std::erase_if(requests, [](const auto& r) { return r.code == 7; });
    ASSERT_GE(requests.size(), 5U);
    EXPECT_EQ(requests[0].code, 0);
    EXPECT_EQ(requests[0].payload, (std::vector<std::uint8_t>{0x28, 0x9B, 0x01, 0x01}));
    EXPECT_EQ(requests[1].code, 1);
    for (const auto& r : requests) {
        if (r.code == 2) {
            subscribed.emplace_back(r.payload.begin(), r.payload.begin() + 5);
        }
    }
    EXPECT_EQ(subscribed, (std::vector<std::string>{"A0001", "B0002", "C0003"}));
    EXPECT_EQ(ready_, 1);
    EXPECT_EQ(connected_, 1);

    exec_.run([this] {
        EXPECT_EQ(client_->hub_serial(), "HUB0001");
        EXPECT_EQ(client_->hub_name(), "test hub");
        EXPECT_TRUE(client_->publishing());
    });
    const auto calls = vault_->calls();
    const auto hub_add = std::find_if(calls.begin(), calls.end(),
                                      [](const vault_call& c) { return c.kind == "add" && c.serial == "HUB0001"; });
    ASSERT_NE(hub_add, calls.end());
    EXPECT_EQ(hub_add->interface, "ostrel:127.0.0.1:" + std::to_string(h.port()));
    EXPECT_EQ(hub_add->model, "OSTREL/v1");
    EXPECT_EQ(hub_add->device["info"]["firmware_version_major"], 2);
    EXPECT_EQ(hub_add->device["connections"]["tcp"]["port"], h.port());
    EXPECT_EQ(hub_add->product["info"]["interfaces"]["udp"], "ostrel");
    // After the hub, every connected sensor in serial order.
    std::vector<std::string> after_hub;
    for (auto it = hub_add + 1; it != calls.end(); ++it) {
        if (it->kind == "add") {
            after_hub.push_back(it->serial);
            EXPECT_EQ(it->interface, "vareknet:HUB0001");
        }
    }
    EXPECT_EQ(after_hub, (std::vector<std::string>{"A0001", "B0002", "C0003"}));

    const auto updates = vault_->calls_of("update");
    const auto& first = updates.front();
    EXPECT_EQ(first.interface, "vareknet:HUB0001");
    ASSERT_TRUE(first.device.is_array());
    ASSERT_FALSE(first.device.empty());
    EXPECT_EQ(first.device[0]["op"], "replace");
    EXPECT_EQ(first.exhaustive_device.size() % 2, 0U) << "value and uncalibrated value per channel";
}

TEST_F(device_client_test, stop_withdraws_sensors_then_hub_and_reports_once) {
    hub h;
    h.plug(make_sensor("A0001", "sensor a", {3}));
    make_client(h.port());
    exec_.run([this] { client_->start(); });
    ASSERT_TRUE(wait_ready());
    // The device connect follows the subscribe response that made the client ready.
    ASSERT_TRUE(exec_.wait([this] { return client_->connected_serials().count("A0001") == 1; }));
    vault_->clear();
    exec_.run([this] { client_->stop(false); });
    const auto calls = vault_->calls_of("remove");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].serial, "A0001");
    EXPECT_EQ(calls[0].interface, "vareknet:HUB0001");
    EXPECT_EQ(calls[1].serial, "HUB0001");
    EXPECT_EQ(calls[1].interface, "ostrel:127.0.0.1:" + std::to_string(h.port()));
    EXPECT_EQ(stopped_, 1);
    const auto messages = log_.messages();
    const auto disconnected = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("): disconnected") != std::string::npos && m.find("vareknet client") == 0;
    });
    const auto stopped = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.find("vareknet client(") == 0 && m.find("): stopped") != std::string::npos;
    });
    ASSERT_NE(disconnected, messages.end());
    ASSERT_NE(stopped, messages.end());
    EXPECT_LT(disconnected, stopped);
    exec_.run([this] {
        EXPECT_FALSE(client_->running());
        EXPECT_TRUE(client_->hub_serial().empty());
        EXPECT_TRUE(client_->connected_serials().empty());
        client_->stop(false);
    });
    EXPECT_EQ(stopped_, 1) << "a stop while not running does nothing";
}

TEST_F(device_client_test, stop_keeping_the_vault_removes_nothing) {
    hub h;
    h.plug(make_sensor("A0001", "sensor a", {3}));
    make_client(h.port());
    exec_.run([this] { client_->start(); });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(exec_.wait([this] { return client_->connected_serials().count("A0001") == 1; }));
    vault_->clear();
    exec_.run([this] { client_->stop(true); });
    EXPECT_EQ(vault_->calls_of("remove").size(), 0U);
    EXPECT_EQ(stopped_, 1);
}

TEST_F(device_client_test, pong_timeout_stops_the_client) {
    hub h;
    h.plug(make_sensor("A0001", "sensor a", {3}));
    // A timeout well above scheduling hiccups on a loaded machine: a hub thread held
    // off the CPU for a moment must not count as a silent hub.
    const auto pong_timeout = sorvik::test_support::scaled(500ms);
    make_client(h.port(), "127.0.0.1", pong_timeout);
    exec_.run([this] { client_->start(); });
    ASSERT_TRUE(wait_ready());
    // A hub that answers pings keeps the link, over several full ping rounds (a new
    // ping goes out only once the previous one's timeout has run out).
    const auto pings = h.count(7);
    ASSERT_TRUE(h.wait_for_requests(7, pings + 3, 10000ms)) << log_.dump();
    EXPECT_EQ(log_.count_containing("pong timeout"), 0U);
    EXPECT_TRUE(exec_.run([this] { return client_->running(); }));
    EXPECT_GE(h.count(7), 1U);
    h.set_answer_pings(false);
    ASSERT_TRUE(exec_.wait([this] { return !client_->running(); }, 10000ms)) << log_.dump();
    EXPECT_EQ(log_.count_containing("vareknet client(127.0.0.1:" + std::to_string(h.port()) + "): pong timeout (" +
                                    std::to_string(pong_timeout.count()) + "ms) reached - stopping"),
              1U);
    EXPECT_EQ(stopped_, 1);
    EXPECT_EQ(count_calls(vault_->calls(), "remove", "HUB0001"), 1U);
}

// A hub slower to answer than the data interval is asked again only once it
// has answered (or after the pong timeout, for an answer lost on its way):
// requests never queue up in the stream ahead of the pongs.
TEST_F(device_client_test, one_data_request_at_a_time) {
    hub h;
    h.plug(make_sensor("A0001", "sensor a", {3}));
    const auto pong_timeout = sorvik::test_support::scaled(500ms);
    make_client(h.port(), "127.0.0.1", pong_timeout);
    exec_.run([this] { client_->start(); });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(h.wait_for_requests(4, 2, 10000ms)) << log_.dump();

    h.set_hold_data(true);
    const auto asked = h.count(4);
    // A new ping goes out once the previous one's timeout has run out: over
    // two of them, dozens of data intervals, the request on its way when the
    // hub began holding, and one more per timeout at most.
    const auto pings = h.count(7);
    ASSERT_TRUE(h.wait_for_requests(7, pings + 2, 60000ms)) << log_.dump();
    EXPECT_LE(h.count(4), asked + 4);
    EXPECT_TRUE(exec_.run([this] { return client_->running(); }));

    // Answered, the data flows again.
    vault_->clear();
    h.set_hold_data(false);
    ASSERT_TRUE(vault_->wait([](const auto& c) { return count_calls(c, "update", "A0001") >= 3; })) << log_.dump();
    EXPECT_EQ(log_.count_containing("pong timeout"), 0U);
}

TEST_F(device_client_test, rejected_role_stops_before_listing) {
    hub h;
    make_client(h.port());
    exec_.run([this] {
        client_->set_publish_role_callback([](const std::string&) { return client::publish_role::reject; });
        client_->start();
    });
    ASSERT_TRUE(exec_.wait([this] { return stopped_ == 1; })) << log_.dump();
    EXPECT_EQ(h.count(1), 0U) << "no list request after a rejection";
    EXPECT_EQ(log_.count_containing("rejected for hub(HUB0001) - stopping"), 1U);
    EXPECT_TRUE(vault_->calls().empty());
}

TEST_F(device_client_test, standby_publishes_nothing_until_handed_over) {
    hub h;
    h.plug(make_sensor("B0002", "sensor b", {3}));
    h.plug(make_sensor("A0001", "sensor a", {3}));
    make_client(h.port());
    exec_.run([this] {
        client_->set_publish_role_callback([](const std::string&) { return client::publish_role::standby; });
        client_->start();
    });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(exec_.wait([this] { return client_->connected_serials().size() == 2; }));
    ASSERT_TRUE(h.wait_for_requests(4, 1));
    EXPECT_TRUE(vault_->calls().empty()) << "a standby writes nothing";
    EXPECT_EQ(log_.count_containing("ready as standby for hub(HUB0001) - publishing nothing"), 1U);
    EXPECT_GE(h.count(4), 1U) << "a standby requests data too";
    exec_.run([this] {
        client_->set_publishing(true);
        client_->publish_hub();
    });
    const auto adds = vault_->calls_of("add");
    ASSERT_EQ(adds.size(), 3U);
    EXPECT_EQ(adds[0].serial, "HUB0001");
    EXPECT_EQ(adds[1].serial, "A0001");
    EXPECT_EQ(adds[2].serial, "B0002");
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "update") >= 2; }));
}

TEST_F(device_client_test, device_disconnect_removes_and_reconnect_adds_again) {
    hub h;
    h.plug(make_sensor("A0001", "sensor a", {3}));
    make_client(h.port());
    exec_.run([this] { client_->start(); });
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(exec_.wait([this] { return client_->connected_serials().count("A0001") == 1; }));
    vault_->clear();
    h.unplug("A0001");
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "remove", "A0001") == 1; }));
    exec_.run([this] { EXPECT_FALSE(client_->connected_serials().at("A0001")); });
    h.plug(make_sensor("A0001", "sensor a", {3, 4}));
    ASSERT_TRUE(vault_->wait([](const auto& calls) { return count_calls(calls, "add", "A0001") == 1; }));
    exec_.run([this] {
        EXPECT_TRUE(client_->connected_serials().at("A0001"));
        EXPECT_EQ(client_->device("A0001")->chip_ids.size(), 2U);
    });
}

// Records fed straight into the handlers, without a hub.
class device_client_records_test : public device_client_test {
protected:
    void SetUp() override {
        device_client_test::SetUp();
        // A hub that answers only pings: the client stays running and the
        // test feeds every response itself.
        hub_.set_answer_requests(false);
        make_client(hub_.port(), "127.0.0.1");
        exec_.run([this] {
            client_->set_publish_role_callback([](const std::string&) { return client::publish_role::publish; });
            client_->start();
        });
        ASSERT_TRUE(exec_.wait([this] { return connected_ == 1; })) << log_.dump();
    }

    hub hub_;

    void connect_device(const std::string& serial, const std::string& name, const std::vector<std::uint16_t>& chips,
                        std::uint32_t flags = 0, const std::vector<std::array<double, 6>>& points = {}) {
        responses::device_header_block_payload header{};
        header.serial = sorvik::vareknet::utils::serial_to_field(serial);
        header.flags = flags;
        header.channel_count = static_cast<std::uint8_t>(chips.size());
        std::vector<responses::device_channel_block_payload> channels;
        for (auto c : chips) {
            channels.push_back({c});
        }
        std::vector<responses::device_calpoints_payload> calpoints;
        for (const auto& p : points) {
            calpoints.push_back({p[0], p[1], p[2], p[3], p[4], p[5]});
        }
        client_->on_device_connect({}, header, name, channels, calpoints);
    }

    void data(const std::string& serial, const std::vector<responses::data_channel_block_payload>& readings) {
        responses::data_device_block_payload block{};
        block.serial = sorvik::vareknet::utils::serial_to_field(serial);
        client_->on_data_response({}, {block}, {readings});
    }

    void make_ready() {
        // The link is down (no hub), so the client is running but not ready:
        // a list that brings nothing new makes it ready.
        client_->on_list_response({}, {}, {}, {}, {});
    }
};

TEST_F(device_client_records_test, data_blocks_are_bounded_by_the_record) {
    exec_.run([this] {
        client_->on_hello_response({}, "hub");
        make_ready();
        connect_device("S1", "USB-UNKNOWN", {3, 4});
        vault_->clear();
        // No record for this serial: skipped with one warning.
        data("ZZ9", {{1, 0, 0}});
        data("ZZ9", {{1, 0, 0}});
        // Fewer readings than channels, then more: never read past either end.
        data("S1", {{1, 0, 0x41A00000}});
        data("S1", {{1, 0, 0x41A00000}, {4, 0, 0x42480000}, {1, 0, 0}, {1, 0, 0}});
    });
    EXPECT_EQ(log_.count_containing("data for serial(ZZ9) without a device record - skipping"), 1U) << log_.dump();
    EXPECT_EQ(log_.count_containing("data for serial(S1) holds 1 readings for 2 channels"), 1U) << log_.dump();
    EXPECT_EQ(vault_->calls_of("update").size(), 2U);
    exec_.run([this] {
        const auto* record = client_->device("S1");
        ASSERT_NE(record, nullptr);
        EXPECT_FLOAT_EQ(record->values[0].as_float(), 20.0F);
        EXPECT_FLOAT_EQ(record->values[1].as_float(), 50.0F);
    });
}

// Every data response gives the vault the sensor's new values, each with the one
// time stamp of that response, over the same paths; a later response leaves what
// the vault was given before as it was.
TEST_F(device_client_records_test, each_data_response_patches_its_values_under_one_time_stamp) {
    exec_.run([this] {
        make_ready();
        connect_device("S5", "USB-UNKNOWN", {3, 4});
        vault_->clear();
        data("S5", {{1, 0, 0x41C80000}, {4, 0, 0x42480000}});  // 25 degC, 50 %RH
        data("S5", {{1, 0, 0x41A00000}, {4, 0, 0x42200000}});  // 20 degC, 40 %RH
    });
    const auto updates = vault_->calls_of("update");
    ASSERT_EQ(updates.size(), 2U);
    const double temperatures[] = {25.0, 20.0};
    const double humidities[] = {50.0, 40.0};
    std::vector<std::string> paths[2];
    for (std::size_t u = 0; u < 2; ++u) {
        SCOPED_TRACE(u);
        const nlohmann::json& all = updates[u].exhaustive_device;
        ASSERT_TRUE(all.is_array());
        ASSERT_FALSE(all.empty());
        const std::string stamp = all[0]["value"]["timestamp"].get<std::string>();
        for (const auto& op : all) {
            EXPECT_EQ(op["op"], "replace");
            EXPECT_EQ(op["value"]["timestamp"], stamp);
            paths[u].push_back(op["path"].get<std::string>());
        }
        EXPECT_EQ(all[0]["value"]["magnitude"], temperatures[u]);
        EXPECT_EQ(all[1]["value"]["magnitude"], temperatures[u]);
        EXPECT_EQ(all[2]["value"]["magnitude"], humidities[u]);
        EXPECT_EQ(updates[u].device[0]["value"]["magnitude"], temperatures[u]);
    }
    EXPECT_EQ(paths[0], paths[1]);
}

TEST_F(device_client_records_test, calibration_points_apply_and_errors_pass) {
    exec_.run([this] {
        make_ready();
        // Two points on a line y = 2x: calibrated values double.
        connect_device("S2", "USB-UNKNOWN", {3}, 0x10, {{1.0, 2.0, 2.0, 4.0, NAN, NAN}});
        data("S2", {{1, 0, 0x41200000}});  // 10.0
        const auto* record = client_->device("S2");
        EXPECT_FLOAT_EQ(record->uncalibrated_values[0].as_float(), 10.0F);
        EXPECT_FLOAT_EQ(record->values[0].as_float(), 20.0F);
        data("S2", {{1, 3, 4}});  // error reading
        EXPECT_TRUE(record->values[0].is_error());
        EXPECT_TRUE(record->uncalibrated_values[0].is_error());
    });
    const auto updates = vault_->calls_of("update");
    ASSERT_EQ(updates.size(), 2U);
    EXPECT_TRUE(updates[1].device[0]["value"]["magnitude"].is_null());
}

TEST_F(device_client_records_test, unfittable_calibration_points_warn_once_not_per_reading) {
    exec_.run([this] {
        make_ready();
        // Two points with one x: no line through them.
        connect_device("S3", "USB-UNKNOWN", {3}, 0x10, {{1.0, 2.0, 1.0, 4.0, NAN, NAN}});
        for (int i = 0; i < 20; ++i) {
            data("S3", {{1, 0, 0x41200000}});  // 10.0
        }
        const auto* record = client_->device("S3");
        ASSERT_NE(record, nullptr);
        // The reading passes uncorrected rather than as a non-finite value.
        EXPECT_FLOAT_EQ(record->values[0].as_float(), 10.0F);
    });
    EXPECT_EQ(log_.count_containing("Calibration with 2 points: x1 and x0 are nearly identical"), 1U) << log_.dump();
    EXPECT_EQ(vault_->calls_of("update").size(), 20U);
}

TEST_F(device_client_records_test, invalid_utf8_names_and_serials_make_valid_documents) {
    exec_.run([this] {
        client_->on_hello_response({}, "hub \xFF name");
        make_ready();
        connect_device("\xC3\x28S", "USB-\xFF\xFE", {3, 4});
    });
    const auto adds = vault_->calls_of("add");
    ASSERT_FALSE(adds.empty());
    const auto& sensor_add = adds.back();
    EXPECT_EQ(sensor_add.serial, "\xEF\xBF\xBD(S");
    EXPECT_EQ(sensor_add.device["info"]["product"], "USB-\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)sensor_add.exhaustive_product.dump());
}

TEST_F(device_client_records_test, one_hub_cannot_register_sensors_without_bound) {
    exec_.run([this] {
        for (int i = 0; i < 300; ++i) {
            connect_device(fmt::format("N{:05d}", i), "USB-UNKNOWN", {3});
        }
        for (int i = 0; i < 300; ++i) {
            responses::device_disconnect_payload gone{};
            gone.serial = sorvik::vareknet::utils::serial_to_field(fmt::format("G{:05d}", i));
            client_->on_device_disconnect(gone);
        }
        EXPECT_EQ(client_->connected_serials().size(), client::max_devices);
        EXPECT_EQ(client_->device("N00254") != nullptr, true);
        EXPECT_EQ(client_->device("N00255"), nullptr);
    });
    EXPECT_EQ(log_.count_containing("hub announces more than 255 sensors"), 45U);
}

TEST_F(device_client_records_test, derived_channels_follow_their_record_while_others_come_and_go) {
    exec_.run([this] {
        make_ready();
        connect_device("S4", "USB-UNKNOWN", {3, 4});
        // Many other records around it: the map rebalances, S4's record stays put.
        for (int i = 0; i < 100; ++i) {
            connect_device(fmt::format("M{:05d}", i), "USB-UNKNOWN", {3, 4});
        }
        data("S4", {{1, 0, 0x41C80000}, {4, 0, 0x42480000}});  // 25 degC, 50 %RH
        const auto* record = client_->device("S4");
        ASSERT_FALSE(record->virtual_values.empty());
        // The first derived channel of temperature and humidity is the dew point: about 13.9 degC.
        EXPECT_NEAR(record->virtual_values[0].as_float(), 13.9, 0.3);
        EXPECT_NEAR(record->virtual_uncalibrated_values[0].as_float(), 13.9, 0.3);
        // A replaced record gets updaters of its own.
        connect_device("S4", "USB-UNKNOWN", {3, 4});
        data("S4", {{1, 0, 0x41A00000}, {4, 0, 0x42480000}});  // 20 degC, 50 %RH
        EXPECT_NEAR(client_->device("S4")->virtual_values[0].as_float(), 9.3, 0.3);
    });
}

// Until the hub's first data a sensor has no reading: its channels, derived ones
// included, say so in the unit their readings come in, rather than hold a value
// no reading had (a zero of no unit, which a view would count as its minimum and
// a log would take for a change of unit at every reconnection).
TEST_F(device_client_records_test, until_its_first_data_a_sensor_has_no_reading) {
    exec_.run([this] {
        client_->on_hello_response({}, "hub");
        make_ready();
        connect_device("S6", "USB-UNKNOWN", {3, 4});
    });
    const auto adds = vault_->calls_of("add");
    ASSERT_FALSE(adds.empty());
    const nlohmann::json& channels = adds.back().exhaustive_device["channels"];
    ASSERT_GE(channels.size(), 3U) << channels.dump() << ": a derived channel beside the two";
    std::set<std::string> units;
    for (const auto& [key, channel] : channels.items()) {
        SCOPED_TRACE(key);
        for (const char* which : {"value", "uncalibrated_value"}) {
            EXPECT_TRUE(channel[which]["magnitude"].is_null()) << channel.dump();
            EXPECT_EQ(channel[which].value("error", ""), "No Data") << channel.dump();
        }
        units.insert(channel["value"].value("unit", ""));
    }
    EXPECT_EQ(units, (std::set<std::string>{"\u00B0C", "%RH"})) << "each the unit of its readings";

    exec_.run([this] { data("S6", {{1, 0, 0x41C80000}, {4, 0, 0x42480000}}); });  // 25 degC, 50 %RH
    const auto updates = vault_->calls_of("update");
    ASSERT_FALSE(updates.empty());
    const nlohmann::json& operations = updates.back().exhaustive_device;
    ASSERT_GE(operations.size(), 6U) << operations.dump();
    for (const auto& op : operations) {
        EXPECT_TRUE(op["value"]["magnitude"].is_number()) << op.dump();
    }
}

// A reading the chosen unit refuses (below absolute zero in °F) passes in its own
// unit, named so, and is not warned about at each reading: the views say it once.
TEST_F(device_client_records_test, a_reading_the_chosen_unit_refuses_passes_in_its_own_unit_without_a_warning_each) {
    vault_->chosen_unit = 0x02;  // °F
    exec_.run([this] {
        make_ready();
        connect_device("S7", "USB-UNKNOWN", {3});
        for (int i = 0; i < 20; ++i) data("S7", {{1, 0, 0xC3BE0000}});  // -380 degC
    });
    const auto updates = vault_->calls_of("update");
    ASSERT_EQ(updates.size(), 20U);
    const auto& value = updates.back().device[0]["value"];
    EXPECT_EQ(value["unit"], "\u00B0C") << value.dump();
    EXPECT_FLOAT_EQ(value["magnitude"].get<float>(), -380.0F);
    EXPECT_EQ(log_.count_containing("failed to convert quantity"), 0U) << log_.dump();
    EXPECT_EQ(log_.count_containing("below absolute zero"), 0U) << log_.dump();
}

TEST_F(device_client_records_test, channel_keys_are_escaped_in_patch_paths) {
    exec_.run([this] {
        make_ready();
        // A product the tables do not know: keys fall back to chip names,
        // which may hold a slash.
        connect_device("S3", "USB-UNKNOWN", {3, 4});
        nlohmann::json patch;
        nlohmann::json exhaustive;
        client_->values_patch("S3", patch, exhaustive);
        nlohmann::json device;
        nlohmann::json exhaustive_device;
        client_->device_json("S3", device, exhaustive_device);
        for (const auto& op : exhaustive) {
            // Every path addresses a member of the exhaustive document.
            const nlohmann::json::json_pointer pointer(op["path"].get<std::string>());
            EXPECT_NO_THROW((void)exhaustive_device.at(pointer)) << op["path"];
        }
        const auto* record = client_->device("S3");
        const std::size_t channels = record->chip_ids.size() + record->virtual_chip_ids.size();
        EXPECT_EQ(exhaustive.size(), 2 * channels);
        EXPECT_EQ(exhaustive_device["channels"].size(), channels);
        EXPECT_EQ(exhaustive_device["channel_list"].size(), channels);
        client_->values_patch("missing", patch, exhaustive);
    });
    EXPECT_EQ(log_.count_containing("reference is missing serial(missing)"), 1U);
}

}  // namespace
