#include "sorvik/view/ui/source_panel.hpp"

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_columns.hpp"

namespace sorvik::view::ui {

namespace {

constexpr int shrink_delay_ms = 1500;

// Share of one event-loop turn that arriving devices may take: a card costs a few
// milliseconds, so hundreds at once would hold clicks and painting for seconds,
// and the values and answers that other threads send wait for the turn's end.
constexpr std::chrono::milliseconds intake_budget{5};

// The card list's layout, counting its passes (each sets the geometry of every card).
class counting_list_layout : public QVBoxLayout {
public:
    counting_list_layout(QWidget* parent, qint64* passes) : QVBoxLayout(parent), passes(passes) {}
    void setGeometry(const QRect& rect) override {
        ++*passes;
        QVBoxLayout::setGeometry(rect);
    }

private:
    qint64* passes;
};

bool orders_after(const source_card* card, const core::device_info& info) {
    if (card->device_serial() != info.serial) return card->device_serial() > info.serial;
    return card->device_product() > info.product;
}

}  // namespace

source_panel::source_panel(core::app_config* config, milliseconds calibration_confirm_timeout,
                           milliseconds expression_validate_debounce, const core::theme& theme, QWidget* parent)
    : QWidget(parent), config(config), calibration_confirm_timeout(calibration_confirm_timeout), theme(&theme) {
    intake = new sliced_queue(intake_budget, this);
    // The math card's channel list waits for the end of a burst of arrivals.
    connect(intake, &sliced_queue::ran, this, [this] {
        if (channel_list_stale && intake->empty()) push_channel_list();
    });
    // Cut ids are the tab's own: a panel made anew starts without them.
    id_cell_cuts() = id_cuts{};
    tick_columns_narrow() = false;
    container = new QWidget;
    container->setObjectName(QStringLiteral("source_container"));
    container_layout = new counting_list_layout(container, &list_passes);
    container_layout->setAlignment(Qt::AlignTop);
    container_layout->setSpacing(14);
    container_layout->setContentsMargins(8, 14, 8, 8);

    scroll_area = new QScrollArea(this);
    scroll_area->setWidget(container);
    scroll_area->setWidgetResizable(true);
    scroll_area->setFrameShape(QFrame::NoFrame);
    scroll_area->setAccessibleName(tr("Source devices"));
    scroll_area->viewport()->setObjectName(QStringLiteral("source_viewport"));
    apply_background();
    scroll_area->viewport()->installEventFilter(this);

    auto* refresh_row = new QHBoxLayout;
    refresh_row->setContentsMargins(8, 4, 8, 4);
    refresh_row->addWidget(new QLabel(tr("UI refresh interval:"), this));
    refresh_spin = new whole_spin_box(this);
    refresh_spin->setAccessibleName(tr("UI refresh interval"));
    refresh_spin->setObjectName(QStringLiteral("refresh_interval"));
    refresh_spin->setRange(static_cast<int>(core::app_config::min_source_ui_refresh_interval.count()),
                           static_cast<int>(core::app_config::max_source_ui_refresh_interval.count()));
    refresh_spin->setSingleStep(100);
    refresh_spin->setValue(static_cast<int>(config->source_ui_refresh_interval().count()));
    refresh_spin->setSuffix(QStringLiteral(" ms"));
    refresh_spin->setToolTip(tr("How often the Sources tab redraws - does not affect the sampling rate"));
    clear_selection_on_change(refresh_spin);
    install_focus_select_all(refresh_spin);
    refresh_row->addWidget(refresh_spin);
    warning_label = new QLabel(this);
    warning_label->setPixmap(QIcon(QStringLiteral(":/assets/svg/icon_orange_warning.svg")).pixmap(16, 16));
    warning_label->setToolTip(tr("UI refresh interval is faster than the sampling interval"));
    refresh_row->addWidget(warning_label);
    refresh_row->addStretch();
    update_warning();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(refresh_row);
    layout->addWidget(scroll_area);

    math_card = new ui::math_card(config, static_cast<int>(expression_validate_debounce.count()), &theme, container);
    container_layout->addWidget(math_card);
    connect(math_card, &ui::math_card::bigview_channel_toggled, this, &source_panel::bigview_channel_toggled);
    connect(math_card, &ui::math_card::graph_channel_toggled, this, &source_panel::graph_channel_toggled);
    connect(math_card, &ui::math_card::math_channel_defs_changed, this, &source_panel::math_channel_defs_changed);

    connect(config, &core::app_config::ostrel_hidden_changed, this, [this] { apply_gateway_visibility(); });

    shrink_timer = new QTimer(this);
    shrink_timer->setSingleShot(true);
    shrink_timer->setInterval(shrink_delay_ms);
    connect(shrink_timer, &QTimer::timeout, this, [this] { on_shrink_tick(); });
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(std::clamp(config->source_ui_refresh_interval(),
                                          core::app_config::min_source_ui_refresh_interval,
                                          core::app_config::max_source_ui_refresh_interval));
    // A hidden tab skips the drawing (text shaping and measuring of every value);
    // minimum and maximum take in each reading as it comes, and showEvent draws them.
    connect(refresh_timer, &QTimer::timeout, this, [this] {
        if (isVisible()) on_refresh_tick();
    });
    refresh_timer->start();

    connect(refresh_spin, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) { on_spin_changed(v); });
    connect(config, &core::app_config::server_info_changed, this, [this] { update_warning(); });
    connect(config, &core::app_config::source_ui_refresh_interval_changed, this,
            [this](milliseconds v) { on_refresh_interval_changed(v); });
    connect(config, &core::app_config::config_reset, this, &source_panel::on_config_reset);

