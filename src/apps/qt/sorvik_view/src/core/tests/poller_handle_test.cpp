// The poller handle over each poller kind: slot members, connectors and their threads.

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include <QEvent>
#include <QThread>

#include "poller_fixture.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;

namespace {

// Stands in for the direct poller: a start that returns a flag and a start_failed signal.
class fake_direct_poller : public core::device_poller {
    Q_OBJECT

public:
    // Passes the same names and numbers to the base as open_poller does by default, but leaves the
    // base clock as it is.
    fake_direct_poller()
        : device_poller(QStringLiteral("direct_device_poller"), QStringLiteral("direct_device_poller"), 33, 300) {}

    std::atomic<int> starts{0};
    // This list and command_thread are plain members written by send_command on whichever thread
    // runs it. Another thread has to synchronise with that one before reading them.
    QStringList commands;
    QThread* command_thread = nullptr;
    using device_poller::display_units;
    using device_poller::ref_slp;
    using device_poller::server_slp;

    // These three call the base handlers directly on the caller's thread. The tests then call
    // on_repeat_tick before they look for the resulting signals.
    void feed(const QJsonObject& document) { on_add_event(document); }
    void update(const QJsonObject& document) { on_update_value(document); }
    void remove(const QJsonObject& document) { on_remove_event(document); }
    // Each device of `serials` comes, or reads anew, with one temperature.
    void add_temperatures(std::initializer_list<const char*> serials, double degrees) {
        // The empty third field leaves out the uncalibrated reading. Devices are fed in the order
        // of the list, which the tests rely on when they compare call order.
        for (const char* serial : serials) feed(add_event(serial, {{"temperature", reading(degrees, "degC"), {}}}));
    }
    // Sends update events for devices that must already have been added. Several calls before one
    // on_repeat_tick place their readings in the same tick.
    void update_temperatures(std::initializer_list<const char*> serials, double degrees) {
        for (const char* serial : serials) {
            update(update_event(serial, {{"temperature", reading(degrees, "degC"), {}}}));
        }
    }

Q_SIGNALS:
    void start_failed(QString reason);

public Q_SLOTS:
    // The signal goes out before the return, so a directly connected receiver has already run when
    // the caller gets false. The count rises first, so such a receiver sees the new value.
    bool start() {
        ++starts;
        Q_EMIT start_failed(QStringLiteral("sim start failed"));
        return false;
    }
    // Keeps the thread as well as the text, so a test can prove that a queued command ran where
    // the poller lives.
    void send_command(QString json) {
        commands.append(json);
        command_thread = QThread::currentThread();
    }
};

// A bare signal source that shows a handle's send_command can be connected to an unrelated object.
class card : public QObject {
    Q_OBJECT

Q_SIGNALS:
    void command_requested(QString json);
};

// True when all members checked here are set and bind_start_failed is set or empty exactly as
// with_start_failed says. A kind that wrongly offers start_failed therefore fails just as one that
// lacks it does. The cast is needed because a function object converts to bool only explicitly in
// a comparison.
bool all_set(const core::poller_handle& h, bool with_start_failed) {
    return h.start && h.send_command && h.set_temperature_unit && h.set_pressure_unit && h.set_frequency_unit &&
           h.set_voltage_unit && h.set_current_unit && h.set_power_unit && h.set_length_unit &&
           h.set_concentration_unit && h.set_ref_slp && h.set_server_slp && h.bind_server_connected &&
           h.bind_server_disconnected && (static_cast<bool>(h.bind_start_failed) == with_start_failed) &&
           h.bind_device_added && h.bind_ostrel_device_added && h.bind_ostrel_device_removed && h.bind_device_removed &&
           h.bind_channels_updated && h.bind_channels_batch && h.bind_channels_for_extremes &&
           h.bind_calibration_points_updated && h.bind_asc_enabled_updated && h.bind_command_failed &&
           h.bind_command_succeeded;
}

// Counts the queued calls (cross-thread deliveries) that reach an object.
class delivery_counter : public QObject {
public:
    int deliveries = 0;

protected:
    // Qt posts a queued slot call to its receiver as a MetaCall event, while a direct call does
    // not pass through event(). The base call must stay, since QObject::event is what runs the
    // slot.
    bool event(QEvent* e) override {
        if (e->type() == QEvent::MetaCall) ++deliveries;
        return QObject::event(e);
    }
};

}  // namespace

