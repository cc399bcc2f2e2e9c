// A choice restored from the preferences counts from the start in every view,
// exactly as a click would: the window built as at start-up from a stored
// preferences file, a source that sends each channel's calibrated and
// uncalibrated readings, and what Sources, Big View, the graph and the CSV log
// make of them.

#include <gtest/gtest.h>

#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>

#include "logging_test_support.hpp"
#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;

namespace {

// One channel of the device: what the preferences file holds for it, what it
// reads before and after its user calibration, and what every view must show.
struct calibration_case {
    const char* id;
    const char* stored;  // applyCalibration/<id> as the file holds it; nullptr: no entry
    double raw;
    double calibrated;
    double shown;
    const char* logged;
    const char* icon_tooltip;
};

const std::vector<calibration_case> cases = {
    {"E1:00", "false", 25.0, 30.0, 25.0, "25.000", "Calibration present but not applied"},
    {"E1:01", nullptr, 125.0, 130.0, 130.0, "130.000", "Calibration active"},  // the control
    {"E1:02", "true", 225.0, 230.0, 230.0, "230.000", "Calibration active"},
};

core::device_info calibrated_device() {
    core::device_info d = t::make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), static_cast<int>(cases.size()));
    for (core::channel_info& c : d.channels) {
        c.has_user_calibration = true;
        c.calibration_points = {{25.0, 30.0}};
    }
    return d;
}

TEST(stored_choices, a_calibration_choice_from_the_preferences_is_obeyed_by_every_view_and_the_log) {
    t::app();
    t::clear_settings();
    t::answered_prompts prompts;
    // The preferences of a user who disabled one channel's calibration, and who
    // logs, graphs and watches in Big View every channel.
    QSettings stored;
    for (const calibration_case& c : cases) {
        const QString id = QString::fromLatin1(c.id);
        if (c.stored != nullptr)
            stored.setValue(QStringLiteral("applyCalibration/") + id, QString::fromLatin1(c.stored));
        for (const char* prefix : {"sourcesChecked/", "bigviewChecked/", "graphChecked/"}) {
            stored.setValue(QString::fromLatin1(prefix) + id, true);
        }
    }
    stored.sync();
    core::app_config prefs;
    prefs.load();
    sorvik::view::config settings;
    core::theme colours;
    core::test_device_poller poller;
    ui::dashboard w(&prefs, &settings, core::poller_handle(&poller), colours);
    w.resize(1400, 900);
    w.show();
    emit poller.device_added(calibrated_device());
    QCoreApplication::processEvents();

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("calibration.csv"));
    ui::logging_panel& logging = *w.logging();
    for (const calibration_case& c : cases) {
        ASSERT_TRUE(logging.source_rows().value(c.id).check_box->isChecked()) << c.id;
    }
    t::set_paced_run(logging, file);
    // Both twins of every channel, as the pollers send them.
    t::paced_feeder feeder([&](const QDateTime& at) {
        QList<core::channel_snapshot> snap;
        for (const calibration_case& c : cases) {
            const QString id = QString::fromLatin1(c.id);
            snap << t::reading(id, c.calibrated, QStringLiteral("°C"), at)
                 << t::reading(id + core::uncalibrated_suffix(), c.raw, QStringLiteral("°C"), at);
        }
        emit poller.channels_batch({{QStringLiteral("E1"), snap}});
    });
    feeder.start();
    logging.start()->click();
    ASSERT_TRUE(t::wait_until([&] { return !logging.starting(); }));
    ASSERT_TRUE(logging.running()) << prompts.criticals.join('\n').toStdString();
    ASSERT_TRUE(t::wait_until([&] {
        logging.on_counter_tick();
        return logging.counter()->text().toInt() >= 8;
    }));

    // What the views show meanwhile.
    const ui::source_card* card = w.sources()->live_cards().value(QStringLiteral("E1"));
    ASSERT_NE(card, nullptr);
    const_cast<ui::source_card*>(card)->refresh_values();
    w.tabs()->setCurrentIndex(2);  // Big View, whose rows are laid out once shown
    w.big()->on_refresh_tick();
    w.graph()->on_sample_tick();
    const auto big_rows = w.big()->shown_rows();
    ASSERT_EQ(big_rows.size(), static_cast<int>(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const calibration_case& c = cases[i];
        const ui::channel_row& row = card->channel_rows().at(static_cast<int>(i));
        EXPECT_EQ(row.value_label->text(), QString::number(c.shown, 'f', 3)) << c.id << ": Sources";
        EXPECT_EQ(row.calibration_icon->toolTip(), c.icon_tooltip) << c.id;
        EXPECT_EQ(big_rows.at(static_cast<int>(i)).integer, QString::number(c.shown, 'f', 0)) << c.id << ": Big View";
        const auto* series = w.graph()->series_of(c.id);
        ASSERT_TRUE(series != nullptr && !series->linear.points.empty()) << c.id;
        EXPECT_DOUBLE_EQ(series->linear.points.back().y(), c.shown) << c.id << ": the graph";
    }

    feeder.stop();
    logging.stop()->click();
    ASSERT_TRUE(t::wait_until([&] { return logging.unfinished_runs() == 0; }));
    const std::vector<QStringList> lines = t::data_lines(file);
    ASSERT_GE(lines.size(), 8u) << t::read_text(file.toStdString());
    for (const QStringList& line : lines) {
        ASSERT_EQ(line.size(), static_cast<int>(cases.size()) + 1) << line.join(',').toStdString();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(line[static_cast<int>(i) + 1], QString::fromLatin1(cases[i].logged))
                << cases[i].id << " in the line at " << line[0].toStdString() << " of " << lines.size();
        }
    }
}

}  // namespace
