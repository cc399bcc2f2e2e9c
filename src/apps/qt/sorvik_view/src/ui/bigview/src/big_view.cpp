#include "sorvik/view/ui/big_view.hpp"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLayout>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QTimer>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/value_text.hpp"

#include "big_view_cell.hpp"
#include "big_view_text_fit.hpp"

namespace sorvik::view::ui {

namespace {

const QString math_serial = QStringLiteral("__math__");
const QString nc_suffix = QStringLiteral("_nc");

// The view's grid, counting how often it sets its items' geometry (for tests and
// diagnostics: each costs a pass over every placed widget).
class counting_grid : public QGridLayout {
public:
    explicit counting_grid(QWidget* parent, int* count) : QGridLayout(parent), count(count) {}
    void setGeometry(const QRect& rect) override {
        ++*count;
        QGridLayout::setGeometry(rect);
    }

private:
    int* count;
};

// Showing a row's widget lays out its whole (enabled) grid at once, so that placing
// and showing n rows would cost n layouts of every row: the grid is switched off
// meanwhile and laid out once afterwards.
class grid_pause {
public:
    explicit grid_pause(QLayout* layout) : layout(layout), was_enabled(layout->isEnabled()) {
        layout->setEnabled(false);
    }
    ~grid_pause() { layout->setEnabled(was_enabled); }
    grid_pause(const grid_pause&) = delete;
    grid_pause& operator=(const grid_pause&) = delete;
    // Whether the grid was on before: the outermost pause lays it out.
    bool outermost() const { return was_enabled; }

private:
    QLayout* layout;
    bool was_enabled;
};

}  // namespace

// ---------------------------------------------------------------------------
// grid_cell_label

grid_cell_label::grid_cell_label(QWidget* parent) : QLabel(parent) {}

QSize grid_cell_label::sizeHint() const {
    // With its height fixed by the view, the label's own hint (a layout of its text
    // document, since the text is selectable) cannot change its size: skip it.
    if (minimumHeight() > 0 && minimumHeight() == maximumHeight()) return {0, minimumHeight()};
    QSize hint = QLabel::sizeHint();
    hint.setWidth(0);
    return hint;
}

QSize grid_cell_label::minimumSizeHint() const {
    if (minimumHeight() > 0 && minimumHeight() == maximumHeight()) return {0, minimumHeight()};
    QSize hint = QLabel::minimumSizeHint();
    hint.setWidth(0);
    return hint;
}

void grid_cell_label::set_side(Qt::Alignment wanted) {
    side = wanted;
    // Absolute: QLabel would otherwise mirror it for a right-to-left text.
    const Qt::Alignment horizontal = QStyle::visualAlignment(layoutDirection(), side) & Qt::AlignHorizontal_Mask;
    setAlignment(horizontal | Qt::AlignAbsolute | (alignment() & Qt::AlignVertical_Mask));
}

void grid_cell_label::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LayoutDirectionChange) set_side(side);
    QLabel::changeEvent(event);
}

QRect grid_cell_label::text_rect() const {
    const QRect room = contentsRect();
    const int text_width = std::min(fontMetrics().horizontalAdvance(text()), room.width());
    const bool right = QStyle::visualAlignment(layoutDirection(), alignment()) & Qt::AlignRight;
    return {right ? room.right() - text_width + 1 : room.left(), room.top(), text_width, room.height()};
}

QLine grid_cell_label::leader_line() const {
    const QFontMetrics metrics(font());
    const QRect text = text_rect();
    const int h = height();
    const int gap = h / 10 >= 3 ? h / 10 : 2;
    // In the room beside the text, a gap away from it.
    const bool right = QStyle::visualAlignment(layoutDirection(), alignment()) & Qt::AlignRight;
    const int x1 = right ? 0 : text.right() + 1 + gap;
    const int x2 = right ? text.left() - 1 - gap : width() - 1;
    if (x2 <= x1) return {};
    const int y = metrics.ascent() + metrics.underlinePos() + (h - metrics.height()) / 2;
    return {x1, y, x2, y};
}

void grid_cell_label::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!leader) return;
    const QLine line = leader_line();
    if (line.isNull()) return;
    const int h = height();

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(foregroundRole()));
    pen.setStyle(Qt::DotLine);
    pen.setCapStyle(Qt::RoundCap);
    pen.setWidth(h / 20 >= 2 ? h / 20 : 1);
    painter.setPen(pen);
    painter.drawLine(line);
}