    fixed_width =
        source_card::minimum_width(config, calibration_confirm_timeout, this->theme) - min_flexible_column_width;
    recompute_flexible_width();
}

int source_panel::card_minimum_width() const {
    return fixed_width - alias_give + least_flexible_column_width - tick_columns_give();
}

QList<source_card*> source_panel::ordered_cards() const {
    QList<source_card*> out;
    for (int i = 0; i < container_layout->count(); ++i) {
        if (auto* card = qobject_cast<source_card*>(container_layout->itemAt(i)->widget())) out << card;
    }
    return out;
}

void source_panel::apply_background() {
    const QPalette palette = config->dark_mode() ? theme->dark_palette() : theme->light_palette();
    const QString colour = theme->scroll_area_bg(palette).name();
    scroll_area->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: %1; }").arg(colour));
    for (QWidget* w : {scroll_area->viewport(), container}) {
        w->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(w->objectName(), colour));
    }
}

void source_panel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    on_refresh_tick();
}

void source_panel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) apply_background();
}

bool source_panel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == scroll_area->viewport() && event->type() == QEvent::Resize) recompute_flexible_width();
    return QWidget::eventFilter(watched, event);
}

void source_panel::update_warning() {
    const qint64 p = config->server_client_polling_interval().count();
    warning_label->setVisible(p > 0 && refresh_spin->value() < p);
}

void source_panel::on_spin_changed(int v) {
    refresh_timer->setInterval(v);
    config->set_source_ui_refresh_interval(milliseconds(v));
    update_warning();
}

void source_panel::on_refresh_interval_changed(milliseconds v) {
    const milliseconds clamped = std::clamp(v, core::app_config::min_source_ui_refresh_interval,
                                            core::app_config::max_source_ui_refresh_interval);
    {
        const QSignalBlocker blocker(refresh_spin);
        refresh_spin->setValue(static_cast<int>(clamped.count()));
    }
    refresh_timer->setInterval(clamped);
    update_warning();
}

