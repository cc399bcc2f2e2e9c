// A device of the local service that stops reporting without being removed:
// Sources, Big View, the Logging tab with its file, and math all treat its last
// value as not current, and all take it as current again when it reports.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>

#include "logging_test_support.hpp"
#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "test_service.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using sorvik::view::testing::test_service;
using namespace std::chrono_literals;

namespace {

const QString silent_id = QStringLiteral("SIM0001:00");
const QString talking_id = QStringLiteral("SIM0002:00");
const QString math_id = QStringLiteral("M1");
// The views word their tooltips around this prefix: Sources and Logging must start with it, while
// Big View only has to contain it.
const QString not_current = QStringLiteral("Not current: last reading at ");

// The data lines of a CSV log (after its four header lines) as cells, with the
// header line of channel ids first.
std::vector<std::vector<std::string>> csv_lines(const QString& file) {
    std::istringstream in(t::read_text(file.toStdString()));
    std::vector<std::vector<std::string>> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Without this, a file with CRLF line ends would leave a '\r' on the last cell, so an
        // empty last cell would look filled and a last channel id would not match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> cells;
        std::string cell;
        std::istringstream row(line);
        while (std::getline(row, cell, ',')) cells.push_back(cell);
        // getline gives no cell after a trailing comma: "t,," yields "t" and one empty cell. The
        // third is added here, so an empty last column still counts as present and empty.
        if (line.back() == ',') cells.emplace_back();
        lines.push_back(cells);
    }
    return lines;
}

// Gives the position of the id among the header cells, or -1 when it is absent. Callers must check
// the result before using it as an index.
int column_of(const std::vector<std::string>& ids, const QString& id) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == id.toStdString()) return static_cast<int>(i);
    }
    return -1;
}

// Puts the same question, current or not, to each view in that view's own terms. It holds
// references only, so the widgets and the math result must outlive it, and every call reads their
// present state.
struct views {
    ui::source_panel& sources;
    ui::big_view& big;
    ui::logging_panel& logging;
    const core::channel_snapshot& math_result;

    // Cards are looked up by device serial ("SIM0001"), unlike the other views, which go by
    // channel id ("SIM0001:00"). Only the card's first channel row is used, and nullptr stands for
    // no card or a card without rows.
    const ui::channel_row* source_row(const QString& serial) const {
        const ui::source_card* card = sources.live_cards().value(serial);
        return card == nullptr || card->channel_rows().isEmpty() ? nullptr : &card->channel_rows().front();
    }
    ui::big_view::shown_row big_row(const QString& id) const {
        for (const auto& r : big.shown_rows()) {
            if (r.channel_id == id) return r;
        }
        // An id without a row gives a default row, which is why big_current also compares the
        // channel id: a missing row must not pass as a current one.
        return {};
    }
    bool source_current(const QString& serial) const {
        const auto* row = source_row(serial);
        return row != nullptr && row->value_label->isEnabled() && row->value_label->toolTip().isEmpty();
    }
    bool source_stale(const QString& serial) const {
        const auto* row = source_row(serial);
        bool number = false;
        // The conversion is done only for its success flag. With no row the flag stays false, and
        // the return below then stops before it dereferences the null pointer.
        if (row != nullptr) row->value_label->text().toDouble(&number);
        return number && !row->value_label->isEnabled() && row->value_label->toolTip().startsWith(not_current);
    }
    bool big_stale(const QString& id) const {
        const auto r = big_row(id);
        // The last number must still be on display: a row that shows a message instead, or has no
        // integer part, does not count as stale here.
        return r.stale && !r.showing_message && !r.integer.isEmpty() && r.tooltip.contains(not_current);
    }
    bool big_current(const QString& id) const {
        const auto r = big_row(id);
        return r.channel_id == id && !r.stale && !r.showing_message && !r.tooltip.contains(not_current);
    }
    // False means either an unmarked row or no row at all, so a test that a channel is unmarked
    // has to establish separately that the row exists.
    bool logging_marked(const QString& id) const {
        const auto row = logging.source_rows().value(id);
        // The logging panel is never shown in this test, so isVisible() would be false for the
        // icon in any state. isVisibleTo() tells whether it would appear if the panel were shown.
        return row.warning_icon != nullptr && row.warning_icon->isVisibleTo(&logging) &&
               row.warning_icon->toolTip().startsWith(not_current);
    }
    bool math_current() const { return math_result.valid; }
    bool math_missing_silent() const {
        // The error has to name the silent channel, so a math channel that fails for some other
        // reason does not satisfy this.
        return !math_result.valid && math_result.error == QStringLiteral("No current value from ") + silent_id;
    }
};

