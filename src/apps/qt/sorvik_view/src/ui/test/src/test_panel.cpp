/*
 * Lets the user describe a simulated device and turns the form into a test_config for whoever runs
 * it. The panel simulates nothing itself: it emits start_requested and stop_requested, and learns
 * through on_fill_complete that the history is ready. The channel rows follow the channel count
 * spin box, and the estimate and the configuration take their interval from the same function, so
 * they agree on the rate. Starting locks the form until Stop, and the enabled state of the Start
 * button doubles as the running flag.
 */
#include "sorvik/view/ui/test_panel.hpp"

#include <algorithm>
#include <cmath>

#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

namespace sorvik::view::ui {

// One cap for the estimate and for the source that fills the history.
const std::int64_t test_panel::max_points_per_channel = core::test_device_poller::max_fill_points_per_channel;

test_panel::test_panel(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignTop);
    layout->setSpacing(12);
    layout->setContentsMargins(16, 16, 16, 16);

    auto* settings_box = new QGroupBox(tr("Simulation Settings"), this);
    auto* form = new QFormLayout(settings_box);

    channel_count_spin = new whole_spin_box(settings_box);
    channel_count_spin->setRange(1, 10);
    channel_count_spin->setSingleStep(1);
    // Has to equal the number of rows made at the end of the constructor: the count signal is not
    // connected yet, so this value adds no rows.
    channel_count_spin->setValue(3);

    frequency_spin = new decimal_spin_box(settings_box);
    frequency_spin->setRange(0.1, 10.0);
    frequency_spin->setSingleStep(1.0);
    frequency_spin->setDecimals(2);
    frequency_spin->setValue(1.0);
    frequency_spin->setSuffix(QStringLiteral(" Hz"));
    frequency_spin->setToolTip(
        tr("Output rate of the simulated sensor - independent of the graph sample interval.\n"
           "Sets both the fill resolution and the live tick rate."));

    history_days_spin = new whole_spin_box(settings_box);
    history_days_spin->setRange(0, 7);
    history_days_spin->setSingleStep(1);
    history_days_spin->setValue(2);
    history_days_spin->setSuffix(QStringLiteral(" d"));
    history_days_spin->setToolTip(tr("How many days of simulated history to pre-fill on start"));

    estimate_label = new QLabel(settings_box);
    // Disabled only to draw it greyed, as a hint; set_running leaves it alone.
    estimate_label->setEnabled(false);

    clear_selection_on_change(channel_count_spin);
    clear_selection_on_change_double(frequency_spin);
    clear_selection_on_change(history_days_spin);
    install_focus_select_all(channel_count_spin);
    install_focus_select_all(frequency_spin);
    install_focus_select_all(history_days_spin);

    form->addRow(tr("Number of channels:"), channel_count_spin);
    form->addRow(tr("Frequency:"), frequency_spin);
    form->addRow(tr("Initial buffer:"), history_days_spin);
    form->addRow(QString(), estimate_label);

    auto* channels_box = new QGroupBox(tr("Channels"), this);
    auto* channels_layout = new QVBoxLayout(channels_box);
    auto* header = new QHBoxLayout;
    const QStringList titles{tr("Name"), tr("Unit"), tr("Min"), tr("\u00B1 Delta")};
    // The same stretches as the four fields in add_channel_row, so that the titles stand over
    // their columns. Each title needs an entry here.
    const int stretches[] = {3, 2, 2, 2};
    for (int i = 0; i < titles.size(); ++i) {
        auto* label = new QLabel(titles.at(i), channels_box);
        label->setEnabled(false);
        header->addWidget(label, stretches[i]);
    }
    channels_layout->addLayout(header);
    auto* line = new QFrame(channels_box);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    channels_layout->addWidget(line);
    // Holds the channel rows and nothing else. remove_last_channel_row relies on that when it
    // takes the last item; the titles and the line therefore sit in channels_layout.
    rows_layout = new QVBoxLayout;
    rows_layout->setSpacing(4);
    channels_layout->addLayout(rows_layout);

    fill_label = new QLabel(tr("Filling simulated history\u2026"), this);
    fill_label->hide();
    fill_progress = new QProgressBar(this);
    // An empty range makes the bar a busy indicator, which suits a fill that reports only its end
    // and no percentage.
    fill_progress->setRange(0, 0);
    fill_progress->setTextVisible(false);
    fill_progress->setFixedHeight(16);
    fill_progress->hide();

    auto* buttons = new QHBoxLayout;
    start_button = new QPushButton(tr("Start Test Device"), this);
    start_button->setFixedHeight(36);
    stop_button = new QPushButton(tr("Stop Test Device"), this);
    stop_button->setFixedHeight(36);
    stop_button->setEnabled(false);
    buttons->addWidget(start_button);
    buttons->addWidget(stop_button);

