// The direct poller reads the vault's "update_value" documents straight from their
// JSON; what it emits must be what the text route (written out, parsed by Qt, decoded
// by the shared handlers) emits for the same documents.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "direct_poller_fixture.hpp"
#include "sorvik/view/core/text_cache.hpp"
#include "test_app.hpp"

namespace {

using json = nlohmann::json;
using sorvik::view::core::channel_snapshot;
using sorvik::view::core::direct_device_poller;
using sorvik::view::core::testing::ensure_app;
using sorvik::view::core::testing::make_direct_poller;
using sorvik::view::core::testing::wait_until;

// Every signal of the emission, as text; timestamps only as present or absent.
struct transcript {
    // The lambdas hold this, so a transcript must stay at its address while the poller can still
    // emit. With the poller as the context object, the slots run in the thread the poller belongs
    // to, which here is the test's.
    explicit transcript(direct_device_poller& p) {
        QObject::connect(&p, &direct_device_poller::channels_updated, &p,
                         [this](QString serial, QList<channel_snapshot> list) {
                             QString line = QStringLiteral("channels ") + serial;
                             for (const channel_snapshot& s : list) {
                                 // 17 significant digits tell any two different finite doubles
                                 // apart, so the comparison also catches a value that differs only
                                 // in its last bit.
                                 line += QStringLiteral(" [%1 %2 %3 %4 %5 %6]")
                                             .arg(s.channel_id)
                                             .arg(s.value, 0, 'g', 17)
                                             .arg(s.unit)
                                             .arg(s.valid)
                                             .arg(s.error)
                                             .arg(s.timestamp.isNull() ? "-" : "t");
                             }
                             // Appended even for an empty list: the bare serial then records that
                             // an emission without channels took place.
                             lines.append(line);
                         });
        QObject::connect(&p, &direct_device_poller::calibration_points_updated, &p,
                         [this](QString serial, QString key, QList<QPointF> points, QString unit) {
                             // The three-argument arg replaces all markers in one pass, so a
                             // percent sign inside a key or a unit from a document is not taken
                             // for a marker.
                             QString line = QStringLiteral("calibration %1 %2 %3").arg(serial, key, unit);
                             for (const QPointF& point : points) {
                                 line += QStringLiteral(" (%1,%2)").arg(point.x()).arg(point.y());
                             }
                             lines.append(line);
                         });
        QObject::connect(&p, &direct_device_poller::asc_enabled_updated, &p,
                         [this](QString serial, QString key, bool known, bool enabled) {
                             // known and enabled are written separately, so a state that is not
                             // known differs from one that is known to be off.
                             lines.append(QStringLiteral("asc %1 %2 %3 %4").arg(serial, key).arg(known).arg(enabled));
                         });
        // Only the serial is written: a difference in the other fields of device_info would not
        // show in a comparison.
        QObject::connect(&p, &direct_device_poller::device_added, &p,
                         [this](sorvik::view::core::device_info d) { lines.append("added " + d.serial); });
    }
    // In emission order, across all signals, so two transcripts are equal only if the signals also
    // came in the same sequence.
    QStringList lines;
};

// dump writes NaN and the infinities as null, so that is what the text route sees for them. It
// also throws on text that is not UTF-8, so only documents with valid text may come through here.
// Anything that does not parse to an object ends up as an empty object.
QJsonObject through_text(const json& document) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(document.dump())).object();
}

// The timestamp is fixed and valid. Values built by hand in the rows below mostly leave it out,
// which covers the absent case.
json reading(double magnitude, const char* unit = "°C") {
    return json{{"magnitude", magnitude}, {"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", unit}};
}

// Both arguments are plain json, not readings, so a row can put an error object, an array or null
// where a reading belongs.
json channel(json value, json uncalibrated) {
    return json{{"period_ms", 50}, {"value", std::move(value)}, {"uncalibrated_value", std::move(uncalibrated)}};
}