// ---------------------------------------------------------------------------
// big_view

big_view::big_view(core::app_config* config, QWidget* parent) : QWidget(parent), config(config) {
    QFont own_font(mono_font_family);
    own_font.setWeight(QFont::Bold);
    setFont(own_font);
    // A row reads as a display does, name then value, in every language: a
    // right-to-left window would mirror the columns and put a value's fraction
    // before its integer part. A right-to-left name still starts its row and
    // keeps its own reading order.
    setLayoutDirection(Qt::LeftToRight);

    grid = new counting_grid(this, &grid_layouts);
    grid->setAlignment(Qt::AlignTop);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(4);
    grid->setContentsMargins(8, 8, 8, 8);
    // The rows are sized to fit the tab; they must never make the tab (and the
    // window) grow, which a minimum size taken from the grid would do.
    grid->setSizeConstraint(QLayout::SetNoConstraint);

    // New rows wait in a hidden holder until they are placed: making and hiding a
    // widget of the view itself would lay out the whole grid once per device.
    stash = new QWidget(this);
    stash->hide();

    // Changes that come in bursts (a select-all, a resize) are laid out once, on
    // the next event-loop turn.
    layout_timer = new QTimer(this);
    layout_timer->setSingleShot(true);
    layout_timer->setInterval(0);
    connect(layout_timer, &QTimer::timeout, this, [this] {
        if (toggles_pending) {
            toggles_pending = false;
            sync_visibility();
        }
        if (layout_pending) relayout();
    });

    connect(config, &core::app_config::alias_changed, this, &big_view::on_alias_changed);
    connect(config, &core::app_config::bigview_show_aliases_changed, this, &big_view::on_bigview_show_aliases_changed);
    connect(config, &core::app_config::bigview_show_units_changed, this, &big_view::on_bigview_show_units_changed);
    connect(config, &core::app_config::ostrel_hidden_changed, this, &big_view::on_ostrel_hidden_changed);
    connect(config, &core::app_config::display_digits_changed, this, [this](int n) {
        for (cell* c : std::as_const(cells)) c->digits = n;
        layout_soon();
    });

    // The interval comes bounded from the preferences.
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(config->source_ui_refresh_interval());
    connect(refresh_timer, &QTimer::timeout, this, &big_view::on_refresh_tick);
    refresh_timer->start();
    connect(config, &core::app_config::source_ui_refresh_interval_changed, this,
            [this](std::chrono::milliseconds interval) { refresh_timer->setInterval(interval); });
}

big_view::~big_view() {
    for (cell* c : std::as_const(cells)) {
        c->release_widgets();
        delete c;
    }
    cells.clear();
}

int big_view::refresh_interval_ms() const { return refresh_timer->interval(); }

void big_view::connect_poller(const core::poller_handle& handle) {
    handle.connect_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    handle.connect_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    handle.connect_channels_updated(
        this,
        [this](const QString&, const QList<core::channel_snapshot>& snapshots) { on_channels_updated(snapshots); },
        Qt::AutoConnection);
}

big_view::cell* big_view::make_cell(const QString& id, const QString& tooltip) {
    auto* c = new cell;
    c->layout = grid;
    c->tooltip = tooltip;
    c->show_unit = config->bigview_show_units();
    c->digits = config->display_digits();
    c->channel_id = id;
    return c;
}

void big_view::ensure_widgets(cell* c) { c->make_widgets(stash); }

void big_view::on_device_added(core::device_info info) {
    for (const core::channel_info& channel : std::as_const(info.channels)) {
        descriptions.insert(channel.id, channel.description);
        gateways.insert(channel.id, info.gateway_serial);
        cell* c = cells.value(channel.id);
        if (c == nullptr) {
            c = make_cell(channel.id, channel.id + QStringLiteral(" - ") + channel.label);
            cells.insert(channel.id, c);
        }
        c->serial = info.serial;
        c->channel_id = channel.id;
        c->is_math = false;
        reading_targets.insert(channel.id, reading_target{c, false});
        reading_targets.insert(channel.id + nc_suffix, reading_target{c, true});
    }
    // Devices arrive by the hundred: their rows are taken in on the next refresh tick.
    visibility_stale = true;
    layout_later();
}