void source_panel::recompute_flexible_width() {
    // The cards' room is the viewport less the list's own margins: without
    // them the cards came out that much wider than the view and scrolled.
    const QMargins margins = container_layout->contentsMargins();
    const int room = scroll_area->viewport()->width() - margins.left() - margins.right();
    const int spare = room - fixed_width;
    // The tick columns narrow only where the alias and description at their
    // floors do not fit; what they give goes to those two again.
    const bool narrow = spare + alias_give < least_flexible_column_width;
    if (narrow != tick_columns_narrow()) {
        tick_columns_narrow() = narrow;
        math_card->fit_tick_columns();
        for (source_card* card : std::as_const(cards)) card->fit_tick_columns();
    }
    const int w = flexible_width_for_spare(narrow ? spare + tick_columns_give() : spare);
    if (w == flexible_column_width()) return;
    flexible_column_width() = w;
    math_card->set_flexible_column_width(w);
    for (source_card* card : std::as_const(cards)) card->set_flexible_column_width(w);
}

void source_panel::measure(int& v, int& m) const {
    const QFontMetrics metrics(value_font());
    v = math_card->value_text_width(metrics);
    m = math_card->minmax_text_width(metrics);
    for (const source_card* card : cards) {
        v = std::max(v, card->value_text_width(metrics));
        m = std::max(m, card->minmax_text_width(metrics));
    }
    // A column as wide as its widest text would let it touch its neighbour's.
    v += value_column_padding;
    m += minmax_column_padding;
}

void source_panel::apply_value_widths() {
    math_card->set_value_column_widths(value_column_width(), minmax_column_width());
    for (source_card* card : std::as_const(cards)) {
        card->set_value_column_widths(value_column_width(), minmax_column_width());
    }
    fixed_width = source_card::minimum_width(config, calibration_confirm_timeout, theme) - min_flexible_column_width;
    recompute_flexible_width();
}

void source_panel::on_refresh_tick() {
    for (source_card* card : std::as_const(cards)) card->refresh_values();
    math_card->refresh_values();
    int v = 0;
    int m = 0;
    measure(v, m);
    bool grew = false;
    if (v > value_column_width()) {
        value_column_width() = v;
        grew = true;
    }
    if (m > minmax_column_width()) {
        minmax_column_width() = m;
        grew = true;
    }
    if (grew) apply_value_widths();
    if (v < value_column_width() || m < minmax_column_width()) {
        if (!shrink_timer->isActive()) shrink_timer->start();
    } else {
        shrink_timer->stop();
    }
}

void source_panel::on_shrink_tick() {
    int v = 0;
    int m = 0;
    measure(v, m);
    const int new_v = std::max(v, min_value_column_width());
    const int new_m = std::max(m, min_minmax_column_width());
    if (new_v == value_column_width() && new_m == minmax_column_width()) return;
    value_column_width() = new_v;
    minmax_column_width() = new_m;
    apply_value_widths();
}

void source_panel::connect_poller(const core::poller_handle& handle) {
    handles.append(handle);
    // Readings and calibration points are routed by serial to the live card of
    // that device: one connection per poller, whatever the number of cards, so
    // a reading is delivered once, to the card that shows it. A card brought
    // back from the disconnected list is fed by whichever poller names it now.
    // Each reading counts for Min/Max, also those a faster device sent before
    // the newest of a delivery. A busy window has one delivery on its way: ticks
    // that come meanwhile join it, keeping each channel's newest reading and the
    // lowest and highest of the others.
    handle.connect_channels_for_extremes(this, [this](const core::channel_update& update) {
        if (intake->waiting(update.serial)) {
            hold_readings(update);
        } else if (source_card* card = cards.value(update.serial)) {
            deliver_readings(card, update);
        }
    });
    // News of a device whose card waits in the intake goes behind it, in order.
    const QObject* tag = handle.poller;
    handle.connect_calibration_points_updated(this, [this, tag](const QString& serial, const QString& channel_name,
                                                                const QList<QPointF>& points, const QString& unit) {
        intake->run_unless_waiting(tag, serial, [this, serial, channel_name, points, unit] {
            if (source_card* card = cards.value(serial)) card->update_channel_calibration(channel_name, points, unit);
            deliver_held(serial);
        });
    });
    const core::poller_handle h = handle;
    handle.connect_device_added(this, [this, h](const core::device_info& info) {
        intake->run_or_queue(h.poller, info.serial, [this, h, info] {
            on_device_added(info, h);
            deliver_held(info.serial);
        });
    });
    handle.connect_device_removed(this, [this, tag](const QString& serial) {
        if (!intake->waiting(serial)) {
            on_device_removed(serial);
            return;
        }
        intake->queue(tag, serial, [this, serial] {
            on_device_removed(serial);
            deliver_held(serial);
        });
    });
    handle.connect_asc_enabled_updated(
        this, [this, tag](const QString& serial, const QString& channel_name, bool known, bool enabled) {
            intake->run_unless_waiting(tag, serial, [this, serial, channel_name, known, enabled] {
                if (source_card* card = cards.value(serial)) {
                    card->update_channel_asc(channel_name, known ? std::optional<bool>(enabled) : std::nullopt);
                }
                deliver_held(serial);
            });
        });
}

