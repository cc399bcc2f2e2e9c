#include "sorvik/view/ui/big_view.hpp"

#include <algorithm>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPainter>
#include <QPen>
#include <QTimer>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/ui/fonts.hpp"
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

QString bounded_label(const QString& label) {
    if (label.size() <= big_view::max_label_chars) return label;
    return label.left(big_view::max_label_chars - 1) + QChar(0x2026);
}

}  // namespace

// ---------------------------------------------------------------------------
// grid_cell_label

grid_cell_label::grid_cell_label(QWidget* parent) : QLabel(parent) {}

QSize grid_cell_label::sizeHint() const {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(0);
    return hint;
}

QSize grid_cell_label::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    hint.setWidth(0);
    return hint;
}

void grid_cell_label::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    if (!leader) return;

    const QFontMetrics metrics(font());
    const int text_width = metrics.horizontalAdvance(text());
    const int h = height();
    const int w = width();
    const int gap = h / 10 >= 3 ? h / 10 : 2;
    int x1 = 0;
    int x2 = 0;
    if (alignment() & Qt::AlignRight) {
        x1 = 0;
        x2 = std::max(w - text_width, 0) - gap;
    } else {
        x1 = text_width + gap;
        x2 = w;
    }
    if (x2 <= x1) return;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(palette().color(foregroundRole()));
    pen.setStyle(Qt::DotLine);
    pen.setCapStyle(Qt::RoundCap);
    pen.setWidth(h / 20 >= 2 ? h / 20 : 1);
    painter.setPen(pen);
    const int y = metrics.ascent() + metrics.underlinePos() + (h - metrics.height()) / 2;
    painter.drawLine(x1, y, x2, y);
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
    QString label;
    bool show_label = false;
    bool show_unit = true;
    int digits = 3;
    bool valid = false;
    // The value shown is the last reading of a channel that stopped reporting.
    bool stale = false;
    QDateTime reading_time;
    QString tooltip;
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

    QList<grid_cell_label*> all_widgets() const {
        return {label_widget, integer_widget, fraction_widget, message_widget, gap_widget, unit_widget};
    }

    bool label_shown() const { return show_label && !label.isEmpty(); }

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
        } else {
            layout->addWidget(message_widget, row, 1, 1, 2);
            message_widget->show();
        }
    }

    void take_value_widgets() {
        for (grid_cell_label* w : {integer_widget, fraction_widget, message_widget}) {
            if (layout->indexOf(w) >= 0) layout->removeWidget(w);
            w->hide();
        }
    }

    void remove_from_layout() {
        if (!placed) return;
        for (grid_cell_label* w : {label_widget, gap_widget, unit_widget}) {
            layout->removeWidget(w);
            w->hide();
        }
        take_value_widgets();
        placed = false;
    }

    static void set_leader(grid_cell_label* w, bool on) {
        if (w->leader == on) return;
        w->leader = on;
        w->update();
    }

    void update_texts() {
        const bool with_label = label_shown();
        label_widget->setText(with_label ? label : QString());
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
            unit_widget->setText(QString());
        }
    }

    // A value that is no longer current is greyed, with the time of its reading.
    void show_currentness() {
        if (stale == marked && (!stale || reading_time == marked_time)) return;
        marked = stale;
        marked_time = reading_time;
        for (grid_cell_label* w : {integer_widget, fraction_widget, unit_widget}) w->setEnabled(!stale);
        const QString tip =
            plain_tooltip(stale ? tooltip + QLatin1Char('\n') + stale_value_tooltip(reading_time) : tooltip);
        for (grid_cell_label* w : all_widgets()) w->setToolTip(tip);
    }

    void apply_font(int pixel_size) {
        const QFont font = value_font(pixel_size);
        const int fixed_height = QFontMetrics(font).height() + 12;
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

big_view::big_view(core::app_config* config, QWidget* parent) : QWidget(parent), config(config) {
    QFont own_font(mono_font_family);
    own_font.setWeight(QFont::Bold);
    setFont(own_font);

    grid = new QGridLayout(this);
    grid->setAlignment(Qt::AlignTop);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(4);
    grid->setContentsMargins(8, 8, 8, 8);
    // The rows are sized to fit the tab; they must never make the tab (and the
    // window) grow, which a minimum size taken from the grid would do.
    grid->setSizeConstraint(QLayout::SetNoConstraint);

    connect(config, &core::app_config::alias_changed, this, &big_view::on_alias_changed);
    connect(config, &core::app_config::bigview_show_aliases_changed, this, &big_view::on_bigview_show_aliases_changed);
    connect(config, &core::app_config::bigview_show_units_changed, this, &big_view::on_bigview_show_units_changed);
    connect(config, &core::app_config::ostrel_hidden_changed, this, &big_view::on_ostrel_hidden_changed);
    connect(config, &core::app_config::display_digits_changed, this, [this](int n) {
        for (cell* c : std::as_const(cells)) c->digits = n;
        relayout();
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
    auto make = [this, &tooltip](Qt::Alignment horizontal) {
        auto* w = new grid_cell_label(this);
        w->hide();
        w->setTextFormat(Qt::PlainText);
        w->setTextInteractionFlags(Qt::TextSelectableByMouse);
        w->setAlignment(horizontal | Qt::AlignVCenter);
        w->setToolTip(plain_tooltip(tooltip));
        return w;
    };
    c->label_widget = make(Qt::AlignLeft);
    c->integer_widget = make(Qt::AlignRight);
    c->fraction_widget = make(Qt::AlignLeft);
    c->message_widget = make(Qt::AlignRight);
    c->gap_widget = make(Qt::AlignLeft);
    c->unit_widget = make(Qt::AlignLeft);
    c->show_unit = config->bigview_show_units();
    c->digits = config->display_digits();
    c->channel_id = id;
    c->tooltip = tooltip;
    return c;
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
    }
    refresh_visibility();
}

void big_view::on_device_removed(QString serial) {
    for (cell* c : std::as_const(cells)) {
        if (c->serial != serial) continue;
        c->valid = false;
        c->error.clear();
        c->latest.valid = false;
        c->latest.stale = false;
        c->latest.error.clear();
    }
    relayout();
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
    }
    rebuild_labels();
    rows_stale = true;
    updateGeometry();
    relayout();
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
    for (const core::channel_snapshot& r : snapshots) {
        const bool is_nc = r.channel_id.endsWith(nc_suffix);
        const QString base = is_nc ? r.channel_id.chopped(nc_suffix.size()) : r.channel_id;
        cell* c = cells.value(base);
        if (c == nullptr) continue;
        // Each row follows one twin: calibrated while calibration applies, else the raw one.
        if (is_nc != apply_calibration.value(base, true)) c->latest = r;
    }
}

void big_view::on_refresh_tick() {
    for (cell* c : std::as_const(cells)) {
        // A stale reading keeps its value in view, marked.
        c->stale = c->latest.stale;
        c->valid = c->latest.valid || c->stale;
        c->reading_time = c->latest.timestamp;
        c->error = c->latest.error;
        c->value = c->latest.value;
        c->unit = c->latest.unit;
    }
    relayout();
}

void big_view::on_calibration_toggle_changed(QString channel_id, bool apply) {
    apply_calibration.insert(channel_id, apply);
}

void big_view::on_bigview_channel_toggled(QString, bool) { refresh_visibility(); }

void big_view::on_ostrel_hidden_changed(QString, bool) { refresh_visibility(); }

void big_view::on_alias_changed(QString, QString) {
    rebuild_labels();
    relayout();
}

void big_view::on_bigview_show_aliases_changed(bool show) {
    for (cell* c : std::as_const(cells)) c->show_label = show;
    relayout();
}

void big_view::on_bigview_show_units_changed(bool show) {
    for (cell* c : std::as_const(cells)) c->show_unit = show;
    relayout();
}

void big_view::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    relayout();
}

