// The Sources tab in direct mode over the USB stack: the card's dialogs are
// filled through their widgets and the commands travel through the poller and
// the USB manager down to the requests a simulated sensor receives.
//
// The executable links the fake of the libusb calls (with simulated sensor
// firmware behind it); its definitions take the place of the shared libusb's,
// so the poller's own USB manager opens and talks to the simulated bus.

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/source_boxes.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "usb_sim.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
namespace sim = sorvik::usb_sim;
using namespace std::chrono_literals;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

sim::channel sim_channel(std::uint16_t chip, std::vector<std::uint8_t> raw, std::vector<std::uint8_t> calibration = {},
                         std::optional<std::array<double, 6>> points = std::nullopt) {
    sim::channel c;
    c.chip_id = chip;
    c.raw = std::move(raw);
    c.calibration = std::move(calibration);
    c.user_points = points;
    return c;
}

// SHT31 temperature word for a reading in degrees Celsius.
std::vector<std::uint8_t> sht31_raw(double celsius) {
    const auto word = static_cast<std::uint16_t>(std::lround((celsius + 45.0) / 175.0 * 65535.0));
    return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

// Pressure, temperature with user calibration (nothing set yet), humidity.
sim::device_config weather_sensor(const std::string& serial) {
    auto pressure = sim_channel(21, {0x1A, 0xA2, 0x8A, 0x3E, 0xC1, 0x82}, {0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B});
    auto temperature = sim_channel(32, sht31_raw(25.0), {0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E},
                                   std::array<double, 6>{nan, nan, nan, nan, nan, nan});
    auto humidity = sim_channel(25, {0x80, 0x00});
    auto config = sim::make_sensor(serial, {pressure, temperature, humidity});
    config.product = "USB-WEN200";
    config.manufacturer = "Sorvik Technologies inc.";
    config.product_id = 0x0420;
    return config;
}

// A CO2 sensor that takes ASC and FRC settings.
sim::device_config co2_sensor(const std::string& serial) {
    auto config = sim::make_sensor(serial, {sim_channel(106, {1, 0x01, 0x90, 0x00, 0x01})});
    config.product = "USB-ZAM120";
    config.product_id = 0x0120;
    config.address = 3;
    config.port_numbers = {2};
    return config;
}

std::unique_ptr<core::direct_device_poller> make_usb_poller() {
    return std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/false, 500, 25, 50, 8, 0.2, 30000, nlohmann::json::object(), "celsius", "kpa", "mhz", "volt",
        "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33, 300);
}

const ui::channel_row* row_with_key(ui::source_card* card, const QString& key) {
    for (const auto& row : card->channel_rows()) {
        if (row.channel_key == key) return &row;
    }
    return nullptr;
}

// Commit requests (wIndex 0xFFFF) of one write request code: (channel, point).
std::vector<std::pair<int, int>> commits(const std::string& serial, std::uint8_t code) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : sim::bus::instance().transfers(serial)) {
        if (r.b_request == code && r.w_index == 0xFFFF) out.emplace_back(r.w_value >> 8, r.w_value & 0xFF);
    }
    return out;
}

std::string fmt_record(const sim::transfer_record& r) {
    return " " + std::to_string(r.b_request) + "/" + std::to_string(r.w_value) + "/" + std::to_string(r.w_index);
}

int count_requests(const std::string& serial, std::uint8_t code, std::optional<std::uint16_t> value = {}) {
    int n = 0;
    for (const auto& r : sim::bus::instance().transfers(serial)) {
        if (r.b_request == code && (!value || r.w_value == *value)) ++n;
    }
    return n;
}