void source_panel::hold_readings(const core::channel_update& update) {
    core::channel_update& held = held_readings[update.serial];
    held.serial = update.serial;
    if (!held.snapshots.isEmpty()) held.earlier.append(held.snapshots);
    held.earlier.append(update.earlier);
    held.snapshots = update.snapshots;
    // A card waits a few event-loop turns: the oldest go past a bound.
    if (held.earlier.size() > max_held_lists) held.earlier.remove(0, held.earlier.size() - max_held_lists);
}

void source_panel::deliver_readings(source_card* card, const core::channel_update& update) {
    for (const QList<core::channel_snapshot>& one : update.earlier) card->on_channels_updated(update.serial, one);
    card->on_channels_updated(update.serial, update.snapshots);
}

void source_panel::deliver_held(const QString& serial) {
    // Every piece that waited for a serial ends here: the last one delivers, so
    // readings held behind a new card's calibration news are not kept until the
    // device's next reading.
    if (intake->waiting(serial)) return;
    auto it = held_readings.find(serial);
    if (it == held_readings.end()) return;
    const core::channel_update held = it.value();
    held_readings.erase(it);
    if (source_card* card = cards.value(serial)) deliver_readings(card, held);
}

void source_panel::wire_card(source_card* card, const core::poller_handle& handle) {
    // Drop what tied the card to the poller that reported it before (a revived card).
    for (const core::poller_handle& h : std::as_const(handles)) {
        if (h.poller != nullptr) QObject::disconnect(h.poller, nullptr, card, nullptr);
    }
    QObject::disconnect(command_links.take(card));
    if (handle.poller != nullptr && handle.send_command) {
        auto send = handle.send_command;
        command_links.insert(card, connect(
                                       card, &source_card::command_requested, handle.poller,
                                       [send](const QString& json) { send(json); }, Qt::QueuedConnection));
    }
    handle.connect_command_failed(card, [card](const QString& msg) { card->on_command_failed(msg); });
    handle.connect_command_succeeded(card, [card](const QString& command) { card->on_command_succeeded(command); });
}

void source_panel::disconnect_poller(QObject* poller) {
    for (int i = 0; i < handles.size(); ++i) {
        if (handles.at(i).poller == poller) {
            handles.removeAt(i);
            break;
        }
    }
    if (poller != nullptr) QObject::disconnect(poller, nullptr, this, nullptr);
    // What that poller reported and the panel has not taken in yet goes with it.
    intake->drop(poller);
    for (auto it = held_readings.begin(); it != held_readings.end();) {
        it = intake->waiting(it.key()) ? std::next(it) : held_readings.erase(it);
    }
}

void source_panel::set_test_poller(QObject* poller) { test_poller = poller; }

void source_panel::set_math_processor(QObject* processor) {
    math_card->set_math_processor(processor);
    push_channel_list();
    emit math_channel_defs_changed(math_card->defs());
}