void big_view::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    relayout();
}

QSize big_view::minimumSizeHint() const {
    const int n = visible_count();
    if (n == 0) return {0, 0};
    const QMargins margins = grid->contentsMargins();
    const int row_height = QFontMetrics(value_font(min_legible_pixel_size)).height() + 12;
    return {0, margins.top() + margins.bottom() + n * row_height + (n - 1) * grid->verticalSpacing()};
}

QSize big_view::sizeHint() const { return minimumSizeHint().expandedTo(QSize(640, 480)); }

void big_view::refresh_visibility() {
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        const QString& id = it.key();
        it.value()->visible = config->bigview_checked(id) && config->ostrel_visible(gateways.value(id));
    }
    rebuild_labels();
    rows_stale = true;
    updateGeometry();
    relayout();
}

void big_view::rebuild_labels() {
    int width = 0;
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        if (!it.value()->visible) continue;
        if (config->has_custom_alias(it.key(), descriptions.value(it.key()))) continue;
        width = std::max(width, static_cast<int>(it.key().size()));
    }
    const bool show = config->bigview_show_aliases();
    for (auto it = cells.cbegin(); it != cells.cend(); ++it) {
        it.value()->label = config->display_label(it.key(), descriptions.value(it.key()), width, label_separator);
        it.value()->show_label = show;
    }
}