void big_view::on_device_removed(QString serial) {
    for (cell* c : std::as_const(cells)) {
        if (c->serial != serial) continue;
        c->valid = false;
        c->error.clear();
        c->latest.valid = false;
        c->latest.stale = c->latest.unconverted = false;
        c->latest.error.clear();
    }
    layout_later();
}

void big_view::on_math_channel_defs_changed(QList<core::math_channel_def> defs) {
    QSet<QString> ids;
    for (const core::math_channel_def& d : std::as_const(defs)) ids.insert(d.id);
    for (const QString& old_id : std::as_const(math_ids)) {
        if (ids.contains(old_id)) continue;
        if (cell* c = cells.take(old_id)) {
            c->release_widgets();
            delete c;
        }
    }
    math_ids = ids;

    for (const core::math_channel_def& d : std::as_const(defs)) {
        descriptions.insert(d.id, d.name);
        const bool wanted = config->bigview_checked(d.id);
        const QString tooltip = d.id + QStringLiteral(" - ") + d.name;
        cell* c = cells.value(d.id);
        if (c == nullptr) {
            c = make_cell(d.id, tooltip);
            c->serial = math_serial;
            c->is_math = true;
            cells.insert(d.id, c);
        } else {
            c->tooltip = tooltip;
            for (grid_cell_label* w : c->all_widgets()) w->setToolTip(plain_tooltip(tooltip));
        }
        c->visible = wanted;
        if (wanted) ensure_widgets(c);
    }
    rebuild_labels();
    rows_changed();
    layout_soon();
}

void big_view::on_math_channels_updated(QList<core::channel_snapshot> snap) {
    for (const core::channel_snapshot& s : std::as_const(snap)) {
        cell* c = cells.value(s.channel_id);
        if (c == nullptr) continue;
        c->latest = s;
        // A math value shows no error text of its own.
        c->latest.error.clear();
    }
}

void big_view::on_channels_updated(const QList<core::channel_snapshot>& snapshots) {
    // One look-up per reading: thousands of them come with every tick of a large hub.
    for (const core::channel_snapshot& r : snapshots) {
        const auto target = reading_targets.constFind(r.channel_id);
        if (target == reading_targets.cend()) continue;
        // Each row follows one twin: calibrated while calibration applies, else the
        // raw one, as the preferences hold the choice (stored or clicked).
        cell* c = target->row;
        if (target->uncalibrated != config->apply_calibration(c->channel_id)) c->latest = r;
    }
}

void big_view::on_refresh_tick() {
    sync_visibility();
    for (cell* c : std::as_const(cells)) {
        // A stale reading keeps its value in view, marked.
        c->stale = c->latest.stale;
        // Out of range in its unit: the message under that unit, and no number.
        c->out_of_range = c->latest.unconverted;
        c->valid = (c->latest.valid || c->stale) && !c->out_of_range;
        c->reading_time = c->latest.timestamp;
        c->error = c->latest.error;
        c->value = c->latest.value;
        c->unit = c->latest.unit;
    }
    relayout();
}

void big_view::on_bigview_channel_toggled(QString, bool) { refresh_visibility(); }

void big_view::on_ostrel_hidden_changed(QString, bool) { refresh_visibility(); }

void big_view::on_alias_changed(QString, QString) {
    rebuild_labels();
    layout_soon();
}

void big_view::on_bigview_show_aliases_changed(bool show) {
    for (cell* c : std::as_const(cells)) c->show_label = show;
    layout_soon();
}

void big_view::on_bigview_show_units_changed(bool show) {
    for (cell* c : std::as_const(cells)) c->show_unit = show;
    layout_soon();
}

void big_view::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout_soon();
}

void big_view::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again by the placement of new rows, which lays out itself.
    if (rows_showing) return;
    // Rows shown from here come up with the view's own show: no need to hide it.
    rows_showing = true;
    sync_visibility();
    relayout();
    rows_showing = false;
}