void source_panel::on_device_added(const core::device_info& info, const core::poller_handle& handle) {
    if (auto* test = qobject_cast<core::test_device_poller*>(test_poller.data());
        test != nullptr && test->get_device().serial == info.serial) {
        for (const core::channel_info& c : info.channels) config->set_graph_checked_default(c.id, true);
    }

    auto revive_or_retire = [&](QMap<QString, source_card*>& from) -> bool {
        source_card* card = from.take(info.serial);
        if (card == nullptr) return false;
        if (card->try_update_device(info)) {
            cards.insert(info.serial, card);
            wire_card(card, handle);
            channel_lists.insert(info.serial, info.channels);
            push_channel_list();
            apply_gateway_visibility(card);
            return true;
        }
        for (const core::poller_handle& h : std::as_const(handles)) {
            if (h.poller != nullptr) QObject::disconnect(h.poller, nullptr, card, nullptr);
        }
        QObject::disconnect(command_links.take(card));
        container_layout->removeWidget(card);
        card->hide();
        card->deleteLater();
        // The widest id may have gone with it: the next fit measures every card again.
        widest_card_id = -1;
        return false;
    };
    if (revive_or_retire(cards)) return;
    if (revive_or_retire(disconnected_cards)) return;

    auto* card = new source_card(config, info, calibration_confirm_timeout, theme, container);
    cards.insert(info.serial, card);
    connect(card, &source_card::bigview_channel_toggled, this, &source_panel::bigview_channel_toggled);
    connect(card, &source_card::graph_channel_toggled, this, &source_panel::graph_channel_toggled);
    wire_card(card, handle);

    place_card(card);
    channel_lists.insert(info.serial, info.channels);
    push_channel_list();
    apply_gateway_visibility(card);
}

void source_panel::place_card(source_card* card) {
    fit_id_column(card);
    const core::device_info& info = card->device();
    int math_index = -1;
    for (int i = 0; i < container_layout->count(); ++i) {
        QWidget* w = container_layout->itemAt(i)->widget();
        if (auto* other = qobject_cast<source_card*>(w);
            other != nullptr && other != card && orders_after(other, info)) {
            container_layout->insertWidget(i, card);
            return;
        }
        if (w == math_card) math_index = i;
    }
    if (math_index >= 0) {
        container_layout->insertWidget(math_index, card);
    } else {
        container_layout->addWidget(card);
    }
}

void source_panel::cut_wide_ids(const source_card* added) {
    // Only ids wider than the widest column are cut; those are few, and only they can
    // read alike once cut. A new one may change how the others like it are cut.
    id_cuts& cuts = id_cell_cuts();
    QStringList wide;
    const auto collect = [&wide](const source_card* card) {
        for (const channel_row& row : card->channel_rows()) {
            if (id_text_width(row.channel_id) > max_id_column_width) wide.append(row.channel_id);
        }
    };
    if (added != nullptr) {
        collect(added);
        if (wide.isEmpty()) return;
        for (const QString& id : std::as_const(wide)) {
            if (!cuts.ids.contains(id)) cuts.ids.append(id);
        }
    } else {
        for (const QMap<QString, source_card*>* map : {&cards, &disconnected_cards}) {
            for (const source_card* card : *map) collect(card);
        }
        wide.removeDuplicates();
        if (wide == cuts.ids) return;
        cuts.ids = wide;
    }
    const QHash<QString, QString> before = cuts.texts;
    cuts.cut_width = max_id_column_width;
    cuts.texts = cut_ids_to_width(cuts.ids, QFontMetrics(QApplication::font("QLabel")), max_id_column_width - 6);
    // Cards whose cut ids changed show them anew, the new card among them.
    QSet<source_card*> changed;
    for (auto it = cuts.texts.cbegin(); it != cuts.texts.cend(); ++it) {
        if (before.value(it.key()) == it.value()) continue;
        const QString serial = it.key().left(it.key().lastIndexOf(QLatin1Char(':')));
        for (const QMap<QString, source_card*>* map : {&cards, &disconnected_cards}) {
            if (source_card* card = map->value(serial); card != nullptr) changed.insert(card);
        }
    }
    for (source_card* card : std::as_const(changed)) card->set_id_column_width(id_column_width());
}