    layout->addWidget(settings_box);
    layout->addWidget(channels_box);
    layout->addWidget(fill_label);
    layout->addWidget(fill_progress);
    layout->addLayout(buttons);
    layout->addStretch();

    for (int i = 0; i < 3; ++i) {
        add_channel_row(i, default_channel(i));
    }

    // Connected after the values and rows are in place, so no slot runs on a half-built form. The
    // price is that the first estimate has to be asked for explicitly below.
    connect(channel_count_spin, &QSpinBox::valueChanged, this, &test_panel::on_channel_count_changed);
    connect(frequency_spin, &QDoubleSpinBox::valueChanged, this, &test_panel::update_estimate);
    connect(history_days_spin, &QSpinBox::valueChanged, this, &test_panel::update_estimate);
    connect(start_button, &QPushButton::clicked, this, &test_panel::on_start);
    connect(stop_button, &QPushButton::clicked, this, &test_panel::on_stop);

    update_estimate();
}

test_panel::~test_panel() = default;

// Gives each row its own band, 10 apart and 1 wide: index 2 yields "channel3" with 20 to 21. Only
// name, unit, min and max are set, which is what add_channel_row reads; start and noise are worked
// out in build_config.
core::test_channel test_panel::default_channel(int index) {
    core::test_channel channel;
    channel.name = QStringLiteral("channel%1").arg(index + 1);
    channel.unit = QStringLiteral("\u00B0C");
    channel.min = 10.0 * index;
    channel.max = 10.0 * index + 1.0;
    return channel;
}

// Appends one row to the layout and to rows together, so both keep the same order and length. The
// index serves only the placeholder; the row always goes to the end.
void test_panel::add_channel_row(int index, const core::test_channel& values) {
    auto* row_layout = new QHBoxLayout;
    row_layout->setSpacing(6);
    channel_row row;
    row.name_edit = new QLineEdit(values.name, this);
    row.name_edit->setPlaceholderText(QStringLiteral("ch%1").arg(index));
    row.unit_edit = new QLineEdit(values.unit, this);
    row.unit_edit->setPlaceholderText(tr("unit"));
    row.min_spin = new decimal_spin_box(this);
    // Range and decimals come before the value, because setValue clamps and rounds to those in
    // force; a negative minimum would otherwise be lost.
    row.min_spin->setRange(-1000000.0, 1000000.0);
    row.min_spin->setDecimals(2);
    row.min_spin->setValue(values.min);
    row.min_spin->setToolTip(tr("Lower bound of the channel range.\nMean = Min + Delta, High = Min + 2\u00B7Delta."));
    row.delta_spin = new decimal_spin_box(this);
    row.delta_spin->setRange(0.0, 1000000.0);
    row.delta_spin->setDecimals(2);
    // The form holds half the width where test_channel holds the upper bound: 20 to 21 becomes a
    // delta of 0.5. build_config turns it back.
    row.delta_spin->setValue((values.max - values.min) / 2.0);
    row.delta_spin->setToolTip(tr(
        "Half-width of the channel range (\u00B1 around the mean).\nMean = Min + Delta, High = Min + 2\u00B7Delta."));
    for (auto* spin : {row.min_spin, row.delta_spin}) {
        clear_selection_on_change_double(spin);
        install_focus_select_all(spin);
    }
    row_layout->addWidget(row.name_edit, 3);
    row_layout->addWidget(row.unit_edit, 2);
    row_layout->addWidget(row.min_spin, 2);
    row_layout->addWidget(row.delta_spin, 2);
    rows_layout->addLayout(row_layout);
    rows.append(row);
}

// Undoes add_channel_row for the last row. Deleting the row's layout does not delete the widgets
// in it, so the two are disposed of separately.
void test_panel::remove_last_channel_row() {
    if (rows.isEmpty()) {
        return;
    }
    const channel_row row = rows.takeLast();
    for (QWidget* widget : {static_cast<QWidget*>(row.name_edit), static_cast<QWidget*>(row.unit_edit),
                            static_cast<QWidget*>(row.min_spin), static_cast<QWidget*>(row.delta_spin)}) {
        // deleteLater waits for the event loop, so the widget is hidden first and does not linger
        // on screen.
        widget->hide();
        widget->deleteLater();
    }
    // takeAt hands the item over to the caller, who must dispose of it. For a nested layout the
    // item is the layout itself, a QObject, so it goes through deleteLater; a plain item is
    // deleted directly.
    if (QLayoutItem* item = rows_layout->takeAt(rows_layout->count() - 1)) {
        if (QLayout* row_layout = item->layout()) {
            row_layout->deleteLater();
        } else {
            delete item;
        }
    }
}