TEST(source_usb, dialogs_reach_the_simulated_sensor_through_the_usb_manager) {
    t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    QStringList questions;
    QStringList warnings;
    ui::source_boxes::set_confirm([&](QWidget*, const QString& title, const QString& text) {
        questions << title + QStringLiteral(": ") + text;
        return true;
    });
    ui::source_boxes::set_warning(
        [&](QWidget*, const QString& title, const QString& text) { warnings << title + QStringLiteral(": ") + text; });

    auto& bus = sim::bus::instance();
    bus.reset();
    bus.plug(weather_sensor("E300001"));
    bus.plug(co2_sensor("G300001"));

    core::theme theme;
    core::app_config config(nullptr);
    ui::source_panel panel(&config, 10000ms, 250ms, theme);
    panel.resize(1400, 800);
    panel.show();
    auto poller = make_usb_poller();
    panel.connect_poller(core::poller_handle(poller.get()));
    ASSERT_TRUE(poller->start());
    ASSERT_TRUE(t::wait_until([&] { return panel.live_cards().size() == 2; }, 30000)) << panel.live_cards().size();

    // User calibration: two points on the temperature channel (channel 1).
    ui::source_card* card = panel.live_cards().value("E300001");
    ASSERT_NE(card, nullptr);
    const ui::channel_row* temperature = row_with_key(card, "temperature");
    ASSERT_NE(temperature, nullptr);
    // The dialog writes points in the unit the row shows, so wait for a reading.
    ASSERT_TRUE(t::wait_until(
        [&] { return temperature->action_button->isEnabled() && !temperature->displayed_unit.isEmpty(); }, 30000));
    bus.clear_transfers();
    t::when_dialog_shows("calibration_dialog", [&](QDialog* d) {
        const QStringList fields{"20", "22", "30", "31.5", "", ""};
        for (int i = 0; i < 6; ++i) {
            const QString name = QStringLiteral("%1_%2").arg(i % 2 == 0 ? "sensed" : "calibrated").arg(i / 2 + 1);
            d->findChild<QLineEdit*>(name)->setText(fields[i]);
        }
        d->findChild<QPushButton*>("ok")->click();
    });
    temperature->action_button->click();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    ASSERT_TRUE(t::wait_until([&] { return commits("E300001", 0x21).size() >= 3; }, 30000)) << [&] {
        std::string seen;
        for (const auto& r : bus.transfers("E300001")) {
            if (r.b_request != 0x10) seen += fmt_record(r);
        }
        return seen;
    }();
    // This firmware takes the points record through request 0x21: three points of channel 1.
    EXPECT_EQ(commits("E300001", 0x21), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}}));
    const auto* sensor = bus.find("E300001");
    ASSERT_NE(sensor, nullptr);
    ASSERT_TRUE(sensor->config.channels[1].user_points.has_value());
    const auto& points = *sensor->config.channels[1].user_points;
    EXPECT_DOUBLE_EQ(points[0], 20.0);
    EXPECT_DOUBLE_EQ(points[1], 22.0);
    EXPECT_DOUBLE_EQ(points[2], 30.0);
    EXPECT_DOUBLE_EQ(points[3], 31.5);
    EXPECT_TRUE(commits("E300001", 0x23).empty());

    // CO2: FRC at 1,000 ppm after the confirmation, then ASC switched on.
    card = panel.live_cards().value("G300001");
    ASSERT_NE(card, nullptr);
    const ui::channel_row* co2 = row_with_key(card, "co2");
    ASSERT_NE(co2, nullptr);
    ASSERT_TRUE(t::wait_until([&] { return co2->action_button->isEnabled(); }, 30000));
    questions.clear();
    t::when_dialog_shows("gas_settings_dialog", [&](QDialog* d) {
        auto* frc = d->findChild<QLineEdit*>("frc");
        ASSERT_NE(frc, nullptr);
        frc->setText("1000");
        d->findChild<QPushButton*>("set_frc")->click();
        ASSERT_TRUE(t::wait_until([&] { return frc->isEnabled(); }, 30000));
        auto* asc = d->findChild<QCheckBox*>("asc");
        ASSERT_NE(asc, nullptr);
        ASSERT_TRUE(t::wait_until([&] { return asc->isEnabled(); }, 30000));
        // The box reads "disable ASC": the sensor starts with ASC off.
        EXPECT_TRUE(asc->isChecked());
        asc->click();
        ASSERT_TRUE(t::wait_until([&] { return asc->isEnabled(); }, 30000));
    });
    co2->action_button->click();
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    ASSERT_EQ(questions.size(), 1);
    EXPECT_TRUE(questions[0].contains("1000 ppm")) << questions[0].toStdString();
    const auto* gas = bus.find("G300001");
    ASSERT_NE(gas, nullptr);
    ASSERT_TRUE(t::wait_until([&] { return gas->co2.frc_ppm.has_value(); }, 30000));
    EXPECT_EQ(*gas->co2.frc_ppm, 1000);
    EXPECT_EQ(count_requests("G300001", 0x30, 1000), 1);
    ASSERT_TRUE(t::wait_until([&] { return gas->co2.asc_enabled; }, 30000));
    EXPECT_EQ(count_requests("G300001", 0x31, 1), 1);
    EXPECT_EQ(count_requests("G300001", 0x31, 0), 0);

    poller.reset();
    ui::source_boxes::set_confirm({});
    ui::source_boxes::set_warning({});
}

}  // namespace