// One repeat tick's readings of every device reach a queued consumer as one
// delivery, and the consumer still sees one call per device in the poller's
// order; a removal in the same tick stays between the readings around it.
TEST(poller_handle, one_tick_reaches_a_queued_consumer_in_one_delivery) {
    ensure_app();
    fake_direct_poller poller;
    // The order C3, A1, B2 is deliberately unsorted in effect: a relay that sorted by serial would
    // give A1, B2, C3 and fail the comparisons below.
    poller.add_temperatures({"C3", "A1", "B2"}, 20.0);
    const core::poller_handle handle(&poller);
    delivery_counter context;
    QStringList calls;
    // The queued type makes the calls wait for processEvents even though poller and context share
    // a thread, which lets the counter see them.
    handle.connect_channels_updated(
        &context, [&](const QString& serial, const QList<core::channel_snapshot>&) { calls << serial; },
        Qt::QueuedConnection);
    QList<int> batch_sizes;  // what a consumer of whole batches is given, on the poller's thread
    handle.connect_channels_batch(
        &context, [&](const core::channel_update_batch& batch) { batch_sizes << static_cast<int>(batch.size()); },
        Qt::DirectConnection);
    // Uses the same context and the same queued type as the readings, so both kinds of event sit
    // in one queue and their relative order can be checked.
    QObject::connect(
        &poller, &core::device_poller::device_removed, &context,
        [&](const QString& serial) { calls << "removed " + serial; }, Qt::QueuedConnection);
    poller.on_repeat_tick();  // the add events with their first readings
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (QStringList{"C3", "A1", "B2"}));

    calls.clear();
    // The first tick also delivered events, so the count restarts here and covers the next tick
    // alone.
    context.deliveries = 0;
    poller.update_temperatures({"C3", "A1", "B2"}, 21.0);
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (QStringList{"C3", "A1", "B2"}));
    // Three devices changed, but their calls came out of a single queued event.
    EXPECT_EQ(context.deliveries, 1);
    EXPECT_EQ(batch_sizes.last(), 3);

    calls.clear();
    context.deliveries = 0;
    // B2's reading, the removal and A1's reading fall in one tick. Joining the two readings across
    // the removal would give two deliveries and lose the order, so three are expected. Both
    // remaining devices send a reading, so neither shows up as a repeat.
    poller.update_temperatures({"B2"}, 22.0);
    poller.remove(remove_event("C3"));
    poller.update_temperatures({"A1"}, 22.0);
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, (QStringList{"B2", "removed C3", "A1"}));
    EXPECT_EQ(context.deliveries, 3);
}