// Grows or shrinks at the end until the rows match the count, so the remaining rows keep what the
// user typed. A removed row loses its edits: raising the count again brings defaults.
void test_panel::on_channel_count_changed(int count) {
    while (rows.size() < count) {
        const int n = static_cast<int>(rows.size());
        add_channel_row(n, default_channel(n));
    }
    while (rows.size() > count) {
        remove_last_channel_row();
    }
    update_estimate();
}

int test_panel::sample_interval_for(double frequency_hz) {
    // The floor on the rate keeps a zero or negative one from dividing by zero or giving a
    // negative interval. 0 Hz becomes 1000000 ms, which the upper limit then cuts to 60000.
    const double raw = 1000.0 / std::max(frequency_hz, 0.001);
    int interval = static_cast<int>(std::lround(raw));
    if (interval <= 10) {
        interval = 10;
    }
    return std::min(interval, 60000);
}

void test_panel::update_estimate() {
    if (history_days_spin->value() == 0) {
        estimate_label->setText(tr("No history"));
        return;
    }
    // Counts with the rounded interval the source will get, not with the rate: 0.3 Hz counts as
    // one point per 3333 ms.
    const std::int64_t interval = sample_interval_for(frequency_spin->value());
    const std::int64_t per_channel = history_days_spin->value() * std::int64_t{86400000} / interval;
    // The cap applies per channel, before multiplying. 7 days at 10 Hz give 6048000 points, cut to
    // 5000000, so three channels show 15000000. The size below takes 16 bytes per point.
    const std::int64_t total = std::min(per_channel, max_points_per_channel) * channel_count_spin->value();
    QString text = tr("~%1 pts  (~%2 MB)").arg(total).arg(static_cast<double>(total) * 16.0 / 1048576.0, 0, 'f', 1);
    if (per_channel > max_points_per_channel) {
        text += tr("  [capped at 5 M pts]");
    }
    estimate_label->setText(text);
}

core::test_config test_panel::build_config() const {
    core::test_config config;
    config.sample_interval_ms = sample_interval_for(frequency_spin->value());
    config.history_days = history_days_spin->value();
    // Only the rows of the form are sent, whatever a default test_config may hold. Fields the form
    // does not offer, such as emit_interval_ms, keep their defaults.
    config.channels.clear();
    for (const auto& row : rows) {
        core::test_channel channel;
        // A blank field gives an empty name; the placeholder is not part of text().
        channel.name = row.name_edit->text().trimmed();
        channel.unit = row.unit_edit->text().trimmed();
        const double d = std::max(row.delta_spin->value(), 0.0);
        channel.min = row.min_spin->value();
        // The mean lies delta above the minimum and the noise is a third of delta: min 5 and delta
        // 2 give max 9, start 7 and noise 0.67.
        channel.max = channel.min + 2.0 * d;
        channel.start = channel.min + d;
        channel.noise = d / 3.0;
        config.channels.append(channel);
    }
    return config;
}

void test_panel::on_start() {
    set_running(true);
    if (history_days_spin->value() > 0) {
        fill_label->show();
        fill_progress->show();
    }
    // Stop works at once, also while the history is still filling.
    stop_button->setEnabled(true);
    // Emitted last, so that a directly connected receiver already finds the form locked and Stop
    // enabled.
    Q_EMIT start_requested(build_config());
}

void test_panel::on_stop() {
    // The form goes idle before the signal, so it is consistent even if the receiver blocks until
    // the source has ended.
    set_running(false);
    Q_EMIT stop_requested();
}

void test_panel::on_fill_complete() {
    fill_label->hide();
    fill_progress->hide();
    // A late report after Stop leaves the idle form as it is.
    if (!start_button->isEnabled()) {
        stop_button->setEnabled(true);
    }
}

// Locks or frees every input. Stop and the fill display are touched only on the way to idle; for
// running, on_start sets them, since the fill shows only when there is history.
void test_panel::set_running(bool running) {
    const bool enable = !running;
    start_button->setEnabled(enable);
    channel_count_spin->setEnabled(enable);
    frequency_spin->setEnabled(enable);
    history_days_spin->setEnabled(enable);
    for (const auto& row : rows) {
        row.name_edit->setEnabled(enable);
        row.unit_edit->setEnabled(enable);
        row.min_spin->setEnabled(enable);
        row.delta_spin->setEnabled(enable);
    }
    if (!running) {
        stop_button->setEnabled(false);
        fill_label->hide();
        fill_progress->hide();
    }
}

}  // namespace sorvik::view::ui