// Announces D1 with three channels that all read 1. Temperature comes first in channel_list
// although it is last in the sorted channels object, and the tests below read it as D1:00.
json add_event() {
    json channels = json::object();
    for (const char* key : {"altitude", "co2", "temperature"}) {
        // key is a const char*, so one side has to be a std::string for the comparison to look at
        // the characters and not at the pointers.
        const char* unit = key == std::string("altitude") ? "m" : "°C";
        channels[key] = channel(reading(1, unit), reading(1, unit));
        channels[key]["user_calibration"] = nullptr;
    }
    json product_channels = json::object();
    // Only co2 is marked as supporting ASC, and the asc rows below all address co2.
    product_channels["co2"] = {{"details", {{"has_asc_support", true}}}};
    // In a json brace list only a list made of pairs that start with a string becomes an object.
    // The three bare channel names therefore stay an array, while info becomes an object.
    return json{{"type", "add_event"},
                {"serial", "D1"},
                {"product", "P"},
                {"exhaustive_devices",
                 {{"model", "P/v1"},
                  {"info", {{"serial", "D1"}, {"product", "P"}}},
                  {"channel_list", {"temperature", "co2", "altitude"}},
                  {"channels", channels}}},
                {"exhaustive_product", {{"channels", product_channels}}}};
}

// Carries just the channels it is given. The serial is json and not a string, so that a row can
// pass the number 5 instead of a text.
json update(json channels, json serial = "D1") {
    return json{{"type", "update_value"},
                {"timestamp", "2024-01-01T00:00:00.050Z"},
                {"serial", std::move(serial)},
                {"exhaustive_devices", {{"channels", std::move(channels)}}}};
}

// Texts from a peer: the cache keeps short ones and never a long one, so its
// bound in entries is a bound in bytes too.
TEST(direct_decoding, the_text_cache_keeps_no_long_text) {
    // The bound itself is still kept: a text of exactly max_text_bytes must be held after the
    // first get.
    sorvik::view::core::text_cache cache;
    const std::string at_bound(sorvik::view::core::text_cache::max_text_bytes, 'u');
    EXPECT_EQ(cache.get(at_bound), QString::fromStdString(at_bound));
    EXPECT_TRUE(cache.holds(at_bound));
    for (int i = 0; i < 50; ++i) {
        // The leading number makes each text distinct, so a cache that kept them would grow by 50
        // entries and more than 6.5 million bytes. get must still return the full text each time,
        // just without storing it.
        const std::string text = std::to_string(i) + std::string(128 * 1024, 'x');
        EXPECT_EQ(cache.get(text), QString::fromStdString(text));
        EXPECT_FALSE(cache.holds(text));
    }
    // Only the text at the bound is in the cache; the 50 long ones have left no entry. The short
    // unit that follows makes it two, so refusing long texts has not stopped the cache from taking
    // new ones.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get("°C"), QStringLiteral("°C"));
    EXPECT_EQ(cache.size(), 2u);
}

