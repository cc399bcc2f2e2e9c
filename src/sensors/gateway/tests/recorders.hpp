/*
 * Gives the tests a real vault whose output is collected in memory instead of being sent. Changes
 * to the vault wait in the fixture's io_context until run() is called on the test's own thread;
 * after that, MQTT messages and event documents can be read from plain vectors. Call
 * init_all_default() first to connect both recorders to the vault.
 */
#pragma once
// Test doubles for the vault's WebSocket and MQTT sides, and a vault on a test-driven
// io_context.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

namespace sorvik::gateway::testing {

using json = nlohmann::json;

struct recording_mqtt {
    void publish(const std::string& topic, const std::string& payload) { messages.emplace_back(topic, payload); }
    std::vector<std::pair<std::string, std::string>> messages;
};

// Event documents with their "timestamp" set aside, so they compare against goldens.
inline json without_timestamp(json document) {
    // Erasing by key throws on a json value that is not an object, so other values pass through
    // unchanged.
    if (document.is_object()) {
        document.erase("timestamp");
    }
    return document;
}

struct vault_fixture {
    vault_fixture() {
        // The callback captures this, so the fixture must stay where it was built and outlive the
        // sending of events.
        ws->on_message = [this](const json& document) { events.push_back(document); };
        vault = std::make_shared<vault::manager>(context.get_executor(), "direct", json{{"key", 1}});
    }

    bool init_all_default() { return vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255, mqtt, ws); }

    // Runs every queued change.
    void run() {
        // poll() leaves the context stopped once it runs out of work, and without restart() a
        // second call would run nothing.
        context.restart();
        context.poll();
    }

    std::vector<json> events_without_timestamps() const {
        std::vector<json> out;
        for (const auto& e : events) {
            out.push_back(without_timestamp(e));
        }
        return out;
    }

    // Declared first and so destroyed last, after the vault that holds its executor.
    asio::io_context context;
    std::shared_ptr<recording_mqtt> mqtt = std::make_shared<recording_mqtt>();
    std::shared_ptr<ws::null_manager> ws = std::make_shared<ws::null_manager>();
    std::shared_ptr<vault::manager> vault;
    std::vector<json> events;
};

// A small device in the shape device sources publish.
inline json device_doc(const std::string& serial, const std::string& product, double magnitude = 1.0) {
    return json{
        {"model", product + "/v1"},
        {"info", {{"serial", serial}, {"product", product}}},
        {"channel_list", {"temperature"}},
        {"channels",
         {{"temperature",
           {{"value", {{"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", "°C"}, {"magnitude", magnitude}}}}}}}};
}

inline json product_doc(const std::string& product) {
    return json{{"model", product + "/v1"}, {"info", {{"name", product}}}, {"channels", json::object()}};
}

}  // namespace sorvik::gateway::testing
