// Device documents, serials, interface texts and patches reach the vault from network
// peers: feed arbitrary ones through add, update and remove and the message builders.
// Nothing may crash or let an exception out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/mqtt/utils.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <sorvik/gateway/ws/utils.hpp>

namespace {

using json = nlohmann::json;

// Splits the input at newlines into exactly six parts. Missing ones are empty and anything after
// the sixth newline is ignored: "a\nb" gives "a", "b" and four empty strings.
std::vector<std::string> lines(const std::string& input) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() < 6) {
        const auto end = input.find('\n', start);
        // When the input ends in a newline, start equals its size; substr accepts that and returns
        // an empty part instead of throwing.
        out.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    out.resize(6);
    return out;
}

// Text that is not JSON becomes a JSON string holding it, so the code under test also meets
// documents of the wrong type and strings with invalid UTF-8.
json parse(const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json(text) : value;
}

}  // namespace

// "serial\ninterface\nmodel\ndevice json\npatch json\nsecond interface"
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built with an explicit length, because the input may contain zero bytes.
    const auto part = lines(std::string(reinterpret_cast<const char*>(data), size));
    const auto& serial = part[0];
    const auto& interface = part[1];
    const auto& model = part[2];
    const auto device = parse(part[3]);
    const auto patch = parse(part[4]);
    const auto& other = part[5];

    std::string topic;
    std::string payload;
    // The same strings go through all three builders, so a builder that rejects the device leaves
    // the previous one's text in place. No result is checked; only a crash or an escaping
    // exception counts.
    sorvik::gateway::mqtt::utils::device_connected_message(topic, payload, device);
    sorvik::gateway::mqtt::utils::values_message(topic, payload, device);
    sorvik::gateway::mqtt::utils::units_message(topic, payload, device);
    const auto now = std::chrono::system_clock::now();
    (void)sorvik::gateway::ws::utils::add_event(now, device, device)
        .dump(-1, ' ', false, json::error_handler_t::replace);
    (void)sorvik::gateway::ws::utils::update_value(now, device);

    asio::io_context context;
    auto ws = std::make_shared<sorvik::gateway::ws::null_manager>();
    // The replace handler is needed because the default dump throws on invalid UTF-8, which
    // arbitrary input easily contains.
    ws->on_message = [](const json& document) { (void)document.dump(-1, ' ', false, json::error_handler_t::replace); };
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(context.get_executor(), "fuzz", json::object());
    vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                std::make_shared<sorvik::gateway::mqtt::null_manager>(), ws);
    vault->add(serial, interface, model, device, device, device, device);
    vault->update(serial, interface, patch, patch);
    // Adds the same serial through a second interface while the first is still present, with a
    // different model. If both interface texts are equal, this repeats the add on one interface
    // instead.
    vault->add(serial, other, model + "x", device, device, device, device);
    vault->update(serial, other, patch, patch);
    // The interface added last is removed first, so the device passes from two interfaces to one
    // before it goes.
    vault->remove(serial, other);
    vault->remove(serial, interface);
    // The context has not run until now, so work queued by the calls above executes after both
    // removals.
    context.run();
    vault->replay([](const json&) {});
    return 0;
}
