#include "sorvik/view/ui/big_view.hpp"

#include <algorithm>
#include <vector>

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

namespace sorvik::view::ui {

namespace {

const QString math_serial = QStringLiteral("__math__");
const QString nc_suffix = QStringLiteral("_nc");
const QString label_separator = QStringLiteral(" -- ");

QFont value_font(int pixel_size) {
    QFont font(mono_font_family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(std::max(1, pixel_size));
    return font;
}

QString format_value(double value, int digits) { return value_text(value, digits); }

// Fewest characters of a description worth showing after the separator.
constexpr int min_description_chars = 4;

// The label of a channel without a custom alias, at most max_chars characters: its
// id, cut to id_width (see cut_id) and padded to it so that the separators line
// up, the separator, then as much of the description as fits. With too little room
// for a readable description, the id alone.
QString id_label(const QString& id, int at, const QString& description, int id_width, int max_chars) {
    const int width = std::min(id_width, max_chars);
    const int room = max_chars - width - static_cast<int>(label_separator.size());
    if (room < std::min(min_description_chars, static_cast<int>(description.size())) || description.isEmpty()) {
        return cut_id(id, max_chars, at);
    }
    return cut_id(id, width, at).leftJustified(width, QLatin1Char(' ')) + label_separator + cut_end(description, room);
}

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
// cell

struct big_view::cell {
    QGridLayout* layout = nullptr;
    grid_cell_label* label_widget = nullptr;
    grid_cell_label* integer_widget = nullptr;
    grid_cell_label* fraction_widget = nullptr;
    grid_cell_label* message_widget = nullptr;
    grid_cell_label* gap_widget = nullptr;
    grid_cell_label* unit_widget = nullptr;
    // The whole label (the alias, or id, separator and description) and, when the
    // row shows no custom alias, its parts, from which a shorter text is cut.
    QString label;
    QString label_id;
    // Where the id differs from others like it, kept when it is cut (see cut_id).
    int label_id_place = -1;
    QString label_description;
    bool custom_label = false;
    // The label as measured: padded, and cut to max_label_chars.
    QString shown_label;
    // The label as shown: as measured, or as much of the whole label as the room
    // of its column takes; and the room (characters, id width) it was cut for.
    QString display_label;
    int display_chars = -1;
    int display_id_width = -1;
    // The whole label padded like the others: shown as is unless it had to be cut.
    QString padded_label;
    QString tooltip;
    bool show_label = false;
    bool show_unit = true;
    int digits = 3;
    bool valid = false;
    // The value shown is the last reading of a channel that stopped reporting.
    bool stale = false;
    bool out_of_range = false;  // in its unit: the message stands under that unit
    QDateTime reading_time;
    // What the widgets show of it, so that an unchanged row costs nothing.
    bool marked = false;
    QDateTime marked_time;
    double value = 0.0;
    QString unit;
    QString error;
    core::channel_snapshot latest;
    QString serial;
    QString channel_id;
    bool is_math = false;
    bool visible = false;
    bool placed = false;
    bool showing_message = false;
    int row = -1;

    // A cell gets its labels when it is first to be shown (big_view::ensure_widgets):
    // every channel and math row has a cell, most of them never in view.
    bool has_widgets() const { return label_widget != nullptr; }

    QList<grid_cell_label*> all_widgets() const {
        if (!has_widgets()) return {};
        return {label_widget, integer_widget, fraction_widget, message_widget, gap_widget, unit_widget};
    }

    bool label_shown() const { return show_label && !label.isEmpty(); }

    // The row's label in at most max_chars characters.
    QString label_within(int max_chars, int id_width) const {
        if (custom_label) return cut_end(label, max_chars);
        return id_label(label_id, label_id_place, label_description, id_width, max_chars);
    }

    // A label shorter than its whole text shows the whole text in its tooltip.
    // A stale value adds the time of its reading.
    void update_tooltips() {
        if (!has_widgets()) return;
        QString full =
            label_shown() && label_widget->text() != padded_label ? label + QLatin1Char('\n') + tooltip : tooltip;
        if (stale) full += QLatin1Char('\n') + stale_value_tooltip(reading_time);
        const QString text = plain_tooltip(full);
        for (grid_cell_label* w : all_widgets()) {
            if (w->toolTip() != text) w->setToolTip(text);
        }
    }

    QString message_text() const {
        return error.isEmpty() ? QCoreApplication::translate("sorvik::view::ui::big_view", "No Data") : error;
    }

    static QString integer_text(const QString& t) {
        const int point = t.indexOf(QLatin1Char('.'));
        return point < 0 ? t : t.left(point);
    }

    void place_value_widgets() {
        showing_message = !valid;
        if (valid) {
            layout->addWidget(integer_widget, row, 1);
            layout->addWidget(fraction_widget, row, 2);
            integer_widget->show();
            fraction_widget->show();
            message_widget->hide();
        } else {
            layout->addWidget(message_widget, row, 1, 1, 2);
            message_widget->show();
            integer_widget->hide();
            fraction_widget->hide();
        }
    }

    void take_value_widgets() {
        for (grid_cell_label* w : {integer_widget, fraction_widget, message_widget}) {
            if (layout->indexOf(w) >= 0) layout->removeWidget(w);
            w->hide();
        }
    }

    // Out of the grid: all six hidden.
    void hide_widgets() {
        for (grid_cell_label* w : all_widgets()) {
            if (!w->isHidden()) w->hide();
        }
    }

    static void set_leader(grid_cell_label* w, bool on) {
        if (w->leader == on) return;
        w->leader = on;
        w->update();
    }

    void update_texts() {
        if (!has_widgets()) return;
        const bool with_label = label_shown();
        label_widget->setText(with_label ? display_label : QString());
        set_leader(label_widget, with_label);

        if (placed && showing_message == valid) {
            take_value_widgets();
            place_value_widgets();
        }

        show_currentness();
        if (valid) {
            const QString t = format_value(value, digits);
            const int point = t.indexOf(QLatin1Char('.'));
            integer_widget->setText(integer_text(t));
            set_leader(integer_widget, with_label);
            fraction_widget->setText(point < 0 ? QString() : t.mid(point));
            gap_widget->setText(QString());
            unit_widget->setText(show_unit && !unit.isEmpty() ? unit : QString());
        } else {
            message_widget->setText(message_text());
            set_leader(message_widget, with_label);
            gap_widget->setText(QString());
            unit_widget->setText(out_of_range && show_unit ? unit : QString());
        }
    }

    // A value that is no longer current is greyed, with the time of its reading.
    void show_currentness() {
        if (!has_widgets() || (stale == marked && (!stale || reading_time == marked_time))) return;
        marked = stale;
        marked_time = reading_time;
        for (grid_cell_label* w : {integer_widget, fraction_widget, unit_widget}) w->setEnabled(!stale);
        update_tooltips();
    }

    void apply_font(const QFont& font, int fixed_height) {
        // Set every time: a change of theme may have given the labels another font since.
        for (grid_cell_label* w : all_widgets()) {
            w->setFont(font);
            w->setFixedHeight(fixed_height);
        }
        update_texts();
    }

    void release_widgets() {
        for (grid_cell_label* w : all_widgets()) {
            if (layout->indexOf(w) >= 0) layout->removeWidget(w);
            w->hide();
            w->deleteLater();
        }
        placed = false;
    }
};

// ---------------------------------------------------------------------------
// big_view

// The texts whose widths decide the columns, gathered once per layout so that
// trying font sizes measures only them.
struct big_view::measured_texts {
    QStringList labels;
    int integer_chars = 0;
    int fraction_chars = 0;
    QSet<QString> units;
    QSet<QString> messages;
};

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

void big_view::ensure_widgets(cell* c) {
    if (c->has_widgets()) return;
    auto make = [this, c](Qt::Alignment horizontal) {
        auto* w = new grid_cell_label(stash);
        w->hide();
        w->setTextFormat(Qt::PlainText);
        w->setTextInteractionFlags(Qt::TextSelectableByMouse);
        w->setAlignment(Qt::AlignVCenter);
        w->set_side(horizontal);
        w->setToolTip(plain_tooltip(c->tooltip));
        return w;
    };
    c->label_widget = make(Qt::AlignLeading);
    c->integer_widget = make(Qt::AlignTrailing);
    c->fraction_widget = make(Qt::AlignLeading);
    c->message_widget = make(Qt::AlignTrailing);
    c->gap_widget = make(Qt::AlignLeading);
    c->unit_widget = make(Qt::AlignLeading);
    // What the new labels show of the cell is drawn on them.
    c->marked = false;
    c->marked_time = QDateTime();
    c->update_texts();
}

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
    const int row_height = QFontMetrics(value_font(min_legible_pixel_size)).height() + 12;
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
        c->label = c->custom_label ? config->alias(id) : id + label_separator + description;
        c->padded_label =
            c->custom_label ? c->label : core::app_config::padded_label(id, description, width, label_separator);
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

big_view::measured_texts big_view::gather_texts() const {
    measured_texts texts;
    for (const cell* c : cells) {
        if (!c->visible) continue;
        if (c->label_shown()) {
            texts.labels.append(c->shown_label);
        }
        if (c->valid) {
            const QString t = format_value(c->value, c->digits);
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

namespace {

// The pixel sizes tried for the width, largest first: 300, then each 0.9 times the last.
const std::vector<int>& width_sizes() {
    static const std::vector<int> sizes = [] {
        std::vector<int> out{300};
        double x = 300.0;
        while (x > 4.0) {
            x *= 0.9;
            out.push_back(std::max(1, static_cast<int>(x)));
        }
        return out;
    }();
    return sizes;
}

}  // namespace

int big_view::fit_width(QFont font, int available, const measured_texts& texts) const {
    // Wider text at a larger size: a binary search finds the largest size that
    // fits in a few measurements of every row instead of one per size tried.
    // The search measures only the labels widest at one size; widths grow alike
    // with the size, and the size found is checked against every label.
    constexpr qsizetype searched_labels = 8;
    measured_texts widest = texts;
    if (texts.labels.size() > searched_labels) {
        font.setPixelSize(100);
        const QFontMetrics metrics(font);
        QList<std::pair<int, qsizetype>> by_width;
        by_width.reserve(texts.labels.size());
        for (qsizetype i = 0; i < texts.labels.size(); ++i) {
            by_width.append({metrics.horizontalAdvance(texts.labels[i]), i});
        }
        std::partial_sort(by_width.begin(), by_width.begin() + searched_labels, by_width.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        widest.labels.clear();
        for (qsizetype k = 0; k < searched_labels; ++k) widest.labels.append(texts.labels[by_width[k].second]);
    }
    const std::vector<int>& sizes = width_sizes();
    auto fits = [&](int pixel_size, const measured_texts& measured) {
        font.setPixelSize(pixel_size);
        const column_widths w = measure_columns(font, measured);
        return w[0] + w[1] + w[2] + w[3] + w[4] <= available;
    };
    std::size_t low = 0;
    std::size_t high = sizes.size() - 1;  // the last size is taken when nothing fits
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (fits(sizes[mid], widest)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    while (low + 1 < sizes.size() && widest.labels.size() != texts.labels.size() && !fits(sizes[low], texts)) ++low;
    return sizes[low];
}

column_widths big_view::measure_columns(const QFont& font, const measured_texts& texts) {
    const QFontMetrics metrics(font);
    int label_width = 0;
    const int blank = metrics.horizontalAdvance(QLatin1Char(' '));
    // Every label keeps a blank before the number, so that it cannot read as part of it.
    for (const QString& label : texts.labels)
        label_width = std::max(label_width, metrics.horizontalAdvance(label) + blank);
    int unit_width = 0;
    for (const QString& unit : texts.units) unit_width = std::max(unit_width, metrics.horizontalAdvance(unit));
    int message_width = 0;
    for (const QString& m : texts.messages) message_width = std::max(message_width, metrics.horizontalAdvance(m));
    column_widths w{};
    w[0] = label_width;
    w[1] = metrics.horizontalAdvance(QString(texts.integer_chars, QLatin1Char('0')));
    w[2] = texts.fraction_chars == 0
               ? 0
               : metrics.horizontalAdvance(QLatin1Char('.') + QString(texts.fraction_chars - 1, QLatin1Char('0')));
    w[3] = texts.units.isEmpty() ? 0 : 2 * blank;
    w[4] = unit_width;
    // The message spans the integer and fraction columns.
    if (message_width > w[1] + w[2]) w[2] = message_width - w[1];
    return w;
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

    const measured_texts texts = gather_texts();
    const int width_limit = fit_width(value_font(300), available, texts);

    int height_limit = 1;
    const int row_height = (height() - margins.top() - margins.bottom() - (n - 1) * grid->verticalSpacing()) / n;
    if (row_height >= 13) {
        double x = row_height * 0.75;
        int pixel_size = std::max(1, static_cast<int>(x));
        while (x > 4.0) {
            if (QFontMetrics(value_font(pixel_size)).height() + 12 <= row_height) break;
            x *= 0.9;
            pixel_size = std::max(1, static_cast<int>(x));
        }
        height_limit = pixel_size;
    }

    const int size = std::min(width_limit, height_limit);
    current_pixel_size = std::max(1, size);
    const QFont font = value_font(size);
    const int fixed_height = QFontMetrics(font).height() + 12;
    for (cell* c : std::as_const(cells)) {
        if (c->visible) c->apply_font(font, fixed_height);
    }
    const column_widths widths = measure_columns(font, texts);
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
    const int separator = static_cast<int>(label_separator.size());
    const int id_width = std::clamp(chars - separator - label_description_width, label_id_width,
                                    std::max(label_id_width, label_full_id_width));
    for (cell* c : std::as_const(cells)) {
        if (!c->visible || !c->label_shown()) continue;
        if (c->display_chars == chars && c->display_id_width == id_width &&
            metrics.horizontalAdvance(c->display_label) <= room) {
            continue;
        }
        // The most characters that fit (wide glyphs take more than one place): an id
        // keeps its channel number.
        int fits = 0;
        int over = std::min(chars, static_cast<int>(std::max(c->label.size(), c->padded_label.size()))) + 1;
        QString cut = c->label_within(over - 1, id_width);
        if (metrics.horizontalAdvance(cut) <= room) {
            fits = over - 1;
        } else {
            while (over - fits > 1) {
                const int mid = (fits + over) / 2;
                if (metrics.horizontalAdvance(c->label_within(mid, id_width)) <= room) {
                    fits = mid;
                } else {
                    over = mid;
                }
            }
            cut = c->label_within(fits, id_width);
        }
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