QSize big_view::minimumSizeHint() const {
    // The rows as last taken in: devices that arrived since change the height with
    // the next refresh tick, not with every layout pass of the window in between.
    const int n = visible_count();
    if (n == 0) return {0, 0};
    const QMargins margins = grid->contentsMargins();
    const int row_height = big_view_row_height(big_view_value_font(min_legible_pixel_size));
    return {0, margins.top() + margins.bottom() + n * row_height + (n - 1) * grid->verticalSpacing()};
}

QSize big_view::sizeHint() const { return minimumSizeHint().expandedTo(QSize(640, 480)); }

void big_view::layout_later() { layout_pending = true; }

void big_view::layout_soon() {
    layout_pending = true;
    if (isVisible() && !layout_timer->isActive()) layout_timer->start();
}

void big_view::flush_layout() const {
    if (layout_pending && isVisible()) const_cast<big_view*>(this)->relayout();
}

void big_view::rows_changed() {
    rows_stale = true;
    // Shown, the new height is announced with the next layout, once for a whole burst.
    if (isVisible()) {
        geometry_stale = true;
    } else {
        updateGeometry();
    }
}

bool big_view::update_visibility() {
    visibility_stale = false;
    ++visibility_passes;
    bool changed = false;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        const QString& id = it.key();
        const bool visible = config->bigview_checked(id) && config->ostrel_visible(gateways.value(id));
        changed = changed || visible != it.value()->visible;
        it.value()->visible = visible;
        if (visible) ensure_widgets(it.value());
    }
    rebuild_labels();
    return changed;
}

void big_view::sync_visibility() const {
    if (!visibility_stale) return;
    auto* self = const_cast<big_view*>(this);
    if (self->update_visibility()) self->rows_changed();
}

// Toggles come in bursts (a Select All, a hidden Ostrel's channels): the rows'
// states and labels are taken once for the burst, on the next event-loop turn,
// shown or not, where each toggle went over every row.
void big_view::refresh_visibility() {
    visibility_stale = true;
    toggles_pending = true;
    layout_pending = true;
    if (!layout_timer->isActive()) layout_timer->start();
}

void big_view::rebuild_labels() {
    int width = 0;
    QStringList id_labelled;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        if (!it.value()->visible) continue;
        if (config->has_custom_alias(it.key(), descriptions.value(it.key()))) continue;
        width = std::max(width, static_cast<int>(it.key().size()));
        id_labelled.append(it.key());
    }
    label_id_width = std::min(width, static_cast<int>(max_id_chars));
    label_full_id_width = width;
    const QHash<QString, int> places = distinct_places(id_labelled, label_id_width);
    label_description_width = 0;
    const bool show = config->bigview_show_aliases();
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        cell* c = it.value();
        const QString& id = it.key();
        const QString description = descriptions.value(id);
        c->custom_label = config->has_custom_alias(id, description);
        c->label_id = id;
        c->label_id_place = places.value(id, -1);
        c->label_description = description;
        if (c->visible && !c->custom_label) {
            label_description_width = std::max(label_description_width, static_cast<int>(description.size()));
        }
        c->label = c->custom_label ? config->alias(id) : id + big_view_label_separator + description;
        c->padded_label = c->custom_label
                              ? c->label
                              : core::app_config::padded_label(id, description, width, big_view_label_separator);
        c->shown_label = c->label_within(max_label_chars, label_id_width);
        c->display_label = c->shown_label;
        c->display_chars = -1;
        c->show_label = show;
    }
}