// Two pollers get the same documents, one as json and one through Qt's parser, and their
// transcripts are compared. Neither is started; the test drives each step by hand.
TEST(direct_decoding, readings_decoded_from_json_emit_what_the_text_route_emits) {
    ensure_app();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Only the first point is well formed. The others have a null x, no x, no object at all, a NaN
    // and a text for y. The test does not say which are kept, only that both routes decide alike;
    // the NaN reaches the text route as null, so the direct route has to treat it the same way.
    const json calibration{{"points", json::array({{{"x", 1}, {"y", 2}},
                                                   {{"x", nullptr}, {"y", 5}},
                                                   {{"y", 5}},
                                                   "junk",
                                                   {{"x", nan}, {"y", 1}},
                                                   {{"x", 1.5}, {"y", "7"}}})},
                           {"unit", "ppm"}};
    struct row {
        const char* name;
        json document;
    };
    // The rows run in order on the same two pollers, so state carries over: the repeated
    // calibration means something only straight after the first one. 18446744073709551615 is 2^64
    // - 1, which fits an unsigned but not a signed 64-bit integer and rounds to 2^64 as a double,
    // so it shows whether both routes convert big integers alike.
    const std::vector<row> rows = {
        {"readings", update({{"temperature", channel(reading(21.5), reading(21.25))},
                             {"co2", channel(reading(400, "ppm"), reading(401, "ppm"))},
                             {"altitude", channel(reading(-3, "ft"), reading(12, "m"))}})},
        {"integers and big numbers",
         update({{"temperature", channel(reading(-7), json{{"magnitude", 18446744073709551615ULL}, {"unit", "K"}})}})},
        {"errors", update({{"temperature", channel(json{{"error", "No Data"}, {"unit", "°C"}},
                                                   json{{"error", 3}, {"magnitude", 2}})}})},
        {"one error, one reading", update({{"co2", channel(reading(5, "ppm"), json{{"error", "x"}})}})},
        {"odd value members",
         update({{"temperature", channel(json{{"unit", "°C"}}, json{{"magnitude", "7"}, {"unit", 4}})},
                 {"co2", channel(json::array({1}), json::object())},
                 {"altitude", channel(nullptr, json{{"magnitude", true}})}})},
        {"numbers that are not finite",
         update({{"temperature", channel(reading(nan), reading(inf))}, {"co2", channel(reading(-inf), reading(2))}})},
        {"calibration", update({{"co2", {{"value", reading(7)}, {"user_calibration", calibration}}}})},
        {"the same calibration again", update({{"co2", {{"value", reading(8)}, {"user_calibration", calibration}}}})},
        {"calibration of other shapes",
         update({{"co2", {{"value", reading(9)}, {"user_calibration", {{"points", 3}, {"unit", 5}}}}},
                 {"temperature", {{"value", reading(9)}, {"user_calibration", json::array()}}}})},
        {"asc on", update({{"co2", {{"value", reading(1)}, {"asc_enabled", true}}}})},
        {"asc off", update({{"co2", {{"value", reading(1)}, {"asc_enabled", false}}}})},
        {"asc null", update({{"co2", {{"asc_enabled", nullptr}}}})},
        {"asc text", update({{"co2", {{"asc_enabled", "true"}}}})},
        {"empty and odd channel objects",
         update(
             {{"temperature", json::object()}, {"co2", json::array()}, {"unknown", channel(reading(1), reading(1))}})},
        {"channels not an object", update(json::array({1, 2}))},
        {"no device document", json{{"type", "update_value"}, {"serial", "D1"}}},
        {"serial that is no text", update({{"temperature", channel(reading(3), reading(3))}}, 5)},
        {"unknown serial", update({{"temperature", channel(reading(3), reading(3))}}, "D2")},
    };

    auto by_json = make_direct_poller();
    auto by_text = make_direct_poller();
    // Connected before the first document, so the emissions for the added device are compared too.
    transcript from_json{*by_json};
    transcript from_text{*by_text};
    // Both pollers need the same settings; otherwise a difference could come from the units and
    // not from the decoding.
    for (direct_device_poller* p : {by_json.get(), by_text.get()}) {
        p->set_length_unit("sensor_default");
        p->set_temperature_unit("fahrenheit");
        p->set_ref_slp(100.0);
    }

    // The hand-over to the poller's thread is a posted call: delivering the posted
    // events runs it here.
    const auto through_vault = [&](const json& document) {
        by_json->on_vault_message(document);
        QCoreApplication::sendPostedEvents();
        // The tick has to follow the delivery, or it would run before the document is handled.
        // by_text gets one tick per document as well, so whatever a tick emits appears on both
        // sides.
        by_json->on_repeat_tick();
    };
    through_vault(add_event());
    by_text->on_add_event(through_text(add_event()));
    by_text->on_repeat_tick();
    // Two empty transcripts would be equal as well, so this makes sure that the device was really
    // announced before the rows build on it.
    ASSERT_FALSE(from_json.lines.isEmpty());
    ASSERT_EQ(from_json.lines, from_text.lines);

    // Only the lines are cleared, not the pollers' state. A row that fails is named by the trace
    // and the remaining rows still run.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        from_json.lines.clear();
        from_text.lines.clear();
        through_vault(r.document);
        by_text->on_update_value(through_text(r.document));
        by_text->on_repeat_tick();
        EXPECT_EQ(from_json.lines, from_text.lines);
    }
}