void source_panel::fit_id_column(const source_card* added) {
    cut_wide_ids(added);
    // Measuring every card for each new one made hundreds of arriving devices cost
    // quadratic time: the widest id is kept and only the new card is measured.
    if (added != nullptr && widest_card_id >= 0) {
        widest_card_id = std::max(widest_card_id, added->id_text_width());
    } else {
        widest_card_id = 0;
        for (const QMap<QString, source_card*>* map : {&cards, &disconnected_cards}) {
            for (const source_card* card : *map) {
                ++card_visits;
                widest_card_id = std::max(widest_card_id, card->id_text_width());
            }
        }
    }
    int w = std::max({min_id_column_width, math_card->id_text_width(), widest_card_id});
    w = std::min(w, max_id_column_width);
    if (w == id_column_width()) return;
    id_column_width() = w;
    math_card->set_id_column_width(w);
    for (const QMap<QString, source_card*>* map : {&cards, &disconnected_cards}) {
        for (source_card* card : *map) {
            ++card_visits;
            card->set_id_column_width(w);
        }
    }
    fixed_width = source_card::minimum_width(config, calibration_confirm_timeout, theme) - min_flexible_column_width;
    recompute_flexible_width();
}

void source_panel::on_device_removed(QString serial) {
    if (source_card* card = cards.take(serial)) {
        // The warning icon shown in the card's title makes Qt lay out every
        // ancestor at once, the list of all cards among them: for hundreds of
        // devices dropped together, quadratic time. The card keeps its size, so
        // the list is laid out once, on the next event-loop turn.
        const bool list_laid_out = container_layout->isEnabled();
        container_layout->setEnabled(false);
        card->mark_disconnected();
        container_layout->setEnabled(list_laid_out);
        if (list_laid_out) container_layout->update();
        disconnected_cards.insert(serial, card);
    }
    channel_lists.remove(serial);
    push_channel_list_after_removal();
}

// The devices of a hub whose link is lost go in one turn: the math card takes
// the list at the first and once more on the next turn, not once per device
// (each time every channel for every math row).
void source_panel::push_channel_list_after_removal() {
    if (removal_push_posted) {
        channel_list_stale = true;
        return;
    }
    removal_push_posted = true;
    push_channel_list();
    QMetaObject::invokeMethod(
        this,
        [this] {
            removal_push_posted = false;
            if (channel_list_stale) push_channel_list();
        },
        Qt::QueuedConnection);
}

void source_panel::push_channel_list() {
    if (math_card == nullptr) return;
    // Hundreds of devices arriving together: the list is given once the intake
    // has taken the last of them.
    if (!intake->empty()) {
        channel_list_stale = true;
        return;
    }
    channel_list_stale = false;
    ++channel_list_push_count;
    QList<core::channel_info> all;
    for (const QList<core::channel_info>& list : std::as_const(channel_lists)) all += list;
    math_card->set_available_channels(all);
}

void source_panel::apply_gateway_visibility(source_card* only) {
    if (only != nullptr) {
        ++card_visits;
        only->setVisible(config->ostrel_visible(only->gateway_serial()));
        return;
    }
    for (const QMap<QString, source_card*>* map : {&cards, &disconnected_cards}) {
        for (source_card* card : *map) {
            ++card_visits;
            card->setVisible(config->ostrel_visible(card->gateway_serial()));
        }
    }
}

void source_panel::on_config_reset() {
    for (source_card* card : std::as_const(cards)) card->reload_config();
    for (source_card* card : std::as_const(disconnected_cards)) card->reload_config();
    math_card->reload_config();
}

}  // namespace sorvik::view::ui