void big_view::rebuild_rows() {
    QList<cell*> sorted;
    for (cell* c : std::as_const(cells)) {
        if (c->visible) sorted.append(c);
    }
    // Device rows grouped by serial, then math rows in the text order of their ids.
    std::stable_sort(sorted.begin(), sorted.end(), [](const cell* a, const cell* b) {
        if (a->is_math != b->is_math) return !a->is_math;
        if (a->serial != b->serial) return a->serial < b->serial;
        return a->channel_id < b->channel_id;
    });

    for (cell* c : std::as_const(cells)) c->remove_from_layout();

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

int big_view::fit_width(QFont font, int available) const {
    int pixel_size = 300;
    double x = 300.0;
    while (x > 4.0) {
        font.setPixelSize(pixel_size);
        const column_widths w = measure_columns(font);
        if (w[0] + w[1] + w[2] + w[3] + w[4] <= available) break;
        x *= 0.9;
        pixel_size = std::max(1, static_cast<int>(x));
    }
    return pixel_size;
}

column_widths big_view::measure_columns(const QFont& font) const {
    const QFontMetrics metrics(font);
    int label_width = 0;
    int integer_chars = 0;
    int fraction_chars = 0;
    int unit_width = 0;
    int message_width = 0;
    bool any_unit = false;
    for (const cell* c : cells) {
        if (!c->visible) continue;
        if (c->label_shown()) {
            // A cut label keeps a blank before the number, so that it cannot read as part of it.
            const QString shown = bounded_label(c->label);
            const int blank = shown == c->label ? 0 : metrics.horizontalAdvance(QLatin1Char(' '));
            label_width = std::max(label_width, metrics.horizontalAdvance(shown) + blank);
        }
        if (c->valid) {
            const QString t = format_value(c->value, c->digits);
            const int point = t.indexOf(QLatin1Char('.'));
            integer_chars = std::max(integer_chars, point < 0 ? static_cast<int>(t.size()) : point);
            fraction_chars = std::max(fraction_chars, point < 0 ? 0 : static_cast<int>(t.size()) - point);
            if (c->show_unit && !c->unit.isEmpty()) {
                unit_width = std::max(unit_width, metrics.horizontalAdvance(c->unit));
                any_unit = true;
            }
        } else {
            message_width = std::max(message_width, metrics.horizontalAdvance(c->message_text()));
        }
    }
    column_widths w{};
    w[0] = label_width;
    w[1] = metrics.horizontalAdvance(QString(integer_chars, QLatin1Char('0')));
    w[2] = fraction_chars == 0
               ? 0
               : metrics.horizontalAdvance(QLatin1Char('.') + QString(fraction_chars - 1, QLatin1Char('0')));
    w[3] = any_unit ? 2 * metrics.horizontalAdvance(QLatin1Char(' ')) : 0;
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
    place_rows();
    const int n = visible_count();
    const QMargins margins = grid->contentsMargins();
    const int available = width() - margins.left() - margins.right();
    if (n == 0 || available <= 0) return;
    ++relayouts;

    const int width_limit = fit_width(value_font(300), available);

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
    for (cell* c : std::as_const(cells)) {
        if (c->visible) c->apply_font(size);
    }
    const column_widths widths = measure_columns(value_font(size));
    apply_column_widths(widths);
    elide_labels(value_font(size),
                 widths[0] + std::max(0, available - (widths[0] + widths[1] + widths[2] + widths[3] + widths[4])));
    grid->activate();
}

void big_view::elide_labels(const QFont& font, int width) {
    const QFontMetrics metrics(font);
    for (cell* c : std::as_const(cells)) {
        if (!c->visible || !c->label_shown()) continue;
        const QString shown = bounded_label(c->label);
        if (shown == c->label && metrics.horizontalAdvance(shown) <= width) continue;
        const int room = width - metrics.horizontalAdvance(QLatin1Char(' '));
        c->label_widget->setText(
            metrics.horizontalAdvance(shown) <= room ? shown : metrics.elidedText(c->label, Qt::ElideRight, room));
    }
}

QList<big_view::shown_row> big_view::shown_rows() const {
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