TEST(direct_decoding, a_burst_of_messages_is_handled_in_order_by_one_call) {
    ensure_app();
    auto poller = make_direct_poller();
    transcript seen{*poller};
    // The transcript does not listen to device_removed. Writing into the same list puts the
    // removal in its place among the other lines.
    QObject::connect(poller.get(), &direct_device_poller::device_removed, poller.get(),
                     [&](QString serial) { seen.lines.append("removed " + serial); });
    poller->on_vault_message(add_event());
    poller->on_vault_message(update({{"temperature", channel(reading(2), reading(2))}}));
    poller->on_vault_message(update({{"temperature", channel(reading(3), reading(3))}}));
    poller->on_vault_message(json{{"type", "remove_event"}, {"serial", "D1"}});
    poller->on_vault_message(add_event());
    // All five messages are waiting by now, so the updates with 2 and 3 are pending together when
    // handling begins.
    QCoreApplication::sendPostedEvents();
    poller->on_repeat_tick();
    seen.lines.removeIf([](const QString& line) { return line.startsWith("calibration") || line.startsWith("asc"); });
    // Added with its first readings, its latest update coalesced, removed, added
    // again: in that order.
    ASSERT_EQ(seen.lines.size(), 6);
    // The readings go 1, 3, 1: the 2 is replaced by the 3 before it is emitted, the 3 still comes
    // out ahead of the removal, and the device added again starts from its own document and not
    // from the old 3.
    EXPECT_EQ(seen.lines[0], "added D1");
    EXPECT_TRUE(seen.lines[1].startsWith("channels D1 [D1:00 1 ")) << seen.lines[1].toStdString();
    EXPECT_TRUE(seen.lines[2].startsWith("channels D1 [D1:00 3 ")) << seen.lines[2].toStdString();
    EXPECT_EQ(seen.lines[3], "removed D1");
    EXPECT_EQ(seen.lines[4], "added D1");
    EXPECT_TRUE(seen.lines[5].startsWith("channels D1 [D1:00 1 ")) << seen.lines[5].toStdString();
}

TEST(direct_decoding, texts_that_are_not_utf8_are_replaced_not_thrown_on) {
    // Documents from network peers may carry any bytes; the vault's thread must not
    // see an exception from the poller's callback.
    ensure_app();
    auto poller = make_direct_poller();
    transcript seen{*poller};
    json added = add_event();
    // The byte ff occurs nowhere in UTF-8, and c3 opens a two-byte sequence that the text ends
    // inside, so both a wrong and a cut sequence are tried. json stores such bytes unchecked.
    added["exhaustive_devices"]["info"]["product"] = "P\xff";
    added["exhaustive_devices"]["channels"]["co2"]["value"]["unit"] = "pp\xc3";
    // These checks cover the hand-over only; the decoding posted by it runs in sendPostedEvents
    // below.
    EXPECT_NO_THROW(poller->on_vault_message(added));
    EXPECT_NO_THROW(poller->on_vault_message(
        update({{"temperature", channel(json{{"magnitude", 2}, {"unit", "\xfe\xfe"}}, reading(2))}})));
    QCoreApplication::sendPostedEvents();
    poller->on_repeat_tick();
    ASSERT_FALSE(seen.lines.isEmpty());
    EXPECT_EQ(seen.lines[0], "added D1");
    // The reading of 2 survives and only its unit is replaced, here beginning with U+FFFD.
    EXPECT_TRUE(seen.lines.last().contains(QStringLiteral("[D1:00 2 \uFFFD")));
}

}  // namespace