// An empty handle must accept connections without calling through its unset members, so code that
// holds one needs no check of its own.
TEST(poller_handle, default_handle_does_nothing) {
    ensure_app();
    const core::poller_handle handle;
    EXPECT_EQ(handle.poller, nullptr);
    EXPECT_FALSE(handle.start);
    EXPECT_FALSE(handle.send_command);
    QObject context;
    bool called = false;
    handle.connect_server_connected(
        &context, [&](auto&&...) { called = true; }, Qt::AutoConnection);
    handle.connect_start_failed(
        &context, [&](const QString&) { called = true; }, Qt::AutoConnection);
    handle.connect_device_added(&context, [&](const core::device_info&) { called = true; });
    handle.connect_channels_updated(
        &context, [&](auto&&...) { called = true; }, Qt::DirectConnection);
    // These two connectors return a QMetaObject::Connection, which converts to false when no
    // connection was made.
    EXPECT_FALSE(handle.connect_command_failed(&context, [&](const QString&) { called = true; }));
    EXPECT_FALSE(handle.connect_command_succeeded(&context, [&](const QString&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST(poller_handle, members_per_poller_kind) {
    ensure_app();
    fake_direct_poller direct;
    // The service poller is constructed but not started: the handle's members have to be set from
    // the poller's type alone.
    core::service_device_poller service(QString(), 33, 300, 2000);
    core::test_device_poller test;
    EXPECT_TRUE(all_set(core::poller_handle(&direct), true));
    EXPECT_TRUE(all_set(core::poller_handle(&service), false));
    EXPECT_TRUE(all_set(core::poller_handle(&test), false));
    // The handle keeps the address it was given, here seen through the base pointer.
    EXPECT_EQ(core::poller_handle(&test).poller, &test);
}

// The handle's functions must reach the poller's own slots, which is checked through the state
// each one leaves behind.
TEST(poller_handle, direct_kind_binds_start_and_start_failed) {
    ensure_app();
    fake_direct_poller direct;
    const core::poller_handle handle(&direct);
    QObject context;
    QString reason;
    // With a direct connection the callback runs inside handle.start(), so reason can be checked
    // straight after without running the event loop.
    handle.connect_start_failed(
        &context, [&](const QString& r) { reason = r; }, Qt::DirectConnection);
    handle.start();
    EXPECT_EQ(direct.starts, 1);
    EXPECT_EQ(reason, "sim start failed");

    // Temperature and concentration are the first and last of the eight unit setters, and they
    // land at indexes 0 and 7 of display_units. A setter bound to a neighbouring slot would leave
    // the expected entry unchanged.
    handle.set_temperature_unit("fahrenheit");
    handle.set_concentration_unit("ppb");
    // Two different values are used so that swapping the two pressure setters would be noticed.
    handle.set_ref_slp(99.5);
    handle.set_server_slp(100.5);
    EXPECT_EQ(direct.display_units[0], 0x02);
    EXPECT_EQ(direct.display_units[7], 0x1B);
    EXPECT_DOUBLE_EQ(direct.ref_slp, 99.5);
    EXPECT_DOUBLE_EQ(direct.server_slp, 100.5);
}

TEST(poller_handle, service_kind_has_no_start_failed) {
    ensure_app();
    core::service_device_poller service(QString(), 33, 300, 2000);
    const core::poller_handle handle(&service);
    QObject context;
    bool called = false;
    // The connector must do nothing when the poller kind has no such signal, rather than call an
    // empty bind function.
    handle.connect_start_failed(
        &context, [&](const QString&) { called = true; }, Qt::DirectConnection);
    EXPECT_FALSE(called);
    // A disconnect with wildcards returns true if it broke at least one connection between the two
    // objects. False therefore proves that none existed.
    EXPECT_FALSE(QObject::disconnect(&service, nullptr, &context, nullptr)) << "no connection was made";
}

TEST(poller_handle, test_kind_starts_the_test_source_and_uses_inherited_slots) {
    ensure_app();
    core::test_config config;
    config.history_days = 0;
    core::test_device_poller test(config);
    const core::poller_handle handle(&test);
    QObject context;
    QList<core::device_info> added;
    QStringList failures;
    // Poller and context live on the same thread, so the callback runs during start() and the list
    // is filled when start() returns.
    handle.connect_device_added(&context, [&](const core::device_info& info) { added.append(info); });
    const QMetaObject::Connection connection =
        handle.connect_command_failed(&context, [&](const QString& text) { failures.append(text); });
    // The counterpart of the default handle's case: with a real poller behind it, the connector
    // returns a valid connection.
    EXPECT_TRUE(connection);
    handle.start();
    // Stops the test on a mismatch, because the next line indexes the list.
    ASSERT_EQ(added.size(), 1);
    EXPECT_EQ(added[0].serial, "Test");
    // This command has to be refused, with exactly one command_failed emitted before the call
    // returns.
    handle.send_command(R"({"command":"set_zam_asc","payload":{}})");
    EXPECT_EQ(failures.size(), 1);
    handle.set_pressure_unit("kPa");  // stored only
    // Calls stop by name through the meta-object, since the handle offers start but no stop
    // member. The direct type makes it finish before the poller is destroyed.
    QMetaObject::invokeMethod(&test, "stop", Qt::DirectConnection);
}

// A consumer on a busy thread takes the ticks it missed as one delivery with
// each channel's newest reading: ticks never queue up behind one another, in
// memory or ahead of the consumer's other work. A device's removal still stands
// between the readings before and after it.
TEST(poller_handle, ticks_a_busy_consumer_has_not_taken_join_one_delivery) {
    ensure_app();
    fake_direct_poller poller;
    poller.add_temperatures({"C3", "A1", "B2"}, 20.0);
    const core::poller_handle handle(&poller);
    delivery_counter context;
    QStringList calls;
    // Keyed by channel id, so a later value overwrites an earlier one and the map ends with what a
    // display would show.
    QMap<QString, double> shown;
    handle.connect_channels_updated(
        &context,
        [&](const QString& serial, const QList<core::channel_snapshot>& snap) {
            calls << serial;
            for (const core::channel_snapshot& s : snap) shown[s.channel_id] = s.value;
        },
        Qt::QueuedConnection);
    QObject::connect(
        &poller, &core::device_poller::device_removed, &context,
        [&](const QString& serial) { calls << "removed " + serial; }, Qt::QueuedConnection);
    // Takes the add events and first readings now, so that they do not join the ticks counted
    // below.
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    calls.clear();
    context.deliveries = 0;

    // Fifty ticks while the consumer's thread is busy elsewhere.
    for (int tick = 1; tick <= 50; ++tick) {
        poller.update_temperatures({"C3", "A1", "B2"}, 20.0 + tick);
        poller.on_repeat_tick();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(context.deliveries, 1);
    EXPECT_EQ(calls, (QStringList{"C3", "A1", "B2"}));
    // Without this check an empty map would skip the loop below and pass without comparing
    // anything.
    ASSERT_FALSE(shown.isEmpty());
    for (auto it = shown.cbegin(); it != shown.cend(); ++it) {
        // The last tick sends 20.0 + 50 = 70.0, so any other number means an older reading
        // survived. Ids ending in "_nc" are left out of the comparison.
        if (!it.key().endsWith(QStringLiteral("_nc"))) EXPECT_EQ(it.value(), 70.0) << it.key().toStdString();
    }

    calls.clear();
    context.deliveries = 0;
    // Four ticks now wait together, with the removal in the second. The first can't join the later
    // ones, because the consumer would then see C3 after its removal or lose its last reading.
    poller.update_temperatures({"A1"}, 80.0);
    poller.on_repeat_tick();
    poller.remove(remove_event("C3"));
    poller.on_repeat_tick();
    poller.update_temperatures({"A1"}, 81.0);
    poller.on_repeat_tick();
    poller.update_temperatures({"A1"}, 82.0);
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    // The readings of the ticks before the removal (A1's and the repeats of
    // B2 and C3), the removal, then the two ticks after it as one.
    EXPECT_EQ(calls, (QStringList{"A1", "B2", "C3", "removed C3", "A1", "B2"})) << calls.join(", ").toStdString();
    // One delivery for the readings before the removal, one for the removal itself and one for the
    // joined readings after it.
    EXPECT_EQ(context.deliveries, 3);
    // The ticks after the removal carried 81.0 and then 82.0 for A1, and the join keeps the later
    // one.
    EXPECT_EQ(shown.value(QStringLiteral("A1:00")), 82.0);
}

// A consumer that counts every reading (Min/Max) on a thread busy elsewhere: the
// ticks it has not taken join one delivery, which still gives it the lowest and
// the highest of the readings the newest replaced, in the order they came.
TEST(poller_handle, a_busy_consumer_of_every_reading_is_given_the_extremes_it_did_not_take) {
    ensure_app();
    fake_direct_poller poller;
    poller.add_temperatures({"A1", "B2"}, 20.0);
    const core::poller_handle handle(&poller);
    delivery_counter context;
    // Split by where a reading arrives: newest collects the current snapshots, earlier the
    // replaced ones that were handed along with them.
    QMap<QString, QList<double>> newest;
    QMap<QString, QList<double>> earlier;
    handle.connect_channels_for_extremes(&context, [&](const core::channel_update& update) {
        for (const core::channel_snapshot& s : update.snapshots) {
            if (!s.channel_id.endsWith(QStringLiteral("_nc"))) newest[update.serial] << s.value;
        }
        // The field is a list of snapshot lists, hence the two nested loops.
        for (const QList<core::channel_snapshot>& one : update.earlier) {
            for (const core::channel_snapshot& s : one) {
                if (!s.channel_id.endsWith(QStringLiteral("_nc"))) earlier[update.serial] << s.value;
            }
        }
    });
    poller.on_repeat_tick();
    QCoreApplication::processEvents();
    // Just newest is cleared. The first tick was taken by itself, so it had no replaced readings
    // to put into earlier, and the final comparison relies on that.
    newest.clear();
    context.deliveries = 0;

    // Fifty ticks on another thread while this one is busy; only A1 sends.
    const auto value = [](int tick) { return tick == 10 ? -10.0 : tick == 30 ? 60.0 : 20.0 + tick % 3; };
    std::thread ticks([&] {
        for (int tick = 1; tick <= 50; ++tick) {
            poller.update_temperatures({"A1"}, value(tick));
            poller.on_repeat_tick();
        }
    });
    // The join ends before events are processed, so all fifty ticks are waiting by then and the
    // poller is no longer in use on the other thread.
    ticks.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(context.deliveries, 1);
    // Tick 50 gives 20.0 + 50 % 3 = 22.0, and the 49 readings before it must not appear here.
    EXPECT_EQ(newest.value("A1"), QList<double>{value(50)});
    // The lowest comes first because tick 10 ran before tick 30; the list follows arrival, not
    // size.
    EXPECT_EQ(earlier.value("A1"), (QList<double>{-10.0, 60.0}));
}

// Of the readings a join drops, the relay keeps per channel the lowest and the
// highest in each unit, the units in the order each was last seen, repeats left
// out: however many ticks wait, it holds a few readings per channel.
TEST(latest_readings_relay, keeps_the_extremes_of_each_unit_within_a_bound) {
    ensure_app();
    QObject receiver;
    QList<core::channel_update> given;
    // Drives the relay without a poller, so the exact sequence of readings can be chosen. The
    // receiver's thread is this one, so nothing is delivered until processEvents.
    auto relay = std::make_shared<core::latest_readings_relay>(
        &receiver, core::latest_readings_relay::deliver_update_fn([&](const core::channel_update& u) { given << u; }));
    // Marks each snapshot valid. The repeat flag defaults to false, and one reading in the
    // sequence sets it to show that repeats do not count as extremes.
    const auto snapshot = [](const QString& id, double v, const QString& unit, bool repeat = false) {
        core::channel_snapshot s;
        s.channel_id = id;
        s.value = v;
        s.unit = unit;
        s.valid = true;
        s.repeat = repeat;
        return s;
    };
    const QString c = QStringLiteral("\u00B0C");
    const QString f = QStringLiteral("\u00B0F");
    // The last reading, 30 in c, is the newest and the six before it are dropped. Leaving out the
    // repeat of 500, unit c has 20, 5 and 40, so it keeps 5 and 40, while f has 68 and 90 and
    // keeps both. Among the dropped readings c was last seen at 40, before f at 90, so c comes
    // first.
    const QList<core::channel_snapshot> sequence = {
        snapshot("D1:00", 20, c), snapshot("D1:00", 5, c),  snapshot("D1:00", 500, f, true), snapshot("D1:00", 68, f),
        snapshot("D1:00", 40, c), snapshot("D1:00", 90, f), snapshot("D1:00", 30, c)};
    // Each snapshot goes in as an update of its own, so the relay has to join seven waiting
    // updates instead of receiving one list.
    for (const core::channel_snapshot& s : sequence) relay->take({core::channel_update{"D1", {s}}});
    QCoreApplication::processEvents();
    ASSERT_EQ(given.size(), 1);
    ASSERT_EQ(given[0].snapshots.size(), 1);
    EXPECT_EQ(given[0].snapshots[0].value, 30.0);
    ASSERT_EQ(given[0].earlier.size(), 1);
    QStringList kept;
    for (const core::channel_snapshot& s : given[0].earlier[0]) kept << QString::number(s.value) + s.unit;
    EXPECT_EQ(kept, (QStringList{"5" + c, "40" + c, "68" + f, "90" + f}));

    // A thousand ticks of eight channels in two units, and a device's earlier
    // readings within a tick: the waiting delivery stays within its bound.
    given.clear();
    std::size_t most = 0;
    for (int tick = 0; tick < 1000; ++tick) {
        core::channel_update update{"D2", {}};
        QList<core::channel_snapshot> before;
        for (int ch = 0; ch < 8; ++ch) {
            const QString id = QStringLiteral("D2:%1").arg(ch, 2, 10, QLatin1Char('0'));
            // Values run from 0 to 100, and the unit alternates by tick: c on even ticks, f on odd
            // ones.
            update.snapshots << snapshot(id, (tick * 37 + ch * 11) % 101, tick % 2 == 0 ? c : f);
            // Readings passed in as already replaced must be folded into the same extremes. They
            // run from 0 to 96 and are all in c.
            before << snapshot(id, (tick * 53 + ch) % 97, c);
        }
        update.earlier << before;
        relay->take({update});
        // Measured after every take, so a peak that a later join shrinks again would still be
        // caught.
        most = std::max(most, relay->held_snapshots());
    }
    // Per channel one newest reading plus the lowest and highest in each of two units, which makes
    // 8 * (1 + 2 * 2) = 40 snapshots however many ticks wait.
    EXPECT_LE(most, 8u * (1 + 2 * 2));
    QCoreApplication::processEvents();
    ASSERT_EQ(given.size(), 1);
    double lowest = 1e9;
    double highest = -1e9;
    // If nothing was kept, value(0) yields an empty list, and the start values of 1e9 and -1e9
    // then make the comparisons fail.
    for (const core::channel_snapshot& s : given[0].earlier.value(0)) {
        if (s.channel_id != QStringLiteral("D2:00") || s.unit != c) continue;
        lowest = std::min(lowest, s.value);
        highest = std::max(highest, s.value);
    }
    // Tick 0 gives 0 for channel 0 in unit c.
    EXPECT_EQ(lowest, 0.0);
    // Tick 30 gives 30 * 37 % 101 = 100, an even tick and so in unit c. The before values stop at
    // 96, so this one can only come from a snapshot that a later tick replaced.
    EXPECT_EQ(highest, 100.0);
}

TEST(poller_handle, channels_connector_threads) {
    ensure_app();
    // Created without a parent, since Qt refuses to move a child object to another thread. The
    // test deletes it by hand at the end.
    auto* poller = new fake_direct_poller;
    QThread thread;
    poller->moveToThread(&thread);
    thread.start();
    const core::poller_handle handle(poller);

    QObject ui_context;  // lives on the main thread
    // Atomic because the direct callback writes it on the poller's thread while the main thread
    // reads it. The plain auto_thread below is written by a call queued to the main thread, so it
    // needs no such care.
    std::atomic<QThread*> direct_thread{nullptr};
    QThread* auto_thread = nullptr;
    std::atomic<int> copies{0};
    handle.connect_channels_updated(
        &ui_context,
        [&](const QString&, const QList<core::channel_snapshot>&) { direct_thread = QThread::currentThread(); },
        Qt::DirectConnection);
    // Same context as above, but the automatic type must notice that emitter and receiver live on
    // different threads and queue the call.
    handle.connect_channels_updated(
        &ui_context,
        [&](const QString&, const QList<core::channel_snapshot>&) { auto_thread = QThread::currentThread(); },
        Qt::AutoConnection);
    // Two copies connect independently.
    const core::poller_handle copy = handle;
    handle.connect_device_added(&ui_context, [&](const core::device_info&) { ++copies; });
    copy.connect_device_added(&ui_context, [&](const core::device_info&) { ++copies; });

    // Runs the lambda on the poller's thread, because the feed and the tick have to happen where
    // the poller lives.
    QMetaObject::invokeMethod(poller, [poller] {
        poller->feed(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
        poller->on_repeat_tick();
    });
    // Both callbacks counted here are queued to the main thread, so the wait has to let its event
    // loop run. Two copies are expected, one from each handle.
    ASSERT_TRUE(wait_until([&] { return auto_thread != nullptr && copies == 2; }));
    EXPECT_EQ(direct_thread.load(), &thread);
    EXPECT_EQ(auto_thread, QThread::currentThread());

    // A copy of send_command on a card's signal, queued with the poller as context.
    card source;
    // The context object decides where the function runs: with the poller in that place, the
    // copied send_command is executed on the poller's thread.
    QObject::connect(&source, &card::command_requested, poller, handle.send_command, Qt::QueuedConnection);
    Q_EMIT source.command_requested(QStringLiteral(R"({"command":"x"})"));
    ASSERT_TRUE(wait_until([&] {
        QStringList seen;
        // Copies the list on the poller's own thread and blocks until that is done, so the two
        // threads do not touch it together. This type needs the poller on another thread; on the
        // same one it would deadlock.
        QMetaObject::invokeMethod(
            poller, [&] { seen = poller->commands; }, Qt::BlockingQueuedConnection);
        return seen.size() == 1;
    }));
    EXPECT_EQ(poller->command_thread, &thread);

    // The loop must end and the thread finish before the poller is deleted from here, and before
    // the QThread object leaves scope.
    thread.quit();
    thread.wait();
    delete poller;
}

TEST(poller_handle, destroying_the_context_ends_its_connections) {
    ensure_app();
    fake_direct_poller poller;
    const core::poller_handle handle(&poller);
    int calls = 0;
    int kept = 0;
    QObject keeper;
    {
        // Destroyed at the end of this block, which makes Qt drop the connections that use it as
        // context. The keeper outlives it as the control.
        QObject context;
        handle.connect_device_removed(&context, [&](const QString&) { ++calls; });
        handle.connect_device_removed(&keeper, [&](const QString&) { ++kept; });
    }
    // E1 was not added before, yet its removal is still announced once, which is all this test
    // needs to trigger the signal.
    poller.on_remove_event(remove_event("E1"));
    poller.on_repeat_tick();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(kept, 1) << "the poller keeps working for other receivers";
}

TEST(poller_handle, copy_and_move) {
    ensure_app();
    fake_direct_poller poller;
    core::poller_handle source(&poller);
    // Copied before the move below, so the copy is checked while the source is still complete.
    const core::poller_handle copy(source);
    EXPECT_EQ(copy.poller, &poller);
    EXPECT_TRUE(all_set(copy, true));

    core::poller_handle target;
    target = std::move(source);
    EXPECT_EQ(target.poller, &poller);
    EXPECT_TRUE(all_set(target, true));
    // The pointer is a plain value, so moving just copies it, whereas the function members are
    // expected to be empty afterwards. Code holding a moved-from handle can't take a non-null
    // poller as a sign that start is callable.
    EXPECT_EQ(source.poller, &poller) << "the source keeps its pointer";  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(source.start);
    EXPECT_FALSE(source.bind_command_failed);
    // The moved functions still act on the same poller. A count of one also shows that neither the
    // copy nor the move called start.
    target.start();
    EXPECT_EQ(poller.starts, 1);
}

#include "poller_handle_test.moc"