void big_view::rebuild_rows() {
    const grid_pause pause(grid);
    QList<cell*> sorted;
    for (cell* c : std::as_const(cells)) {
        if (!c->visible) continue;
        ensure_widgets(c);
        sorted.append(c);
    }
    // Device rows grouped by serial, then math rows in the text order of their ids.
    std::stable_sort(sorted.begin(), sorted.end(), [](const cell* a, const cell* b) {
        if (a->is_math != b->is_math) return !a->is_math;
        if (a->serial != b->serial) return a->serial < b->serial;
        return a->channel_id < b->channel_id;
    });

    // Empty the grid from its end, where taking an item costs no search; rows that
    // stay are placed again without being hidden and shown.
    for (int i = grid->count() - 1; i >= 0; --i) delete grid->takeAt(i);
    for (cell* c : std::as_const(cells)) {
        if (!c->visible) c->hide_widgets();
        c->placed = false;
    }

    // Each widget shown while the view is on screen makes Qt look for the widget
    // under the mouse pointer among all of the view's widgets: for hundreds of new
    // rows, quadratic time. The view is hidden while they are shown (within this
    // call, so nothing is drawn meanwhile) and brings them up in its own one show.
    // Not while it holds the focus, which hiding would take away.
    QWidget* focus = QApplication::focusWidget();
    const bool hide_meanwhile =
        !rows_showing && isVisible() && !isWindow() && focus != this && !isAncestorOf(focus) &&
        std::any_of(sorted.cbegin(), sorted.cend(), [](const cell* c) {
            return c->label_widget->isHidden() || (c->valid ? c->integer_widget : c->message_widget)->isHidden();
        });
    if (hide_meanwhile) {
        rows_showing = true;
        hide();
    }

    int row = 0;
    for (cell* c : std::as_const(sorted)) {
        c->row = row;
        grid->addWidget(c->label_widget, row, 0);
        c->place_value_widgets();
        grid->addWidget(c->gap_widget, row, 3);
        grid->addWidget(c->unit_widget, row, 4);
        c->label_widget->show();
        c->gap_widget->show();
        c->unit_widget->show();
        c->placed = true;
        ++row;
    }
    rows_stale = false;
    ++row_placements;
    if (hide_meanwhile) {
        show();
        rows_showing = false;
    }
    if (pause.outermost() && isVisible()) {
        grid->setEnabled(true);
        grid->activate();
    }
}

void big_view::place_rows() const {
    // Placing the rows is built on first need, so the const readers may do it.
    if (rows_stale) const_cast<big_view*>(this)->rebuild_rows();
}

int big_view::visible_count() const {
    int n = 0;
    for (const cell* c : cells) n += c->visible ? 1 : 0;
    return n;
}

big_view_measured_texts big_view::gather_texts() const {
    big_view_measured_texts texts;
    for (const cell* c : cells) {
        if (!c->visible) continue;
        if (c->label_shown()) {
            texts.labels.append(c->shown_label);
        }
        if (c->valid) {
            const QString t = big_view_value_text(c->value, c->digits);
            const int point = t.indexOf(QLatin1Char('.'));
            texts.integer_chars = std::max(texts.integer_chars, point < 0 ? static_cast<int>(t.size()) : point);
            texts.fraction_chars = std::max(texts.fraction_chars, point < 0 ? 0 : static_cast<int>(t.size()) - point);
            if (c->show_unit && !c->unit.isEmpty()) texts.units.insert(c->unit);
        } else {
            texts.messages.insert(c->message_text());
            if (c->out_of_range && c->show_unit && !c->unit.isEmpty()) texts.units.insert(c->unit);
        }
    }
    return texts;
}

void big_view::apply_column_widths(const column_widths& widths) {
    const QMargins margins = grid->contentsMargins();
    const int total = widths[0] + widths[1] + widths[2] + widths[3] + widths[4];
    const int spare = std::max(0, width() - margins.left() - margins.right() - total);
    bool any_label = false;
    for (const cell* c : cells) {
        if (c->visible && c->label_shown()) any_label = true;
    }
    grid->setColumnMinimumWidth(0, widths[0] + (any_label ? spare : 0));
    grid->setColumnMinimumWidth(1, widths[1]);
    grid->setColumnMinimumWidth(2, widths[2]);
    grid->setColumnMinimumWidth(3, widths[3]);
    grid->setColumnMinimumWidth(4, widths[4] + (any_label ? 0 : spare));
}

void big_view::relayout() {
    // A hidden tab does no layout work; showEvent lays it out from the latest state.
    if (!isVisible()) return;
    bool laid_out = false;
    {
        const grid_pause pause(grid);
        laid_out = fit_rows();
    }
    if (laid_out) grid->activate();
}