// Runs through three states on one live log: both devices current, SIM0001 silent, SIM0001 back.
// The views refresh at their own pace, so each state is awaited until all of them agree before
// anything is concluded from the file.
TEST(silent_device, every_view_the_log_and_math_agree_that_its_value_is_not_current) {
    t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    t::answered_prompts prompts;
    core::theme theme;
    core::app_config config(nullptr);
    config.set_source_ui_refresh_interval(core::app_config::min_source_ui_refresh_interval);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("silent.csv"));

    // The loopback service announces two devices and updates both, one of
    // them every 50 ms each.
    const QList<QJsonObject> updates = test_service::load_fixture(QStringLiteral("update.json"));
    // The order of the fixture matters: the silence is made further down by sending only entries 0
    // and 2, so the entries are picked by index and not by serial.
    ASSERT_EQ(updates.size(), 4);
    ASSERT_EQ(updates[1].value("serial").toString(), "SIM0001");
    ASSERT_EQ(updates[0].value("serial").toString(), "SIM0002");
    test_service service;
    service.set_greeting(test_service::load_fixture(QStringLiteral("add.json")));
    service.set_periodic(updates, 12);
    ASSERT_TRUE(service.listen());

    ui::source_panel sources(&config, 3000ms, 250ms, theme);
    sources.resize(1400, 800);
    sources.show();
    ui::big_view big(&config);
    big.resize(1000, 700);
    big.show();
    ui::logging_panel logging(&config, 100ms, 1000ms, false, 33ms, theme);

    // The product's settings: a device at its pace is current, whatever a busy
    // machine's pauses do to the repeat of its values.
    const sorvik::view::config defaults;
    auto poller = std::make_unique<core::service_device_poller>(service.ws_url(), defaults.repeat_interval.count(),
                                                                defaults.stale_threshold.count(),
                                                                defaults.reconnect_delay.count());
    core::poller_handle handle(poller.get());
    core::math_processor math(static_cast<int>(defaults.math_interval.count()), t::scaled_ms(2000));
    core::channel_snapshot math_result;
    // As the program connects them: the log takes the results on the math thread.
    QObject::connect(&math, &core::math_processor::math_channels_updated, &logging,
                     &ui::logging_panel::on_math_channels_updated, Qt::DirectConnection);
    // With big as the context object, this runs on the GUI thread even though the signal comes
    // from the math thread. math_result is therefore written and read on one thread and needs no
    // lock.
    QObject::connect(&math, &core::math_processor::math_channels_updated, &big,
                     [&](const QList<core::channel_snapshot>& results) {
                         for (const auto& r : results) {
                             if (r.channel_id == math_id) math_result = r;
                         }
                         big.on_math_channels_updated(results);
                     });
    // The direct connection calls math on whichever thread emits the update, without passing
    // through an event loop. So math has to exist for as long as the poller can emit.
    handle.connect_channels_updated(
        &math,
        [&](const QString& serial, const QList<core::channel_snapshot>& snap) {
            math.on_channels_updated(serial, snap);
        },
        Qt::DirectConnection);
    sources.connect_poller(handle);
    big.connect_poller(handle);
    logging.connect_poller(handle);
    // The ticks are stored in config before Big View is told that something changed. This is
    // connected before the poller starts, so the announcement of the devices cannot be missed.
    handle.connect_device_added(&big, [&](const core::device_info& info) {
        for (const core::channel_info& c : info.channels) config.set_bigview_checked(c.id, true);
        big.on_bigview_channel_toggled(QString(), true);
    });
    // Declared after everything it touches, so it runs first on leaving the test, also when an
    // ASSERT returns early. It stops the log and destroys the poller while math, math_result and
    // the panels its callbacks use are still alive.
    const auto stop_sources = qScopeGuard([&] {
        if (logging.running()) logging.stop()->click();
        poller.reset();
    });

    math.start();
    // The expression depends on the silent device alone: a reading of 20 on SIM0001:00 gives 21 on
    // M1, and without a current reading there is nothing to add to.
    const QList<core::math_channel_def> defs = {
        {math_id, QStringLiteral("Silent plus one"), "[" + silent_id + "] + 1", QStringLiteral("arb.unit")}};
    config.set_bigview_checked(math_id, true);
    math.set_defs(defs);
    big.on_math_channel_defs_changed(defs);
    logging.on_math_channel_defs_changed(defs);
    poller->start();

    const views v{sources, big, logging, math_result};
    ASSERT_TRUE(t::wait_until(
        [&] {
            // (A busy machine's start may pause a device past its bound: it is
            // then marked until it reports again, in each view at its own pace.)
            return v.source_current("SIM0001") && v.source_current("SIM0002") && v.big_current(silent_id) &&
                   v.math_current() && logging.source_rows().contains(silent_id) &&
                   logging.source_rows().contains(talking_id) && !v.logging_marked(silent_id) &&
                   !v.logging_marked(talking_id);
        },
        30000))
        << "both devices live everywhere first";

    // Every row is logged, the math channel too.
    logging.select_all(true);
    ASSERT_TRUE(logging.source_rows().value(math_id).check_box->isChecked());
    logging.path_field()->setText(file);
    logging.interval_field()->setValue(0.2);
    logging.start()->click();
    ASSERT_TRUE(logging.running()) << prompts.criticals.join(QLatin1Char('\n')).toStdString();
    // Lets the run count to at least 3 while both devices report, so that the silence falls in the
    // middle of a running log.
    ASSERT_TRUE(t::wait_until([&] { return logging.counter()->text().toInt() >= 3; }, 30000));

    // SIM0001 stops reporting; it is not removed.
    service.set_periodic({updates[0], updates[2]}, 12);
    // The outcome is kept and asserted only after the separate checks below, so a timeout also
    // reports which view disagreed.
    const bool agreed = t::wait_until(
        [&] {
            return v.source_stale("SIM0001") && v.big_stale(silent_id) && v.math_missing_silent() &&
                   v.logging_marked(silent_id) && v.source_current("SIM0002") && v.big_row(math_id).showing_message;
        },
        30000);
    EXPECT_TRUE(v.source_stale("SIM0001")) << "Sources keeps the last value, greyed, with its time";
    EXPECT_TRUE(v.big_stale(silent_id)) << "Big View keeps the last value, marked, with its time";
    EXPECT_TRUE(v.math_missing_silent()) << math_result.error.toStdString();
    EXPECT_TRUE(v.logging_marked(silent_id)) << "the Logging tab marks the channel";
    EXPECT_TRUE(v.big_row(math_id).showing_message) << "the math row has no value";
    ASSERT_TRUE(agreed);
    EXPECT_TRUE(v.source_current("SIM0002")) << "the device that still reports stays current";
    EXPECT_TRUE(v.big_current(talking_id));
    EXPECT_FALSE(v.logging_marked(talking_id));

    // The log writes the silent channel's cells empty, the other's filled.
    const auto last_line = [&] {
        // The file is read afresh on each call because the log is still being written. Until more
        // than four lines have been parsed the result is empty, and cell() then answers "?" for
        // any column.
        const auto lines = csv_lines(file);
        return lines.size() > 4 ? lines.back() : std::vector<std::string>{};
    };
    const auto ids = csv_lines(file).at(1);
    const int silent_column = column_of(ids, silent_id);
    const int talking_column = column_of(ids, talking_id);
    const int math_column = column_of(ids, math_id);
    // Greater than 0 rejects both the -1 of a missing id and the first column.
    ASSERT_GT(silent_column, 0);
    ASSERT_GT(talking_column, 0);
    ASSERT_GT(math_column, 0);
    const auto cell = [](const std::vector<std::string>& line, int column) {
        // "?" keeps a cell that is not there apart from one that is empty: column 3 of a line with
        // two cells gives "?", so a short line cannot pass as a silent channel.
        return static_cast<std::size_t>(column) < line.size() ? line[column] : std::string("?");
    };
    // The math channel of the silent input has no value either.
    // (On a busy machine a single line may miss the talking device's reading
    // too: wait for a line that has both.)
    std::vector<std::string> line;
    // All three conditions must hold in the same line. The line is declared outside the lambda so
    // that the failure message shows the last one tried.
    EXPECT_TRUE(t::wait_until(
        [&] {
            line = last_line();
            const std::string talking = cell(line, talking_column);
            return cell(line, silent_column).empty() && cell(line, math_column).empty() && !talking.empty() &&
                   talking != "?";
        },
        30000))
        << "silent '" << cell(line, silent_column) << "', math '" << cell(line, math_column) << "', talking '"
        << cell(line, talking_column) << "'";

    // It reports again: current everywhere.
    service.set_periodic(updates, 12);
    EXPECT_TRUE(t::wait_until(
        [&] {
            return v.source_current("SIM0001") && v.big_current(silent_id) && v.math_current() &&
                   !v.logging_marked(silent_id);
        },
        30000));
    EXPECT_TRUE(v.source_current("SIM0001"));
    EXPECT_TRUE(v.big_current(silent_id));
    EXPECT_TRUE(v.math_current()) << math_result.error.toStdString();
    EXPECT_FALSE(v.logging_marked(silent_id));
    // The log has to recover as well as the views: one line must have both cells filled, and "?"
    // is excluded because a short line would otherwise count as filled.
    EXPECT_TRUE(t::wait_until(
        [&] {
            line = last_line();
            const std::string value = cell(line, silent_column);
            const std::string sum = cell(line, math_column);
            return !value.empty() && value != "?" && !sum.empty() && sum != "?";
        },
        30000))
        << "silent '" << cell(line, silent_column) << "', math '" << cell(line, math_column) << "'";
}

}  // namespace
