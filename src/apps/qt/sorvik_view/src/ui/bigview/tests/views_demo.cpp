// Shows the Big View, Configuration and About tabs fed by simulated devices of
// Shows the Big View, Configuration and About tabs fed by simulated devices of
// the in-process sensor stack (and one channel that stopped reporting a minute
// ago, greyed in the Big View), and saves a PNG of each tab in the light and the
// dark theme: views_demo [output folder] (default: the current folder). A second
// Big View, scrolling, shows 120 devices among them a 63-character id and a
// 50-character serial with three channels (views-bigview-many-*.png).
// The network scan stays off; nothing leaves this computer.

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <nlohmann/json.hpp>

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/about_panel.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// Builds the data source with simulation on and the scan off. The unit names given here are only
// the starting ones: main() replaces most of them through the handle before it starts the poller.
std::unique_ptr<core::direct_device_poller> make_poller() {
    return std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
        "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33,
        300);
}

// Runs a nested event loop for the given time. Queued signals, refresh timers and repaints go on
// meanwhile, which a plain sleep would hold up.
void run_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Renders the widget into an image and writes it, the format following from the file suffix. A
// failed write is printed and returned, not fatal, so the caller can go on with the next image.
bool save(QWidget* w, const QString& path) {
    const bool ok = w->grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

// Returns 0 only when every image was written, and 1 when one failed or the poller did not start.
// The tabs come first, fed by the poller; the later views are fed by hand with made-up values.
int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QApplication& app = sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    // Fusion draws its controls itself, so the images do not depend on the style of the desktop
    // they are made on.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QDir().mkpath(out);

    core::theme theme;
    theme.skip();
    core::app_config config(nullptr);
    // In direct mode the Configuration tab leaves the host name and port empty, so the address
    // passed to it below does not appear in the images.
    config.set_direct_mode(true);
    config.set_source_ui_refresh_interval(std::chrono::milliseconds(250));
    theme.apply(false);

    // The tab widget takes ownership of the three pages. It is declared after theme and config,
    // and so destroyed before them, which the pages need because they keep pointers to both.
    QTabWidget window;
    auto* big = new ui::big_view(&config);
    auto* configuration = new ui::config_panel(&config, QStringLiteral("127.0.0.1"), 11395, &theme);
    auto* about = new ui::about_panel(&config, theme);
    window.addTab(big, QStringLiteral("Big View"));
    window.addTab(configuration, QStringLiteral("Configuration"));
    window.addTab(about, QStringLiteral("About..."));
    window.resize(1200, 760);
    window.show();

    std::unique_ptr<core::direct_device_poller> poller = make_poller();
    core::poller_handle handle(poller.get());
    // Queued, so the preferences are changed from the event loop and not inside the poller's own
    // signal.
    handle.connect_server_connected(
        &config,
        [&config](const QJsonObject& c, const QJsonObject& i, const QJsonObject& f) {
            config.on_server_connected(c, i, f);
        },
        Qt::QueuedConnection);
    big->connect_poller(handle);

    // Tick every channel of the first devices for the Big View, name one, and
    // show one math channel computed here from the first reading.
    int ticked = 0;
    // The counter is shared by all devices, so at most six channels are ticked in total. If the
    // first device had four usable channels, only two of the second would follow. The very first
    // one also gets the alias.
    handle.connect_device_added(big, [&](const core::device_info& info) {
        for (const core::channel_info& c : info.channels) {
            if (ticked >= 6 || c.is_internal || c.is_private) continue;
            config.set_bigview_checked(c.id, true);
            if (ticked == 0) config.set_alias(c.id, QStringLiteral("Lab bench"));
            ++ticked;
        }
        // Told once per device with an empty id, after the ticks and the alias are stored.
        big->on_bigview_channel_toggled(QString(), true);
    });
    QList<core::math_channel_def> defs;
    // Two ids whose order depends on how they are compared: as text "MATH:10" comes before
    // "MATH:2", as numbers after it.
    for (const char* id : {"MATH:2", "MATH:10"}) {
        core::math_channel_def d;
        d.id = QString::fromLatin1(id);
        d.name = d.id == QLatin1String("MATH:2") ? QStringLiteral("Doubled") : QStringLiteral("Offset");
        config.set_bigview_checked(d.id, true);
        defs << d;
    }
    big->on_math_channel_defs_changed(defs);
    handle.connect_channels_updated(
        big,
        [big](const QString&, const QList<core::channel_snapshot>& snap) {
            // Only the first usable reading of each batch feeds the math rows. A reading of 21.5
            // gives 43 for MATH:2 and 22 for MATH:10.
            for (const core::channel_snapshot& s : snap) {
                if (!s.valid || s.channel_id.endsWith(QLatin1String("_nc"))) continue;
                // A copy, so that everything except the id, value and unit set below stays that of
                // the source reading.
                core::channel_snapshot doubled = s;
                doubled.channel_id = QStringLiteral("MATH:2");
                doubled.value = 2 * s.value;
                doubled.unit = QStringLiteral("arb.unit");
                // Copied from the doubled one for its unit; the value is then taken from the
                // source reading again, not from the doubled number.
                core::channel_snapshot offset = doubled;
                offset.channel_id = QStringLiteral("MATH:10");
                offset.value = s.value + 0.5;
                big->on_math_channels_updated({doubled, offset});
                break;
            }
        },
        Qt::AutoConnection);

    // The user's display units, as the shell hands them over at start.
    handle.set_temperature_unit(config.temperature_unit());
    handle.set_pressure_unit(config.pressure_unit());
    handle.set_frequency_unit(config.frequency_unit());
    handle.set_voltage_unit(config.voltage_unit());
    handle.set_current_unit(config.current_unit());
    handle.set_power_unit(config.power_unit());
    handle.set_length_unit(config.length_unit());
    handle.set_concentration_unit(config.concentration_unit());
    handle.set_ref_slp(config.ref_slp());

    // Started last: the connections and display units are in place by now, so the first devices
    // and readings already meet them.
    if (!poller->start()) {
        std::fprintf(stderr, "the direct poller did not start\n");
        return 1;
    }

    // Wait (bounded) until simulated rows show numbers.
    QElapsedTimer waited;
    waited.start();
    // Looks every 200 ms for at most 15 seconds. Running out of time is no error: the images are
    // then made with whatever rows there are.
    while (waited.elapsed() < 15000) {
        run_for(200);
        const auto rows = big->shown_rows();
        int numbers = 0;
        for (const auto& r : rows) numbers += r.showing_message ? 0 : 1;
        if (numbers >= 4) break;
    }
    // A channel whose device went silent: its last value stays, greyed.
    core::device_info silent;
    silent.serial = QStringLiteral("SILENT01");
    silent.product = QStringLiteral("VCP-THM100");
    core::channel_info channel;
    channel.id = QStringLiteral("SILENT01:00");
    channel.key = QStringLiteral("temperature");
    channel.label = QStringLiteral("temperature");
    channel.description = QStringLiteral("Freezer temperature");
    silent.channels << channel;
    // Given to the view directly, since the poller knows no such device. The view learns of the
    // device first, then of the tick, and gets the value last.
    big->on_device_added(silent);
    config.set_bigview_checked(channel.id, true);
    big->on_bigview_channel_toggled(channel.id, true);
    core::channel_snapshot last;
    last.channel_id = channel.id;
    last.value = 21.554;
    last.unit = QString::fromUtf8("\u00B0C");
    // 65 seconds back, so the reading is just over a minute old when it reaches the view.
    last.timestamp = QDateTime::currentDateTimeUtc().addSecs(-65);
    last.stale = true;
    big->on_channels_updated({last});
    // Longer than three refresh intervals of 250 ms, which leaves time for the greyed row to
    // appear before the first image.
    run_for(800);

    // Found by the object name the panel gives it. Checking it fires the same toggled signal as a
    // click, which unfolds the service details for the image.
    if (auto* expander = configuration->findChild<QToolButton*>(QStringLiteral("service_info_expander"))) {
        expander->setChecked(true);
    }

    bool ok = true;
    for (const bool dark : {false, true}) {
        // The preference and the theme are changed together, so that the Dark mode box in the
        // Configuration image agrees with the colours around it.
        config.set_dark_mode(dark);
        theme.apply(dark);
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        const struct {
            QWidget* page;
            const char* name;
        } tabs[] = {{big, "bigview"}, {configuration, "configuration"}, {about, "about"}};
        for (const auto& tab : tabs) {
            window.setCurrentWidget(tab.page);
            // Gives the page just brought to the front time to lay itself out and repaint in the
            // new theme.
            run_for(600);
            // save() stands before "&& ok" on purpose: the other way round, one failed image would
            // keep all later ones from being attempted.
            ok = save(&window, QStringLiteral("%1/views-%2-%3.png").arg(out, QLatin1String(tab.name), mode)) && ok;
        }
    }
    poller.reset();

    // Many devices arriving into a shown, scrolling Big View; two of them with long ids.
    QList<core::device_info> devices;
    // Makes a device whose channels all share one description and use their id as label. The ids
    // come from the serial and the index: "E10001" with index 0 gives "E10001:00", the id the
    // alias further down relies on.
    auto device = [](const QString& serial, int channels, const QString& description) {
        core::device_info d;
        d.serial = serial;
        for (int i = 0; i < channels; ++i) {
            core::channel_info c;
            c.id = core::make_channel_id(serial, i);
            c.label = c.id;
            c.description = description;
            d.channels.append(c);
        }
        return d;
    };
    // 1 + 59 characters make a serial of 60, and ":00" brings the channel id to 63.
    devices << device(QStringLiteral("E") + QString(59, QLatin1Char('1')), 1, QStringLiteral("Temperature"));
    // 1 + 49 characters make a serial of 50, here with three channels.
    devices << device(QStringLiteral("L") + QString(49, QLatin1Char('7')), 3, QStringLiteral("Relative humidity"));
    for (int i = 1; i <= 117; ++i) {
        // Padded with zeros to four digits, SIM0001 to SIM0117, so that these serials are all
        // equally long.
        devices << device(QStringLiteral("SIM%1").arg(i, 4, 10, QLatin1Char('0')), 1, QStringLiteral("Temperature"));
    }
    core::app_config many_config(nullptr);
    many_config.set_source_ui_refresh_interval(std::chrono::milliseconds(250));
    // Owned by the scroll area once setWidget() is called. Its preferences are declared before the
    // scroll area and so outlive the view.
    auto* many = new ui::big_view(&many_config);
    QScrollArea scroll;
    scroll.setWidgetResizable(true);
    scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll.setWidget(many);
    scroll.resize(1200, 760);
    scroll.show();
    QList<core::channel_snapshot> values;
    for (const core::device_info& d : devices) {
        for (const core::channel_info& c : d.channels) {
            // Ticked before the device is added, so the view finds the tick already stored and no
            // toggled call follows here.
            many_config.set_bigview_checked(c.id, true);
            core::channel_snapshot s;
            s.channel_id = c.id;
            s.valid = true;
            // The size is read before the value is appended: the channels get 20.0, 20.137, 20.274
            // and so on, a different number in each row.
            s.value = 20.0 + values.size() * 0.137;
            s.unit = c.description == QLatin1String("Temperature") ? QStringLiteral("°C") : QStringLiteral("%RH");
            values << s;
        }
        many->on_device_added(d);
        // Lets the shown view handle its pending events after each device, so the rows really
        // arrive one device at a time and not in a single layout pass.
        QCoreApplication::processEvents();
    }
    many->on_channels_updated(values);
    for (const bool dark : {false, true}) {
        many_config.set_dark_mode(dark);
        theme.apply(dark);
        run_for(600);
        ok = save(&scroll, QStringLiteral("%1/views-bigview-many-%2.png").arg(out, dark ? "dark" : "light")) && ok;
    }
    scroll.hide();

    // Long serials alike at both ends, a long id with a longer description, an
    // alias beside the widest number, and a math row (views-bigview-serials-*.png).
    const QString filler(23, QLatin1Char('0'));
    QList<core::device_info> alike;
    // These two serials of 55 characters share their first 22 and last 28; only ALPHA and BRAVO in
    // between tell them apart. Shortening either end, or the middle, can therefore make them look
    // the same.
    alike << device(QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99"), 2,
                    QStringLiteral("Temperature"));
    alike << device(QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99"), 2,
                    QStringLiteral("Temperature"));
    alike << device(QStringLiteral("SORVIKTECHNOLOGIESUNIT12345"), 1, QStringLiteral("Relative humidity"));
    alike << device(QStringLiteral("E10001"), 1, QStringLiteral("Temperature"));
    core::app_config alike_config(nullptr);
    alike_config.set_source_ui_refresh_interval(std::chrono::milliseconds(250));
    // The alias has the same wording as the channel's description, so the row shows how the two
    // are told apart.
    alike_config.set_alias(QStringLiteral("E10001:00"), QStringLiteral("Temperature"));
    ui::big_view serials(&alike_config);
    serials.resize(1200, 520);
    serials.show();
    QList<core::channel_snapshot> alike_values;
    for (const core::device_info& d : alike) {
        serials.on_device_added(d);
        for (const core::channel_info& c : d.channels) {
            alike_config.set_bigview_checked(c.id, true);
            core::channel_snapshot s;
            s.channel_id = c.id;
            s.valid = true;
            // The aliased channel gets a fixed value with three decimals. The five channels before
            // it get 20, 21.25, 22.5, 23.75 and 25.
            s.value = c.id == QLatin1String("E10001:00") ? 11.056 : 20.0 + alike_values.size() * 1.25;
            s.unit = c.description == QLatin1String("Temperature") ? QStringLiteral("°C") : QStringLiteral("%RH");
            alike_values << s;
        }
    }
    core::math_channel_def sum;
    sum.id = QStringLiteral("MATH:00");
    sum.name = QStringLiteral("Mean of both units");
    sum.unit = QStringLiteral("arb.unit");
    alike_config.set_bigview_checked(sum.id, true);
    serials.on_math_channel_defs_changed({sum});
    // One call after all the ticks, the math channel's included: here the devices were added
    // before their channels were ticked.
    serials.on_bigview_channel_toggled(QString(), true);
    serials.on_channels_updated(alike_values);
    core::channel_snapshot mean;
    mean.channel_id = sum.id;
    mean.valid = true;
    // A fixed number for the picture, not computed from the values above.
    mean.value = 3.5;
    mean.unit = QStringLiteral("arb.unit");
    serials.on_math_channels_updated({mean});
    for (const bool dark : {false, true}) {
        alike_config.set_dark_mode(dark);
        theme.apply(dark);
        run_for(600);
        ok = save(&serials, QStringLiteral("%1/views-bigview-serials-%2.png").arg(out, dark ? "dark" : "light")) && ok;
    }

    // A reference pressure stored out of range, then one typed out of range.
    QSettings().setValue(QStringLiteral("data/ref_slp"), -4);
    core::app_config stored_config(nullptr);
    // Reads the value stored just above, so it has to come after that. The panel below is built
    // from the loaded preferences and shows the note about the refused value from the start.
    stored_config.load();
    ui::config_panel stored_panel(&stored_config, QStringLiteral("127.0.0.1"), 11395, &theme);
    stored_panel.resize(1000, 520);
    stored_panel.show();
    for (const bool dark : {false, true}) {
        stored_config.set_dark_mode(dark);
        theme.apply(dark);
        run_for(600);
        ok = save(&stored_panel,
                  QStringLiteral("%1/views-configuration-stored-slp-%2.png").arg(out, dark ? "dark" : "light")) &&
             ok;
    }
    // setValue() emits valueChanged as a finished edit does, so the panel takes its usual path for
    // a refused pressure: the field goes back to the reference in use and a new note replaces the
    // stored one.
    stored_panel.findChild<QSpinBox*>(QStringLiteral("ref_slp"))->setValue(-5);
    for (const bool dark : {false, true}) {
        stored_config.set_dark_mode(dark);
        theme.apply(dark);
        run_for(600);
        ok = save(&stored_panel,
                  QStringLiteral("%1/views-configuration-typed-slp-%2.png").arg(out, dark ? "dark" : "light")) &&
             ok;
    }
    // Removes the test value again, so that it does not stay behind in the settings for the next
    // run.
    QSettings().remove(QStringLiteral("data/ref_slp"));
    return ok ? 0 : 1;
}