bool big_view::fit_rows() {
    // Rows that switch between a value and a message are swapped in place one by
    // one; when many do at once (the first readings after a burst of arrivals),
    // each swap would search the grid and look for the widget under the pointer
    // among all of the view's widgets. They are placed again in one pass instead.
    constexpr int many_swaps = 8;
    int swaps = 0;
    for (const cell* c : std::as_const(cells)) {
        if (c->visible && c->placed && c->showing_message == c->valid && ++swaps > many_swaps) {
            rows_stale = true;
            break;
        }
    }
    place_rows();
    if (geometry_stale) {
        geometry_stale = false;
        updateGeometry();
        // A scroll area around the view resizes it to the new height now, so that
        // the rows are fitted once, to the size they will have.
        if (parentWidget() != nullptr) QCoreApplication::sendPostedEvents(parentWidget(), QEvent::LayoutRequest);
    }
    // This layout covers whatever asked for one until now, that resize included.
    layout_pending = false;
    layout_timer->stop();
    const int n = visible_count();
    const QMargins margins = grid->contentsMargins();
    const int available = width() - margins.left() - margins.right();
    if (n == 0 || available <= 0) return false;
    ++relayouts;

    const big_view_measured_texts texts = gather_texts();
    const int width_limit = big_view_fit_width(big_view_value_font(300), available, texts);
    const int row_height = (height() - margins.top() - margins.bottom() - (n - 1) * grid->verticalSpacing()) / n;
    const int height_limit = big_view_fit_height(row_height);

    const int size = std::min(width_limit, height_limit);
    current_pixel_size = std::max(1, size);
    const QFont font = big_view_value_font(size);
    const int fixed_height = big_view_row_height(font);
    for (cell* c : std::as_const(cells)) {
        if (c->visible) c->apply_font(font, fixed_height);
    }
    const column_widths widths = big_view_measure_columns(font, texts);
    apply_column_widths(widths);
    elide_labels(font,
                 widths[0] + std::max(0, available - (widths[0] + widths[1] + widths[2] + widths[3] + widths[4])));
    for (cell* c : std::as_const(cells)) {
        if (c->visible) c->update_tooltips();
    }
    return true;
}

void big_view::elide_labels(const QFont& font, int width) {
    const QFontMetrics metrics(font);
    const int room = width - metrics.horizontalAdvance(QLatin1Char(' '));
    // The labels were measured cut to max_label_chars; the column may hold more of
    // them. Ids take the room their descriptions leave, the same width for every
    // row so that the separators line up.
    const int advance = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
    const int chars = std::max(0, room / advance);
    const int separator = static_cast<int>(big_view_label_separator.size());
    const int id_width = std::clamp(chars - separator - label_description_width, label_id_width,
                                    std::max(label_id_width, label_full_id_width));
    for (cell* c : std::as_const(cells)) {
        if (!c->visible || !c->label_shown()) continue;
        if (c->display_chars == chars && c->display_id_width == id_width &&
            metrics.horizontalAdvance(c->display_label) <= room) {
            continue;
        }
        // An id keeps its channel number.
        const int most = std::min(chars, static_cast<int>(std::max(c->label.size(), c->padded_label.size())));
        const QString cut =
            big_view_fit_label(metrics, room, most, [c, id_width](int n) { return c->label_within(n, id_width); });
        c->display_label = cut;
        c->display_chars = chars;
        c->display_id_width = id_width;
        c->label_widget->setText(cut);
    }
}

QList<big_view::shown_row> big_view::shown_rows() const {
    sync_visibility();
    flush_layout();
    place_rows();
    QList<const cell*> placed;
    for (const cell* c : cells) {
        if (c->placed) placed.append(c);
    }
    std::sort(placed.begin(), placed.end(), [](const cell* a, const cell* b) { return a->row < b->row; });
    QList<shown_row> out;
    for (const cell* c : std::as_const(placed)) {
        shown_row r;
        r.channel_id = c->channel_id;
        r.label = c->label_widget->text();
        r.label_tooltip = c->label_widget->toolTip();
        r.showing_message = c->showing_message;
        r.stale = c->stale;
        r.tooltip = c->integer_widget->toolTip();
        if (c->showing_message) {
            r.message = c->message_widget->text();
        } else {
            r.integer = c->integer_widget->text();
            r.fraction = c->fraction_widget->text();
        }
        r.unit = c->unit_widget->text();
        r.label_rect = c->label_widget->geometry();
        r.integer_rect = c->integer_widget->geometry();
        r.fraction_rect = c->fraction_widget->geometry();
        r.message_rect = c->message_widget->geometry();
        r.unit_rect = c->unit_widget->geometry();
        out.append(r);
    }
    return out;
}

}  // namespace sorvik::view::ui
