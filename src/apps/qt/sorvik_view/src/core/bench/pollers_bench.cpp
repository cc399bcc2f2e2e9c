// Poller throughput: event decoding and the repeat tick for 50 devices x 8 channels.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QJsonDocument>

#include "poller_fixture.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;

namespace {

constexpr int device_count = 50;
constexpr int channel_count = 8;

// Built on the first call and never deleted, so no Qt teardown runs among the static destructors.
// argc and argv are static because QCoreApplication keeps referring to them.
QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "bench_pollers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return instance;
}

// Parallel to units: index c names the same channel in both, so the two must be reordered
// together.
const char* const keys[channel_count] = {
    "temperature", "relative_humidity", "atmospheric_pressure", "co2", "dew_point", "altitude", "voltage", "pm2_5"};
const char* const units[channel_count] = {"\u00B0C", "%RH", "Pa", "ppm", "\u00B0C", "m", "V", "\u03BCg/m\u00B3"};

QString serial_of(int i) { return QStringLiteral("SIM%1").arg(i, 4, 10, QLatin1Char('0')); }

// Each channel gets its own value, with the second reading 0.5 higher: base 20 gives temperature
// 20.0 and 20.5, and pm2_5 (index 7) 27.0 and 27.5.
QList<channel_spec> channels(double base) {
    QList<channel_spec> out;
    for (int c = 0; c < channel_count; ++c) {
        const QString unit = QString::fromUtf8(units[c]);
        out.append({QString::fromLatin1(keys[c]), reading(base + c, unit), reading(base + c + 0.5, unit)});
    }
    return out;
}

// Event documents as the service sends them: compact JSON text.
QList<QByteArray> texts(bool add, double base) {
    QList<QByteArray> out;
    for (int i = 0; i < device_count; ++i) {
        const QJsonObject document =
            add ? add_event(serial_of(i), channels(base)) : update_event(serial_of(i), channels(base));
        out.append(QJsonDocument(document).toJson(QJsonDocument::Compact));
    }
    return out;
}

// Parses the text on each call, so where feed runs inside the timed part, JSON parsing is included
// in the cost.
void feed(open_poller& poller, const QList<QByteArray>& documents) {
    for (const QByteArray& text : documents) {
        poller.dispatch(QJsonDocument::fromJson(text).object());
    }
}

// These units differ from the received °C, Pa and m, so the tick has conversions to do; the other
// channels keep their units.
void set_units(open_poller& poller) {
    poller.set_temperature_unit(QStringLiteral("fahrenheit"));
    poller.set_pressure_unit(QStringLiteral("hPa"));
    poller.set_length_unit(QStringLiteral("ft"));
    poller.set_ref_slp(100.0);
}

void BM_decode_add_events(benchmark::State& state) {
    app();
    const QList<QByteArray> documents = texts(true, 20.0);
    open_poller poller(300);
    for (auto _ : state) {
        feed(poller, documents);
        state.PauseTiming();
        // No tick drains the queue here, so it would grow with each pass; it is emptied off the
        // clock.
        poller.events.clear();
        state.ResumeTiming();
    }
    // Each iteration decodes one document per device, so 1000 iterations count as 50,000 events,
    // divided by the measured time.
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * device_count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_decode_add_events)->Unit(benchmark::kMicrosecond);

void BM_decode_update_events(benchmark::State& state) {
    app();
    open_poller poller(300);
    // The devices must be known first, or the updates would name unknown serials and leave no
    // readings to store.
    feed(poller, texts(true, 20.0));
    const QList<QByteArray> a = texts(false, 21.0);
    const QList<QByteArray> b = texts(false, 22.0);
    bool flip = false;
    for (auto _ : state) {
        // Alternates the two sets, b first, so that each pass brings values different from the
        // last.
        feed(poller, flip ? a : b);
        flip = !flip;
        state.PauseTiming();
        poller.events.clear();
        // Without a tick, each device's lists would pile up towards max_pending_readings and later
        // passes would measure a fuller store.
        poller.pending_channels.clear();
        state.ResumeTiming();
    }
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * device_count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_decode_update_events)->Unit(benchmark::kMicrosecond);

// One tick after every device got an update: 50 lists of 16 snapshots, converted.
void BM_tick_after_updates(benchmark::State& state) {
    app();
    open_poller poller(1'000'000);
    set_units(poller);
    feed(poller, texts(true, 20.0));
    // Drains the add events, so that the first timed tick handles only updates.
    poller.on_repeat_tick();
    const QList<QByteArray> updates = texts(false, 21.0);
    for (auto _ : state) {
        state.PauseTiming();
        feed(poller, updates);
        state.ResumeTiming();
        poller.on_repeat_tick();
    }
    // A fixed figure to compare with, not a measurement: 33 ms is 33,000 of the microseconds
    // reported.
    state.counters["budget_ms"] = 33;
}
BENCHMARK(BM_tick_after_updates)->Unit(benchmark::kMicrosecond);

// One tick after every device got four updates (a device about four times faster
// than the tick): the views get the newest of each, the log every reading.
void BM_tick_after_fast_updates(benchmark::State& state) {
    app();
    open_poller poller(1'000'000);
    set_units(poller);
    feed(poller, texts(true, 20.0));
    poller.on_repeat_tick();
    const QList<QByteArray> updates[] = {texts(false, 21.0), texts(false, 22.0), texts(false, 23.0),
                                         texts(false, 24.0)};
    for (auto _ : state) {
        state.PauseTiming();
        // Fed oldest first, since the last list to arrive becomes the newest: 24.0 is the latest
        // and the other three are earlier. That makes 200 lists per tick, or 3200 snapshots.
        for (const QList<QByteArray>& one : updates) {
            feed(poller, one);
        }
        state.ResumeTiming();
        poller.on_repeat_tick();
    }
    state.counters["budget_ms"] = 33;
}
BENCHMARK(BM_tick_after_fast_updates)->Unit(benchmark::kMicrosecond);

// One tick with nothing new: every device repeated with fresh timestamps.
void BM_tick_repeat_only(benchmark::State& state) {
    app();
    open_poller poller(1'000'000);
    set_units(poller);
    feed(poller, texts(true, 20.0));
    // An update renews the announced values, which would otherwise age from the time of the add
    // event.
    feed(poller, texts(false, 21.0));
    // Publishes that update off the clock, leaving the timed ticks nothing pending.
    poller.on_repeat_tick();
    for (auto _ : state) {
        poller.on_repeat_tick();
    }
    state.counters["budget_ms"] = 33;
}
BENCHMARK(BM_tick_repeat_only)->Unit(benchmark::kMicrosecond);

}  // namespace
