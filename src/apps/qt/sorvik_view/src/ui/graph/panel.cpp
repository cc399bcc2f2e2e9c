// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/image_plot.hpp"
#include "sorvik/view/ui/titled_box.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/core/units.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFile>
#include <QImageWriter>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QKeyEvent>
#include <QContextMenuEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QThreadPool>
#include <QTime>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace sorvik::view::ui {

namespace {

const QString math_serial = QStringLiteral("__math__");

// Base-10 log ticks: decades labelled, and enough multiples between them
// that a value can be read in any range shown; minor ticks at the other
// 2..9 times every power of ten inside the range.
class decade_log_ticker : public QCPAxisTickerLog {
public:
    decade_log_ticker() { setLogBase(10.0); }

    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                  QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override {
        ticks = graph::log_major_ticks(range.lower, range.upper);
        if (ticks.isEmpty()) {
            QCPAxisTickerLog::generate(range, locale, format_char, precision, ticks, sub_ticks, tick_labels);
            return;
        }
        if (sub_ticks) {
            *sub_ticks = graph::log_minor_ticks(range.lower, range.upper, ticks);
        }
        if (tick_labels) {
            tick_labels->clear();
            for (const double t : std::as_const(ticks)) {
                tick_labels->append(graph::power_label(locale.toString(t, 'g', 6), locale.exponential(), true));
            }
        }
    }

protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override {
        return graph::power_label(QCPAxisTickerLog::getTickLabel(tick, locale, format_char, precision),
                                  locale.exponential(), true);
    }
};

// Linear ticks whose labels write a power of ten out in one text (see
// graph::power_label); the axis itself is told not to split them again.
class power_label_ticker : public QCPAxisTicker {
protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override {
        return graph::power_label(QCPAxisTicker::getTickLabel(tick, locale, format_char, precision),
                                  locale.exponential(), false);
    }
};

const QString time_format = QStringLiteral("hh:mm:ss.zzz\nddd dd/MM");
const QString time_format_with_year = QStringLiteral("hh:mm:ss.zzz\nddd dd/MM/yyyy");

// The narrowest time span a zoom reaches: the labels count milliseconds, and
// at up to eight ticks a step of whole milliseconds stays readable down to it.
constexpr double min_zoom_span_ms = 50.0;
// The narrowest value span a zoom reaches, relative to the largest value in
// view: tick labels carry six significant digits, and five ticks over this
// span are still told apart.
constexpr double min_zoom_span_relative = 1e-4;

// Date-time ticks whose labels never repeat: below a second the step is a
// whole number of milliseconds (1, 2 or 5 times a power of ten), as the
// labels show no finer time, and the date gets its year when the range
// crosses into another year or lies outside this one.
class time_ticker : public QCPAxisTickerDateTime {
public:
    time_ticker() {
        setDateTimeSpec(Qt::LocalTime);
        setDateTimeFormat(time_format);
        setTickCount(7);
    }

    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                  QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override {
        setDateTimeFormat(needs_year(range) ? time_format_with_year : time_format);
        QCPAxisTickerDateTime::generate(range, locale, format_char, precision, ticks, sub_ticks, tick_labels);
    }

    static bool needs_year(const QCPRange& range) {
        const int lo = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(range.lower * 1000.0)).date().year();
        const int hi = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(range.upper * 1000.0)).date().year();
        return lo != hi || lo != QDate::currentDate().year();
    }

protected:
    double getTickStep(const QCPRange& range) override {
        const double raw = range.size() / (static_cast<double>(mTickCount) + 1e-10);  // seconds
        if (!(raw < 0.5)) {
            return QCPAxisTickerDateTime::getTickStep(range);
        }
        mDateStrategy = dsNone;
        for (double step = 0.001;; step *= 10.0) {
            for (const double f : {1.0, 2.0, 5.0}) {
                if (f * step >= raw) {
                    return f * step;
                }
            }
        }
    }
};

// A curve whose line is cut just beyond the canvas before it is painted: a
// finite value far off the axis range (1e300 on an axis from 46 to 48) is
// millions of pixels away, which the painter turns into nothing or a solid
// block. The visible part of the line is the same either way.
class clipped_graph : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

    static constexpr double merge_tolerance_px = 1.0 / 64.0;
    static constexpr double box_edge_px = 1.5;
    static constexpr double whole_box_px = 8.0;

    // The curve in view holds many readings a pixel column (see
    // graph::dense_readings_per_column): its columns are filled as boxes.
    void set_dense(bool on) { dense = on; }

protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override {
        const QRect r = valueAxis() && valueAxis()->axisRect() ? valueAxis()->axisRect()->rect() : QRect();
        if (r.isEmpty()) {
            QCPGraph::drawLinePlot(painter, lines);
            draw_lone_points(painter, lines);
            return;
        }
        const double margin = r.height() + 100.0 + pen().widthF();
        QVector<QPointF> band = graph::clip_to_band(lines, r.top() - margin, r.bottom() + margin);
        const QPen pen = painter->pen();
        const bool raster_solid = pen.style() == Qt::SolidLine && !painter->modes().testFlag(QCPPainter::pmVectorized);
        if (!raster_solid) {
            // A dashed pen keeps its segments, as each one restarts the dash pattern.
            QCPGraph::drawLinePlot(painter, band);
            draw_lone_points(painter, band);
            return;
        }
        // A solid line on a raster: points that move the line by less than
        // the rasterizer's own rounding (it places edges in 1/64 pixel) are
        // left out. A smooth curve keeps few points and is stroked; a dense
        // noisy one keeps most of them (more than a quarter) and is filled
        // column by column, which then costs less.
        // The merge gives up as soon as a dense curve keeps more than that
        // quarter: its result would not be drawn.
        const bool boxes_may_pay = dense && pen.color().alpha() == 255;
        const QVector<QPointF> merged =
            graph::merge_near_collinear(band, merge_tolerance_px, boxes_may_pay ? band.size() / 4 : -1);
        if (boxes_may_pay && merged.isEmpty() && !band.isEmpty()) {
            draw_dense_as_boxes(painter, band);
        } else if (!stroke_as_coverage(painter, merged)) {
            QCPGraph::drawLinePlot(painter, merged);
        }
        draw_lone_points(painter, band);
    }

private:
    bool dense = false;

    // A solid line wider than a device pixel on a raster, painted as the
    // coverage of its pixels: the painter strokes such a pen segment by
    // segment at a cost many times that of a one-pixel line, where the
    // coverage costs about the pixels it touches. It covers the pixels the
    // pen covers, with round joins and ends; an overlap is covered once.
    // False, with nothing painted, where the painter's transform is more than
    // a scale and a shift or nothing clips it; the pen then strokes the line.
    // `boxes` (in the plot's pixels) are covered with the line, in its colour;
    // with them, any width of line is taken.
    bool stroke_as_coverage(QCPPainter* painter, const QVector<QPointF>& line,
                            const QVector<QRectF>& boxes = {}) const {
        if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0) {
            return true;
        }
        applyDefaultAntialiasingHint(painter);
        const QPen pen = painter->pen();
        const QTransform to_device = painter->deviceTransform();
        if (!painter->antialiasing() || !painter->hasClipping() || to_device.type() > QTransform::TxScale ||
            to_device.m11() != to_device.m22() || !(to_device.m11() > 0.0)) {
            return false;
        }
        const double scale = to_device.m11();
        const double width = pen.isCosmetic() ? pen.widthF() : pen.widthF() * scale;
        // A line of a pixel or less the painter draws at about the same cost.
        if (!(width > 1.0) && boxes.isEmpty()) {
            return false;
        }
        QVector<QPointF> device = line;
        for (QPointF& p : device) {
            p = to_device.map(p);
        }
        QVector<QRectF> device_boxes;
        device_boxes.reserve(boxes.size());
        for (const QRectF& b : boxes) {
            device_boxes.append(to_device.mapRect(b));
        }
        QImage* target = writable_image(painter);
        const QRectF device_clip = to_device.mapRect(painter->clipBoundingRect());
        // Written straight into the image, the clip is the painter's own, whose
        // edges it rounds to the nearest pixel; drawn as an image, the image is
        // clipped by the painter.
        const QRect clip = target ? device_clip.toRect().intersected(target->rect()) : device_clip.toAlignedRect();
        const std::vector<graph::coverage_strip> strips =
            graph::line_coverage(device, std::max(width, 1.0), clip, 16, device_boxes);
        const QColor c = pen.color();
        const QRgb premultiplied = qPremultiply(c.rgba());
        if (target) {
            graph::blend_coverage(*target, strips, premultiplied, clip);
            return true;
        }
        const double dpr = scale / painter->transform().m11();
        painter->save();
        // Pixels are placed in device pixels: only the screen's scale is left.
        painter->setWorldTransform(QTransform());
        QRgb shade[256];
        for (int a = 0; a < 256; ++a) {
            shade[a] = at_coverage(premultiplied, static_cast<std::uint8_t>(a));
        }
        for (const graph::coverage_strip& strip : strips) {
            QImage image(strip.rect.size(), QImage::Format_ARGB32_Premultiplied);
            const int w = strip.rect.width();
            uchar* bits = image.bits();
            const qsizetype stride = image.bytesPerLine();
            for (int y = 0; y < strip.rect.height(); ++y) {
                auto* out = reinterpret_cast<QRgb*>(bits + y * stride);
                const std::uint8_t* in = strip.alpha.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
                for (int x = 0; x < w; ++x) {
                    out[x] = shade[in[x]];
                }
            }
            image.setDevicePixelRatio(dpr);
            painter->drawImage(QPointF(strip.rect.left() / dpr, strip.rect.top() / dpr), image);
        }
        painter->restore();
        return true;
    }

    // The image the painter paints on where its pixels may be written
    // directly: a 32-bit image that shares its pixels with no other, painted
    // on at full opacity over what is there, clipped to one rectangle.
    static QImage* writable_image(QCPPainter* painter) {
        QPaintDevice* device = painter->device();
        if (device == nullptr || device->devType() != QInternal::Image) {
            return nullptr;
        }
        auto* image = static_cast<QImage*>(device);
        const QImage::Format format = image->format();
        if ((format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) || !image->isDetached() ||
            painter->compositionMode() != QPainter::CompositionMode_SourceOver || painter->opacity() != 1.0 ||
            painter->clipRegion().rectCount() != 1) {
            return nullptr;
        }
        return image;
    }

    // A premultiplied colour at `alpha` / 255 of its coverage.
    static QRgb at_coverage(QRgb premultiplied, std::uint8_t alpha) {
        const auto mul = [alpha](unsigned v) { return (v * alpha + 127) / 255; };
        return qRgba(static_cast<int>(mul(qRed(premultiplied))), static_cast<int>(mul(qGreen(premultiplied))),
                     static_cast<int>(mul(qBlue(premultiplied))), static_cast<int>(mul(qAlpha(premultiplied))));
    }

    // An opaque solid line of a dense curve: where it brings two or more
    // points a pixel column (a curve reduced per column brings up to four,
    // each standing for many readings), each column is filled as the box the
    // pen covers there, and only the other segments are stroked. Stroking an antialiased pen wider than a pixel costs
    // per segment; filling boxes costs a fraction, and the boxes cover the same pixels, every spike and dip included.
    // Overlaps do not show as the colour is opaque.
    void draw_dense_as_boxes(QCPPainter* painter, const QVector<QPointF>& line) const {
        const QPen pen = painter->pen();
        applyDefaultAntialiasingHint(painter);
        // The pen's width in the plot's pixels: a cosmetic pen's is in device
        // pixels, and a width of 0 is one device pixel.
        const double scale = std::max(painter->deviceTransform().m11(), 1e-6);
        const double width =
            pen.isCosmetic() || pen.widthF() == 0.0 ? std::max(pen.widthF(), 1.0) / scale : pen.widthF();
        const graph::dense_split split = graph::split_dense_columns(line, width, 2);
        const QVector<QPointF> lines =
            split.lines.isEmpty() ? split.lines : graph::merge_near_collinear(split.lines, merge_tolerance_px);
        // Only the boxes' upper and lower edges are antialiased: that is where
        // a line's smoothness shows, and a box's cost grows with the
        // antialiased height. The edges and the stroked segments are painted
        // as one coverage where the painter allows it.
        // Written straight into an image, a low box costs less as coverage
        // than as a core and two edges.
        const graph::box_fill fill =
            graph::split_box_fill(split.boxes, box_edge_px, writable_image(painter) ? whole_box_px : 0.0);
        const bool covered = stroke_as_coverage(painter, lines, fill.edges);
        if (!fill.edges.isEmpty()) {
            painter->save();
            painter->setPen(Qt::NoPen);
            painter->setBrush(pen.color());
            if (!covered) {
                painter->drawRects(fill.edges);
            }
            if (!fill.cores.isEmpty()) {
                painter->setAntialiasing(false);
                painter->drawRects(fill.cores);
            }
            painter->restore();
        }
        if (!covered && !lines.isEmpty()) {
            drawPolyline(painter, lines);
        }
    }

    // A reading alone between breaks (a device's first, or one between two
    // breaks) is a point a line cannot draw: it gets a dot in the line's
    // colour, sized by its width. Runs of two or more look as they did.
    static void draw_lone_points(QCPPainter* painter, const QVector<QPointF>& line) {
        const QPen pen = painter->pen();
        if (pen.style() == Qt::NoPen || pen.color().alpha() == 0) {
            return;
        }
        const QVector<QPointF> lone = graph::lone_points(line);
        if (lone.isEmpty()) {
            return;
        }
        const double radius = graph::lone_point_diameter(pen.widthF()) / 2.0;
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->setBrush(pen.color());
        for (const QPointF& p : lone) {
            painter->drawEllipse(p, radius, radius);
        }
        painter->restore();
    }
};

}  // namespace

// A frame around the plot, drawn in the palette's highlight while the plot
// has the keyboard focus (outside the plot, so no curve is mistaken for it).
class plot_focus_frame : public QWidget {
public:
    using QWidget::QWidget;

    void set_marked(bool on) {
        if (marked != on) {
            marked = on;
            update();
        }
    }
    bool is_marked() const { return marked; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!marked) {
            return;
        }
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }

private:
    bool marked = false;
};

namespace {

// A row of controls that goes on onto further lines when the width runs out,
// each item at its preferred size: on a narrow window the controls stay in
// view and the plot gives up the height.
class wrapping_row : public QLayout {
public:
    explicit wrapping_row(int h_spacing, int v_spacing) : h_gap(h_spacing), v_gap(v_spacing) {
        setContentsMargins(0, 0, 0, 0);
    }
    ~wrapping_row() override {
        while (QLayoutItem* item = takeAt(0)) {
            delete item;
        }
    }

    void addItem(QLayoutItem* item) override { items.append(item); }
    int count() const override { return static_cast<int>(items.size()); }
    QLayoutItem* itemAt(int index) const override { return items.value(index); }
    QLayoutItem* takeAt(int index) override {
        return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override {
        // Everything on one line.
        int w = 0;
        int h = 0;
        for (const QLayoutItem* item : items) {
            if (item->isEmpty()) {
                continue;
            }
            w += (w > 0 ? h_gap : 0) + item->sizeHint().width();
            h = std::max(h, item->sizeHint().height());
        }
        const QMargins m = contentsMargins();
        return {w + m.left() + m.right(), h + m.top() + m.bottom()};
    }
    QSize minimumSize() const override {
        // The widest item alone on its line.
        QSize size;
        for (const QLayoutItem* item : items) {
            if (!item->isEmpty()) {
                size = size.expandedTo(item->sizeHint());
            }
        }
        const QMargins m = contentsMargins();
        return size + QSize(m.left() + m.right(), m.top() + m.bottom());
    }

private:
    // Lays the items out in `rect` (or only measures), each centred on the
    // height of its line: the height used.
    int arrange(const QRect& rect, bool apply) const {
        const QMargins m = contentsMargins();
        const QRect area = rect.marginsRemoved(m);
        int y = area.y();
        QList<QLayoutItem*> line;
        int line_width = 0;
        int line_height = 0;
        auto close_line = [&] {
            if (apply) {
                int x = area.x();
                for (QLayoutItem* item : line) {
                    const QSize hint = item->sizeHint();
                    item->setGeometry(QRect(QPoint(x, y + (line_height - hint.height()) / 2), hint));
                    x += hint.width() + h_gap;
                }
            }
            y += line_height + v_gap;
            line.clear();
            line_width = 0;
            line_height = 0;
        };
        for (QLayoutItem* item : items) {
            if (item->isEmpty()) {
                continue;
            }
            const QSize hint = item->sizeHint();
            if (!line.isEmpty() && line_width + h_gap + hint.width() > area.width()) {
                close_line();
            }
            line_width += (line.isEmpty() ? 0 : h_gap) + hint.width();
            line_height = std::max(line_height, hint.height());
            line.append(item);
        }
        if (!line.isEmpty()) {
            close_line();
        }
        return std::max(y - v_gap, area.y()) - rect.y() + m.bottom();
    }

    QList<QLayoutItem*> items;
    int h_gap;
    int v_gap;
};

// Widgets kept side by side on one line of a wrapping row.
QWidget* group(std::initializer_list<QWidget*> widgets, int spacing = 6) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    return holder;
}

}  // namespace

graph_panel::graph_panel(core::app_config* config_, std::chrono::milliseconds render_interval_,
                         const core::theme& theme_, QWidget* parent)
    : QWidget(parent), config(config_), render_interval(render_interval_.count()), theme(&theme_) {
    budget = graph::default_point_budget(graph::physical_memory_bytes());
    live_window_secs = std::clamp(config->live_window_secs(), 1, 2'592'000);
    sample_interval = std::clamp<std::int64_t>(config->graph_sample_interval().count(), 100, 60'000);

    dialog_seam.run_save_dialog = [](QFileDialog& dialog) { return dialog.exec(); };
    dialog_seam.prompt_text = [](QWidget* parent_widget, const QString& t, const QString& label,
                                 const QString& text) -> std::optional<QString> {
        text_prompt_dialog dialog(t, label, text, parent_widget);
        if (dialog.exec() == QDialog::Accepted) {
            return dialog.text();
        }
        return std::nullopt;
    };
    dialog_seam.run_line_style = [](line_style_dialog& dialog) { return dialog.exec(); };
    dialog_seam.run_menu = [](QMenu& menu, QPoint global) { return menu.exec(global); };

    sample_timer.setInterval(static_cast<int>(sample_interval));
    connect(&sample_timer, &QTimer::timeout, this, &graph_panel::on_sample_tick);
    sample_timer.start();

    build_plot();
    build_controls();

    connect(config, &core::app_config::alias_changed, this, &graph_panel::on_alias_changed);
    connect(config, &core::app_config::config_reset, this, &graph_panel::on_config_reset);
    connect(config, &core::app_config::server_info_changed, this, [this] { update_interval_warning(); });
    connect(config, &core::app_config::ostrel_hidden_changed, this, &graph_panel::on_ostrel_hidden_changed);
    connect(config, &core::app_config::dark_mode_changed, this,
            [this](bool) { QTimer::singleShot(0, this, [this] { apply_theme_colors(); }); });

    render_timer.setInterval(static_cast<int>(render_interval));
    connect(&render_timer, &QTimer::timeout, this, &graph_panel::on_render_tick);
    render_timer.start();

    on_buffer_days_changed(buffer_days);
    update_memory_label();
}

graph_panel::~graph_panel() {
    sample_timer.stop();
    render_timer.stop();
}

void graph_panel::build_plot() {
    plot = new graph::image_plot(this);
    // The legend is our own overlay. The plot's built-in legend, hidden, would still be
    // measured on every replot, shaping the text of each channel's entry.
    plot->setAutoAddPlottableToLegend(false);
    plot->setCursor(Qt::OpenHandCursor);
    plot->setMouseTracking(true);
    // The plot gives up height to the controls down to a readable size; below
    // it the tab scrolls.
    plot->setMinimumHeight(200);
    // A Tab stop: keys zoom and pan it, and its menu reaches the titles and line styles.
    plot->setFocusPolicy(Qt::StrongFocus);
    plot->setAccessibleName(tr("Graph"));
    plot->setAccessibleDescription(
        tr("Plus and minus zoom the time axis, with Ctrl the value axis; the arrow keys pan; Home resets the "
           "zoom; the menu key opens the graph menu: titles, axis labels and each channel's line style"));
    // Curves are drawn as one polyline each rather than segment by segment.
    plot->setPlottingHint(QCP::phFastPolylines, true);

    plot->plotLayout()->insertRow(0);
    title = new QCPTextElement(plot, config->graph_title());
    QFont title_font = font();
    title_font.setWeight(QFont::Bold);
    title_font.setPointSizeF(title_font.pointSizeF() * 1.2);
    title->setFont(title_font);
    plot->plotLayout()->addElement(0, 0, title);

    plot->xAxis->setTicker(QSharedPointer<time_ticker>::create());
    plot->xAxis->setSubTicks(false);
    plot->xAxis->setTickLabelFont(QFont(mono_font_family));
    plot->xAxis->setLabel(config->graph_x_axis_label());
    plot->yAxis->setLabel(config->graph_y_axis_label());
    plot->yAxis->setSubTicks(false);
    // Powers of ten come written out by the tickers ("1×10²⁴⁹"): the axis's own
    // split into a base and a raised exponent drew them as two numbers.
    plot->yAxis->setNumberFormat(QStringLiteral("g"));
    plot->yAxis->setTicker(QSharedPointer<power_label_ticker>::create());
    plot->xAxis->grid()->setVisible(true);
    plot->yAxis->grid()->setVisible(true);
    plot->xAxis->grid()->setSubGridVisible(false);
    plot->yAxis->grid()->setSubGridVisible(false);

    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    set_x_range(now - 60'000.0, now);
    set_y_range(log_y ? 1e-10 : 0.0, 1.0);

    connect(title, &QCPTextElement::doubleClicked, this, [this](QMouseEvent* e) {
        if (e->button() == Qt::LeftButton) {
            edit_plot_text(0);
        }
    });
    connect(plot, &QCustomPlot::axisDoubleClick, this, [this](QCPAxis* axis, QCPAxis::SelectablePart, QMouseEvent* e) {
        if (e->button() != Qt::LeftButton) {
            return;
        }
        if (axis == plot->xAxis) {
            edit_plot_text(1);
        } else if (axis == plot->yAxis) {
            edit_plot_text(2);
        }
    });
    // The plot area's size is known only after the layout pass.
    connect(plot, &QCustomPlot::afterLayout, this, [this] {
        const QRect r = canvas_rect();
        if (legend && r.isValid()) {
            legend->reposition();
        }
        update_x_tick_count(r.width());
    });
    plot->installEventFilter(this);

    legend = new legend_overlay(config, plot, plot);
    connect(legend, &legend_overlay::entry_clicked, this, &graph_panel::on_legend_entry_clicked);
    apply_theme_colors();
}

void graph_panel::build_controls() {
    window_label = new QLabel(tr("Window:"), this);
    window_box = new decimal_spin_box(this);
    window_box->setAccessibleName(tr("Window"));
    window_box->setDecimals(0);
    window_box->setRange(1, 2'592'000);
    window_box->setSingleStep(5);
    window_box->setValue(live_window_secs);
    window_box->setSuffix(tr(" s"));
    window_box->setFixedWidth(100);
    clear_selection_on_change_double(window_box);
    install_focus_select_all(window_box);

    auto* interval_label = new QLabel(tr("Sample interval:"), this);
    sample_interval_box = new whole_spin_box(this);
    sample_interval_box->setAccessibleName(tr("Sample interval"));
    sample_interval_box->setRange(100, 60'000);
    sample_interval_box->setSingleStep(100);
    sample_interval_box->setValue(static_cast<int>(sample_interval));
    sample_interval_box->setSuffix(tr(" ms"));
    sample_interval_box->setToolTip(tr("How often the graph samples new data"));
    clear_selection_on_change(sample_interval_box);
    install_focus_select_all(sample_interval_box);

    interval_warning = new QLabel(this);
    interval_warning->setPixmap(QIcon(QStringLiteral(":/assets/svg/icon_orange_warning.svg")).pixmap(16, 16));
    interval_warning->setToolTip(tr("Graph sample interval is faster than the sampling interval"));

    auto* buffer_title = new QLabel(tr("Buffer:"), this);
    buffer_days_box = new whole_spin_box(this);
    buffer_days_box->setAccessibleName(tr("Buffer"));
    buffer_days_box->setRange(1, 365);
    buffer_days_box->setValue(buffer_days);
    buffer_days_box->setSuffix(tr(" d"));
    buffer_days_box->setToolTip(tr("How many days of raw samples to keep in memory"));
    clear_selection_on_change(buffer_days_box);
    install_focus_select_all(buffer_days_box);

    buffer_label = new QLabel(this);
    buffer_label->setToolTip(tr("Estimated maximum sample count given current buffer depth and sample interval"));
    memory_label = new QLabel(this);

    live_view_box = new QCheckBox(tr("Live view"), this);
    update_live_view_box();
    auto_scale_x_box = new QCheckBox(tr("Auto scale X"), this);
    auto_scale_x_box->setChecked(auto_scale_x);
    auto_scale_x_box->setToolTip(
        tr("Keep the X axis window fixed at the current zoom level while following live data"));
    auto_scale_y_box = new QCheckBox(tr("Auto scale Y"), this);
    auto_scale_y_box->setChecked(auto_scale_y);
    auto_scale_y_box->setToolTip(tr("Automatically scale the Y axis to the visible data range"));
    log_y_box = new QCheckBox(tr("Log Y"), this);
    log_y_box->setChecked(log_y);
    log_y_box->setToolTip(tr("Switch the Y axis to a base-10 logarithmic scale (positive values only)"));
    legend_box = new QCheckBox(tr("Legend"), this);
    legend_box->setChecked(config->graph_legend_visible());
    legend_box->setToolTip(tr("Show or hide the channel legend overlay"));

    save_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_save_graph_to_file.svg")),
                                  tr("Save graph to file..."), this);
    reset_button = new QPushButton(tr("Reset"), this);
    reset_button->setToolTip(tr("Clear all graph lines and flush all sample buffers"));

    auto* hint = new QLabel(tr("Wheel: zoom X   Ctrl+Wheel: zoom Y   Drag: pan X+Y   Drag legend: reposition   "
                               "Double-click legend entry: edit style   Double-click title/axis label: edit text   "
                               "Keys on the graph: +/- zoom, arrows pan, Home resets the zoom, Menu key: titles and "
                               "line styles"),
                            this);
    hint->setEnabled(false);
    // A failed export is told here, in the window, not only in the log.
    export_label = new QLabel(this);
    export_label->setVisible(false);
    export_label->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // The check boxes, the buttons and the fields each wrap onto further
    // lines where the window is too narrow for them; the hint wraps too.
    hint->setWordWrap(true);
    auto* row1 = new wrapping_row(12, 2);
    row1->addWidget(live_view_box);
    row1->addWidget(auto_scale_x_box);
    row1->addWidget(auto_scale_y_box);
    row1->addWidget(log_y_box);
    row1->addWidget(legend_box);
    row1->addWidget(group({save_button, reset_button}));

    auto* row2 = new wrapping_row(16, 2);
    row2->addWidget(group({window_label, window_box}));
    row2->addWidget(group({interval_label, sample_interval_box, interval_warning}));
    row2->addWidget(group({buffer_title, buffer_days_box, buffer_label}));
    row2->addWidget(memory_label);

    // A history that could not follow a change of unit is said here.
    unit_note = new QLabel(this);
    unit_note->setVisible(false);
    unit_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unit_note->setWordWrap(true);
    export_label->setWordWrap(true);

    // The notes get a line of their own, so that neither they nor the hint are cut.
    auto* row4 = new QVBoxLayout;
    row4->addWidget(unit_note);
    row4->addWidget(export_label);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(2);
    rows->addLayout(row1);
    rows->addLayout(row2);
    rows->addWidget(hint);
    rows->addLayout(row4);
    auto* box = new QGroupBox;
    box->setLayout(rows);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    // The plot sits in a frame that marks it while it has the keyboard focus.
    plot_frame = new plot_focus_frame(this);
    auto* frame_layout = new QVBoxLayout(plot_frame);
    frame_layout->setContentsMargins(3, 3, 3, 3);
    frame_layout->addWidget(plot);
    layout->addWidget(plot_frame, 1);
    // Titled in place, where it stays.
    layout->addWidget(make_titled_box(box, tr("Controls"), *theme, config, this), 0);

    connect(live_view_box, &QCheckBox::toggled, this, &graph_panel::on_live_view_changed);
    connect(window_box, &QDoubleSpinBox::valueChanged, this, &graph_panel::on_live_window_changed);
    connect(sample_interval_box, &QSpinBox::valueChanged, this, &graph_panel::on_sample_interval_changed);
    connect(buffer_days_box, &QSpinBox::valueChanged, this, &graph_panel::on_buffer_days_changed);
    connect(auto_scale_x_box, &QCheckBox::toggled, this, &graph_panel::on_auto_scale_x_changed);
    connect(auto_scale_y_box, &QCheckBox::toggled, this, &graph_panel::on_auto_scale_y_changed);
    connect(log_y_box, &QCheckBox::toggled, this, &graph_panel::on_log_y_changed);
    connect(legend_box, &QCheckBox::toggled, this, &graph_panel::on_show_legend_changed);
    connect(save_button, &QPushButton::clicked, this, &graph_panel::on_save_png_clicked);
    connect(reset_button, &QPushButton::clicked, this, &graph_panel::on_reset_graph_clicked);

    update_interval_warning();
    update_window_box();
}

QWidget* graph_panel::plot_area() const { return plot; }

QWidget* graph_panel::plot_focus_mark() const { return plot_frame; }

QRect graph_panel::canvas_rect() const { return plot && plot->axisRect() ? plot->axisRect()->rect() : QRect(); }

void graph_panel::set_dialogs(dialogs d) {
    if (d.run_save_dialog) {
        dialog_seam.run_save_dialog = std::move(d.run_save_dialog);
    }
    if (d.prompt_text) {
        dialog_seam.prompt_text = std::move(d.prompt_text);
    }
    if (d.run_line_style) {
        dialog_seam.run_line_style = std::move(d.run_line_style);
    }
    if (d.run_menu) {
        dialog_seam.run_menu = std::move(d.run_menu);
    }
}

void graph_panel::set_point_budget(std::size_t points) {
    budget = std::max<std::size_t>(points, 1);
    update_memory_label();
}

// ---- theme -----------------------------------------------------------------

void graph_panel::apply_theme_colors() {
    const QPalette pal = palette();
    const bool dark = core::theme::is_dark(pal);
    const QColor window = pal.color(QPalette::Window);
    const QColor text = pal.color(QPalette::WindowText);
    plot->setBackground(QBrush(window));
    // The plot's background is under the axis rect already: filling the rect
    // again in the same colour would only cost a pass over its pixels.
    plot->axisRect()->setBackground(QBrush(Qt::NoBrush));
    QColor major = theme->grid_line(dark);
    QColor minor = major;
    minor.setAlphaF(std::min(1.0f, static_cast<float>(major.alphaF() * 0.8)));
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
        QPen gp(major, 0.5);
        gp.setCosmetic(true);
        axis->grid()->setPen(gp);
        QPen zp = gp;
        axis->grid()->setZeroLinePen(zp);
        QPen sp(minor, 0.5);
        sp.setCosmetic(true);
        axis->grid()->setSubGridPen(sp);
        axis->setBasePen(QPen(text));
        axis->setTickPen(QPen(text));
        axis->setSubTickPen(QPen(text));
        axis->setTickLabelColor(text);
        axis->setLabelColor(text);
    }
    for (QCPAxis* axis : {plot->xAxis2, plot->yAxis2}) {
        axis->setBasePen(QPen(text));
    }
    title->setTextColor(text);
    if (export_label) {
        style_export_label();
    }
    dirty = true;
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void graph_panel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && plot) {
        apply_theme_colors();
    }
}

void graph_panel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    legend->reposition();
}

// ---- intake and records ------------------------------------------------------

void graph_panel::connect_poller(const core::poller_handle& handle) {
    if (handle.bind_device_added) {
        handle.bind_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    }
    if (handle.bind_device_removed) {
        handle.bind_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    }
    if (handle.bind_channels_updated) {
        handle.bind_channels_updated(
            this,
            [this](const QString& serial, const QList<core::channel_snapshot>& snap) {
                on_channels_updated(serial, snap);
            },
            Qt::DirectConnection);
    }
}

void graph_panel::set_test_serial(const QString& serial) { test_serial = serial; }

void graph_panel::set_clock(std::function<qint64()> clock, graph::clock_follow::steady_source steady) {
    clock_follow.set_clocks(clock, std::move(steady));
    clock_ms = clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void graph_panel::on_channels_updated(const QString&, const QList<core::channel_snapshot>& snapshots) {
    const QMutexLocker lock(&latest_mutex);
    for (const auto& s : snapshots) {
        if (s.valid) {
            // A repeat is a reading already taken, stamped anew, and a reading
            // carried along with a sibling's update keeps its own time: neither
            // is a new point. Readings of one batch come in time order, the
            // newest is kept until the sample tick.
            if (s.repeat) {
                continue;
            }
            const double t = static_cast<double>(s.timestamp.toMSecsSinceEpoch());
            auto& entry = latest_samples[s.channel_id];
            if (entry.has_value && !graph::is_later_reading(t, s.taken_ns, entry.time_ms, entry.taken_ns)) {
                continue;
            }
            if (entry.late_after) {
                entry.late_before = true;
                entry.late_after = false;
            }
            entry.has_value = true;
            entry.time_ms = t;
            entry.taken_ns = s.taken_ns;
            entry.value = s.value;
            entry.unit = s.unit;
        } else if (s.stale) {
            // The source's one rule of lateness breaks the curve here.
            latest_samples[s.channel_id].late_after = true;
        }
    }
}

void graph_panel::on_math_channels_updated(const QList<core::channel_snapshot>& snap) {
    const QMutexLocker lock(&latest_mutex);
    for (const auto& s : snap) {
        auto& entry = latest_samples[s.channel_id];
        entry.has_value = true;
        entry.time_ms = static_cast<double>(s.timestamp.toMSecsSinceEpoch());
        entry.taken_ns = s.taken_ns;
        entry.value = s.valid ? s.value : std::nan("");
        entry.unit = s.unit;
        entry.series = s.series;
    }
}

void graph_panel::on_device_added(const core::device_info& info) {
    QStringList ids;
    for (const auto& ch : info.channels) {
        ids << ch.id;
        auto it = channels.find(ch.id);
        if (it != channels.end()) {
            it->gateway_serial = info.gateway_serial;
            if (it->series.unit.isEmpty()) {
                it->series.unit = ch.unit;
            }
            continue;
        }
        channel_state record;
        record.series.unit = ch.unit;
        record.default_label = core::app_config::default_label(ch.id, ch.description);
        record.name = config->has_custom_alias(ch.id, ch.description) ? config->alias(ch.id) : record.default_label;
        record.serial = info.serial;
        record.gateway_serial = info.gateway_serial;
        channels.insert(ch.id, std::move(record));
    }
    device_channels.insert(info.serial, ids);
    const QStringList all = channels.keys();
    for (const auto& id : all) {
        on_graph_channel_toggled(id, config->graph_checked(id));
    }
    // A channel seen before may have learnt its unit only now.
    rebuild_legend();
}

void graph_panel::on_device_removed(const QString& serial) {
    const double now = static_cast<double>(clock_ms());
    const bool is_test = serial == test_serial && !test_serial.isEmpty();
    for (const auto& id : device_channels.value(serial)) {
        auto it = channels.find(id);
        if (it == channels.end()) {
            continue;
        }
        if (is_test) {
            graph::clear_series(it->series);
            it->series.drawn_count = 0;
            it->series.drawn_x_min = std::nan("");
        } else {
            graph::mark_removed(it->series, now, log_y, window_ms());
        }
    }
    device_channels.remove(serial);
    dirty = true;
    if (is_test) {
        update_memory_label();
    }
}

void graph_panel::on_math_channel_defs_changed(const QList<core::math_channel_def>& defs) {
    QSet<QString> new_ids;
    for (const auto& d : defs) {
        new_ids.insert(d.id);
    }
    for (const auto& id : std::as_const(math_ids)) {
        if (new_ids.contains(id)) {
            continue;
        }
        auto it = channels.find(id);
        if (it != channels.end()) {
            remove_curve(*it);
            channels.erase(it);
        }
    }
    math_ids = new_ids;
    QStringList ids;
    for (const auto& d : defs) {
        ids << d.id;
        const QString def_label = core::app_config::default_label(d.id, d.name);
        const QString shown = config->has_custom_alias(d.id, d.name) ? config->alias(d.id) : def_label;
        auto it = channels.find(d.id);
        if (it != channels.end()) {
            it->default_label = def_label;
            it->name = shown;
            // A math channel's unit is a name the user gives its values: they
            // stay what they were, so there is nothing to convert.
            take_unit(d.id, *it, d.unit, {});
            if (it->graph) {
                it->graph->setName(shown);
            }
            continue;
        }
        channel_state record;
        record.default_label = def_label;
        record.name = shown;
        record.serial = math_serial;
        record.series.unit = d.unit;
        channels.insert(d.id, std::move(record));
        if (config->graph_checked(d.id)) {
            on_graph_channel_toggled(d.id, true);
        }
    }
    device_channels.insert(math_serial, ids);
    rebuild_legend();
    dirty = true;
}

void graph_panel::assign_default_pen(channel_state& record) {
    const auto& cycle = theme->colour_cycle;
    const QColor c = cycle.empty() ? QColor(Qt::blue) : cycle[static_cast<std::size_t>(color_index) % cycle.size()];
    record.pen = QPen(c, 1.5);
    ++color_index;
}

void graph_panel::on_graph_channel_toggled(const QString& channel_id, bool checked) {
    auto it = channels.find(channel_id);
    if (it == channels.end()) {
        it = channels.insert(channel_id, channel_state{});
    }
    channel_state& record = *it;
    if (checked && config->ostrel_visible(record.gateway_serial)) {
        if (record.graph) {
            return;
        }
        const QString a = config->alias(channel_id);
        record.name = (!a.isEmpty() && a != record.default_label) ? a : record.default_label;
        if (record.pen.style() == Qt::NoPen) {
            assign_default_pen(record);
            const QColor c = config->graph_line_color(channel_id);
            if (c.isValid()) {
                record.pen.setColor(c);
            }
            const double w = config->graph_line_width(channel_id);
            if (w >= 0) {
                record.pen.setWidthF(w);
            }
            const int st = config->graph_line_style(channel_id);
            if (st >= 0) {
                record.pen.setStyle(static_cast<Qt::PenStyle>(st));
            }
        }
        add_curve(record);
        // A re-shown channel must be built even when its window is unchanged.
        record.series.invalidate_for_show();
        rebuild_legend();
        dirty = true;
        return;
    }
    if (record.graph) {
        remove_curve(record);
        rebuild_legend();
        dirty = true;
    }
}

void graph_panel::on_ostrel_hidden_changed(const QString&, bool) {
    const QStringList all = channels.keys();
    for (const auto& id : all) {
        on_graph_channel_toggled(id, config->graph_checked(id));
    }
}

void graph_panel::on_alias_changed(const QString& channel_id, const QString& alias) {
    auto it = channels.find(channel_id);
    if (it == channels.end()) {
        return;
    }
    it->name = (alias.isEmpty() || alias == it->default_label) ? it->default_label : alias;
    if (it->graph) {
        it->graph->setName(it->name);
    }
    rebuild_legend();
}

void graph_panel::on_channel_points_batch_added(const QList<core::channel_points>& batch) {
    const double window = window_ms();
    for (const auto& entry : batch) {
        auto it = channels.find(entry.channel_id);
        if (it == channels.end()) {
            continue;
        }
        for (const auto& p : entry.points) {
            if (std::isfinite(p.x())) {
                graph::append_to_series(it->series, p, log_y, window);
            }
        }
        auto& s = it->series;
        if (!s.linear.points.empty()) {
            const double cutoff = s.linear.points.back().x() - window;
            graph::trim_samples(s.linear, cutoff, graph::max_raw_points);
            if (log_y) {
                graph::trim_samples(s.positive, cutoff, graph::max_raw_points);
            }
        }
    }
    dirty = true;
}

// ---- sample tick ---------------------------------------------------------------

graph::unit_conversion graph_panel::device_unit_conversion() {
    // The conversion the Sources tab applies to its extremes.
    return [](double value, const QString& from, const QString& to) {
        return core::try_convert_unit_by_name(value, from, to);
    };
}

bool graph_panel::take_unit(const QString& id, channel_state& record, const QString& unit,
                            const graph::unit_conversion& convert) {
    const QString old_unit = record.series.unit;
    const auto change = graph::note_unit(record.series, unit, convert, log_y, window_ms());
    if (change == graph::unit_change::cleared) {
        if (record.graph) {
            record.graph->data()->clear();
        }
        const QString time = QLocale().toString(QTime::currentTime(), QStringLiteral("HH:mm:ss"));
        unit_note->setText(tr("%1: history cleared at %2, its unit changed from %3 to %4")
                               .arg(record.name, time, old_unit, record.series.unit));
        unit_note->setVisible(true);
        SORVIK_LOG_INFO("graph history of {} cleared: unit '{}' does not convert to '{}'", id.toStdString(),
                        sorvik::common::string::clip(old_unit.toStdString()),
                        sorvik::common::string::clip(record.series.unit.toStdString()));
    }
    if (change != graph::unit_change::none) {
        dirty = true;
        update_memory_label();
    }
    return old_unit != record.series.unit;
}

void graph_panel::on_sample_tick() {
    QHash<QString, latest_sample> taken;
    {
        const QMutexLocker lock(&latest_mutex);
        taken = std::move(latest_samples);
        latest_samples = {};
    }
    if (const auto step = clock_follow.look()) follow_clock_step(*step);
    graph::sample_tick_params params;
    params.now_ms = static_cast<double>(clock_ms());
    params.window_ms = window_ms();
    params.log_y = log_y;

    bool changed = false;
    bool units_changed = false;
    bool any_points = false;
    std::vector<graph::channel_series*> all;
    all.reserve(static_cast<std::size_t>(channels.size()));
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        // The twin the preferences choose (stored or clicked): the raw one where
        // calibration is off. A math channel has no twin and no entry.
        QString source = it.key();
        if (!config->apply_calibration(it.key())) {
            source += core::uncalibrated_suffix();
        }
        graph::tick_reading in;
        const auto t = taken.constFind(source);
        if (t != taken.cend()) {
            if (t->has_value) {
                in.reading = QPointF(clock_follow.place(t->time_ms, t->taken_ns), t->value);
                // A new display unit: the history goes over to it.
                if (take_unit(it.key(), *it, t->unit,
                              math_ids.contains(it.key()) ? graph::unit_conversion{} : device_unit_conversion())) {
                    units_changed = true;
                    changed = true;
                }
            }
            in.late_before = t->late_before;
            in.late_after = t->late_after;
            in.series = t->series;
        }
        changed = graph::sample_channel(it->series, in, params) || changed;
        any_points = any_points || !it->series.linear.points.empty();
        all.push_back(&it->series);
    }
    // One budget for all stores; the oldest raw samples give way first.
    graph::enforce_budget(all, budget);
    if (units_changed) {
        rebuild_legend();
    }
    if (any_points) {
        live_edge_ms = params.now_ms;
        if (live_view) {
            dirty = true;
        }
    }

    if (changed) {
        if (live_view || auto_scale_x) {
            dirty = true;
        } else {
            for (const auto& record : std::as_const(channels)) {
                const auto& q = record.series.linear.points;
                if (record.graph && !q.empty() && q.front().x() <= x_max && q.back().x() >= x_min) {
                    dirty = true;
                    break;
                }
            }
        }
        update_memory_label();
    }
}

void graph_panel::follow_clock_step(const common::timing::wall_clock_step& step) {
    SORVIK_LOG_INFO("graph: the system clock moved by {} ms: {}", step.by.count(),
                    step.by.count() < 0 ? "the history moves with it" : "the curves break at the step");
    for (auto& record : channels) graph::follow_clock_step(record.series, step, log_y, window_ms());
    if (step.by.count() < 0) {
        // What the view showed stays in view.
        const double by = static_cast<double>(step.by.count());
        live_edge_ms += by;
        set_x_range(x_min + by, x_max + by);
    }
    dirty = true;
}

void graph_panel::update_memory_label() {
    std::size_t count = 0;
    for (const auto& record : std::as_const(channels)) {
        count += record.series.counted_points();
    }
    // The label counts 16 bytes a point; the tooltip tells what the points
    // really hold in memory, the figure the limit is kept in.
    const auto points = static_cast<double>(count);
    memory_label->setText(graph::memory_text(16.0 * points));
    memory_label->setToolTip(
        tr("Approximate RAM used by all raw sample buffers") + QLatin1Char('\n') +
        tr("Resident memory of the buffers: %1 (%2 bytes a point)")
            .arg(graph::memory_text(graph::resident_bytes_per_point * points))
            .arg(graph::resident_bytes_per_point, 0, 'f', 0) +
        QLatin1Char('\n') +
        tr("Limit for all buffers together: %1")
            .arg(graph::memory_amount(graph::resident_bytes_per_point * static_cast<double>(budget))));
}

// ---- curves ----------------------------------------------------------------------

void graph_panel::add_curve(channel_state& record) {
    record.graph = new clipped_graph(plot->xAxis, plot->yAxis);  // the plot owns it
    record.graph->setName(record.name);
    record.graph->setPen(record.pen);
    record.graph->setAntialiased(true);
    // The curve arrives reduced to each pixel column's extremes. The plot's
    // own sampling would bucket it again on its own pixel grid, once it holds
    // more than two points a pixel, and draw a zigzag of its minima and
    // maxima: twice the segments and a line that wobbles half a pixel.
    record.graph->setAdaptiveSampling(false);
}

void graph_panel::remove_curve(channel_state& record) {
    if (record.graph) {
        plot->removeGraph(record.graph);
        record.graph = nullptr;
    }
}

void graph_panel::set_curve_runs(channel_state& record, const std::vector<QPolygonF>& runs) {
    const QPolygonF joined = graph::join_runs(runs);
    QVector<QCPGraphData> data;
    data.reserve(joined.size());
    for (const QPointF& p : joined) {
        data.append(QCPGraphData(p.x() / 1000.0, p.y()));
    }
    record.graph->data()->set(data, true);
}

void graph_panel::append_curve_points(channel_state& record, const QPolygonF& points) {
    auto data = record.graph->data();
    for (const QPointF& p : points) {
        if (std::isnan(p.y())) {
            // A marker starts a new run only after a run with points.
            if (!data->isEmpty() && !std::isnan((data->constEnd() - 1)->value)) {
                data->add(QCPGraphData(p.x() / 1000.0, p.y()));
            }
        } else {
            data->add(QCPGraphData(p.x() / 1000.0, p.y()));
        }
    }
}

int graph_panel::curve_point_count(const QString& id) const {
    const auto it = channels.constFind(id);
    if (it == channels.cend() || !it->graph) {
        return -1;
    }
    int n = 0;
    for (auto d = it->graph->data()->constBegin(); d != it->graph->data()->constEnd(); ++d) {
        n += std::isnan(d->value) ? 0 : 1;
    }
    return n;
}

void graph_panel::rebuild_legend() {
    struct item {
        bool math;
        QString id;
        QString serial;
    };
    std::vector<item> items;
    for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
        if (it->graph) {
            items.push_back({it->serial == math_serial, it.key(), it->serial});
        }
    }
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
        return graph::legend_less(a.math, a.serial, a.id, b.math, b.serial, b.id);
    });
    int width = 0;
    for (const auto& e : items) {
        const auto& record = channels[e.id];
        if (record.name == record.default_label) {
            width = std::max(width, static_cast<int>(e.id.size()));
        }
    }
    legend_ids.clear();
    QList<legend_entry> entries;
    for (const auto& e : items) {
        const auto& record = channels[e.id];
        QString label = record.name;
        if (record.name == record.default_label) {
            const QString description = record.default_label.mid(e.id.size() + 4);
            label = core::app_config::padded_label(e.id, description, width, QStringLiteral(" -- "));
        }
        if (!record.series.unit.isEmpty()) {
            label += QStringLiteral(" [%1]").arg(record.series.unit);
        }
        entries.append({record.pen, label});
        legend_ids << e.id;
    }
    legend->set_entries(std::move(entries));
}

// ---- axes ----------------------------------------------------------------------------

bool graph_panel::set_x_range(double a, double b) {
    const auto r = graph::x_range_candidate(a, b);
    if (!r) {
        return false;
    }
    x_min = r->lo;
    x_max = r->hi;
    apply_x_axis();
    return true;
}

void graph_panel::set_x_range_ms(double a, double b) {
    if (set_x_range(a, b)) {
        dirty = true;
    }
}

bool graph_panel::set_y_range(double lo, double hi) {
    const auto r = graph::y_range_candidate(lo, hi, log_y);
    if (!r) {
        return false;
    }
    apply_y_axis(r->lo, r->hi);
    // Only what the axis took counts, so auto scale keeps trying to follow.
    const QCPRange shown = plot->yAxis->range();
    if (shown.lower != r->lo || shown.upper != r->hi) {
        SORVIK_LOG_WARNING("graph Y axis refused the range {} .. {}", r->lo, r->hi);
        apply_y_axis(y_min, y_max);
        return false;
    }
    y_min = r->lo;
    y_max = r->hi;
    return true;
}

void graph_panel::apply_x_axis() { plot->xAxis->setRange(x_min / 1000.0, x_max / 1000.0); }

void graph_panel::apply_y_axis(double lo, double hi) { plot->yAxis->setRange(lo, hi); }

void graph_panel::fit_x_to_data() {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (const auto& record : std::as_const(channels)) {
        const auto& st = record.series.linear;
        if (record.graph && !st.points.empty()) {
            // The levels may hold history the raw queue no longer has.
            lo = std::min(lo, st.oldest_x());
            hi = std::max(hi, st.points.back().x());
        }
    }
    if (lo < hi) {
        const double margin = 0.02 * (hi - lo);
        set_x_range(lo - margin, hi + margin);
    }
}

void graph_panel::follow_live_x() {
    double hi = -DBL_MAX;
    bool any = false;
    for (const auto& record : std::as_const(channels)) {
        const auto& q = record.series.linear.points;
        if (!q.empty()) {
            hi = std::max(hi, q.back().x());
            any = true;
        }
    }
    if (any) {
        hi = std::max(hi, live_edge_ms);
        set_x_range(hi - live_window_secs * 1000.0, hi);
    }
}

void graph_panel::update_x_tick_count(int width) {
    if (width <= 0) {
        return;
    }
    const QFontMetrics fm(plot->xAxis->tickLabelFont());
    int w = fm.horizontalAdvance(QStringLiteral("hh:mm:ss.zzz"));
    const QLocale locale;
    for (int day = 1; day <= 7; ++day) {
        w = std::max(w,
                     fm.horizontalAdvance(locale.dayName(day, QLocale::ShortFormat) + QStringLiteral(" dd/MM/yyyy")));
    }
    const int c = width / (w + 32);
    // The ticker rounds its step to a readable one, which can almost double the
    // count asked for: ask for half of what fits so the labels never overlap.
    const int ticks = std::clamp(c / 2 + 1, 2, 8);
    auto ticker = plot->xAxis->ticker();
    if (ticker && ticker->tickCount() != ticks) {
        ticker->setTickCount(ticks);
    }
}

// Values beyond what any axis can show are drawn clipped at the canvas edge;
// the note in the plot's corner says so and gives the values in view.
void graph_panel::update_off_scale_note(bool shown, double lo, double hi) {
    if (!shown) {
        if (off_scale_note) {
            off_scale_note->setVisible(false);
        }
        return;
    }
    if (!off_scale_note) {
        off_scale_note = new QCPItemText(plot);
        off_scale_note->setClipToAxisRect(true);
        off_scale_note->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
        off_scale_note->position->setType(QCPItemPosition::ptAxisRectRatio);
        off_scale_note->position->setCoords(0.0, 0.0);
        off_scale_note->setPadding(QMargins(6, 4, 6, 4));
    }
    const QPalette pal = palette();
    off_scale_note->setColor(pal.color(QPalette::WindowText));
    off_scale_note->setBrush(QBrush(pal.color(QPalette::Window)));
    off_scale_note->setPen(QPen(pal.color(QPalette::WindowText)));
    const QLocale locale;
    off_scale_note->setText(
        tr("Off scale: values in view from %1 to %2; an axis shows at most \u00b1%3, curves beyond are "
           "clipped")
            .arg(locale.toString(lo, 'g', 4), locale.toString(hi, 'g', 4),
                 locale.toString(graph::value_limit, 'g', 4)));
    off_scale_note->setVisible(true);
}

QString graph_panel::off_scale_text() const {
    return off_scale_note && off_scale_note->visible() ? off_scale_note->text() : QString();
}

// ---- render tick -------------------------------------------------------------------

void graph_panel::on_render_tick() {
    if (!isVisible() || !dirty) {
        return;
    }
    dirty = false;
    update_memory_label();
    if (auto_scale_x) {
        fit_x_to_data();
    } else if (live_view) {
        follow_live_x();
    }
    const double x0 = x_min;
    const double x1 = x_max;
    const int width = canvas_rect().width();
    const int target = std::max(width, 100);
    double ymin = DBL_MAX;
    double ymax = -DBL_MAX;
    bool found = false;
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        channel_state& record = *it;
        if (!record.graph) {
            continue;
        }
        auto r = graph::render_channel(record.series, log_y, x0, x1, target, width);
        if (r.y_found) {
            ymin = std::min(ymin, r.y_min);
            ymax = std::max(ymax, r.y_max);
            found = true;
        }
        if (r.rescanned) {
            SORVIK_LOG_WARNING("graph gap lookup missed a marker on channel {}, rescanning", it.key().toStdString());
        }
        if (r.what == graph::render_result::action::full) {
            // Readings a pixel column in view: where the raw queue no longer
            // reaches back to the window's start, its share is scaled to the window.
            const auto& raw = record.series.store(log_y).points;
            const double from = std::max(x0, raw.front().x());
            const double span = std::min(x1, raw.back().x()) - from;
            double readings = static_cast<double>(graph::find_window(raw, x0, x1).count());
            if (span > 0 && from > x0) {
                readings *= (std::min(x1, raw.back().x()) - x0) / span;
            }
            static_cast<clipped_graph*>(record.graph)
                ->set_dense(width > 0 && readings >= graph::dense_readings_per_column * width);
        }
        switch (r.what) {
        case graph::render_result::action::full: set_curve_runs(record, r.runs); break;
        case graph::render_result::action::incremental: append_curve_points(record, r.appended); break;
        default: break;
        }
    }
    if (auto_scale_y && found) {
        if (const auto next = graph::y_autoscale(log_y, ymin, ymax, {y_min, y_max})) {
            set_y_range(next->lo, next->hi);
        }
    }
    update_off_scale_note(found && (ymax > graph::value_limit || ymin < -graph::value_limit), ymin, ymax);
    update_window_box();
    plot->replot();
}

void graph_panel::on_log_y_changed(bool checked) {
    log_y = checked;
    for (auto& record : channels) {
        record.series.invalidate_caches();
        graph::clear_samples(record.series.positive);
        if (log_y) {
            graph::rebuild_positive(record.series, window_ms());
        }
    }
    if (checked) {
        plot->yAxis->setScaleType(QCPAxis::stLogarithmic);
        plot->yAxis->setTicker(QSharedPointer<decade_log_ticker>::create());
    } else {
        plot->yAxis->setScaleType(QCPAxis::stLinear);
        plot->yAxis->setTicker(QSharedPointer<power_label_ticker>::create());
    }
    plot->yAxis->setSubTicks(checked);
    plot->yAxis->grid()->setSubGridVisible(checked);
    set_y_range(y_min, y_max);
    dirty = true;
    on_render_tick();
}

// ---- controls ----------------------------------------------------------------------

void graph_panel::on_live_view_changed(bool checked) {
    live_view = checked;
    dirty = true;
    update_live_view_box();
    update_window_box();
}

void graph_panel::on_live_window_changed(double val) {
    live_window_secs = graph::live_window_from_box(val);
    config->set_live_window_secs(live_window_secs);
    dirty = true;
}

void graph_panel::on_sample_interval_changed(int ms) {
    sample_interval = std::clamp<std::int64_t>(ms, 100, 60'000);
    sample_timer.setInterval(static_cast<int>(sample_interval));
    config->set_graph_sample_interval(std::chrono::milliseconds(sample_interval));
    update_interval_warning();
    on_buffer_days_changed(buffer_days);
}

void graph_panel::on_buffer_days_changed(int days) {
    buffer_days = std::clamp(days, 1, 365);
    buffer_label->setText(tr("(%1 d window)").arg(buffer_days));
    update_memory_label();
}

void graph_panel::on_auto_scale_x_changed(bool checked) {
    auto_scale_x = checked;
    dirty = true;
    update_window_box();
}

void graph_panel::on_auto_scale_y_changed(bool checked) {
    auto_scale_y = checked;
    dirty = true;
}

void graph_panel::on_show_legend_changed(bool checked) {
    config->set_graph_legend_visible(checked);
    legend->set_shown(checked);
}

void graph_panel::update_interval_warning() {
    const auto p = config->server_client_polling_interval().count();
    interval_warning->setVisible(p > 0 && sample_interval < p);
}

void graph_panel::update_live_view_box() {
    const QSignalBlocker block(live_view_box);
    live_view_box->setChecked(live_view);
    live_view_box->setToolTip(live_view ? tr("Uncheck to stop following live data") : tr("Check to follow live data"));
}

void graph_panel::update_window_box() {
    const auto s = graph::window_box_for(live_view, auto_scale_x, live_window_secs, x_min, x_max);
    if (!s.enabled) {
        keep_focus_out_of(window_box);
    }
    const QSignalBlocker block(window_box);
    window_box->setEnabled(s.enabled);
    window_box->setToolTip(s.tooltip);
    // Each of these writes the field's text anew: only what changed is set, so
    // that a window being typed is not overwritten on the next render tick.
    if (window_box->decimals() != s.decimals) window_box->setDecimals(s.decimals);
    if (window_box->suffix() != s.suffix) window_box->setSuffix(s.suffix);
    if (window_box->textFromValue(window_box->value()) != window_box->textFromValue(s.value)) {
        window_box->setValue(s.value);
    }
}

// A field about to be greyed while it holds the keyboard focus would pass
// the focus on to the next field, text selected, where the next key would
// overwrite it: the focus goes to the plot instead, whose zoom or pan greys
// the field. Leaving the field first takes what was typed in it.
void graph_panel::keep_focus_out_of(QWidget* field) {
    const QWidget* focused = QApplication::focusWidget();
    if (field->isEnabled() && focused && (focused == field || field->isAncestorOf(focused))) {
        plot->setFocus(Qt::OtherFocusReason);
    }
}

// ---- keyboard ------------------------------------------------------------------------

void graph_panel::show_focus_mark(bool focused) { plot_frame->set_marked(focused); }

bool graph_panel::handle_plot_key(QKeyEvent* e) {
    const bool ctrl = e->modifiers().testFlag(Qt::ControlModifier);
    switch (e->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: zoom_keys(0.8, ctrl); return true;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: zoom_keys(1.25, ctrl); return true;
    case Qt::Key_Left: pan_keys(-0.1, 0.0); return true;
    case Qt::Key_Right: pan_keys(0.1, 0.0); return true;
    case Qt::Key_Up: pan_keys(0.0, 0.1); return true;
    case Qt::Key_Down: pan_keys(0.0, -0.1); return true;
    case Qt::Key_Home: reset_zoom(); return true;
    case Qt::Key_Menu: open_plot_menu(plot->mapToGlobal(canvas_rect().center())); return true;
    case Qt::Key_F10:
        if (e->modifiers().testFlag(Qt::ShiftModifier)) {
            open_plot_menu(plot->mapToGlobal(canvas_rect().center()));
            return true;
        }
        return false;
    default: return false;
    }
}

// A view the user moves stops following the data on that axis: the time axis
// leaves the live view and its auto scale, the value axis its auto scale.
void graph_panel::freeze_x() {
    if (auto_scale_x) {
        auto_scale_x = false;
        auto_scale_x_box->setChecked(false);
    }
    if (live_view) {
        live_view = false;
        update_live_view_box();
    }
}

void graph_panel::freeze_y() {
    if (auto_scale_y) {
        auto_scale_y = false;
        auto_scale_y_box->setChecked(false);
    }
}

// Keys zoom about the middle of the plot, as the wheel does about the pointer.
void graph_panel::zoom_keys(double factor, bool y_axis) {
    const QRect r = canvas_rect();
    zoom_at(QPointF(r.x() + r.width() / 2.0, r.y() + r.height() / 2.0), factor < 1.0 ? 120 : -120, y_axis);
}

// Moves the view by a share of its width (dx, later times positive) or height
// (dy, higher values positive), freezing what follows that axis.
void graph_panel::pan_keys(double dx, double dy) {
    if (dx != 0.0) {
        const double shift = dx * (x_max - x_min);
        set_x_range(x_min + shift, x_max + shift);
        freeze_x();
    }
    if (dy != 0.0) {
        const int h = canvas_rect().height();
        if (h > 0) {
            // A drag down by that many pixels raises the range.
            drag_y_min = y_min;
            drag_y_max = y_max;
            pan_y(dy * h);
        }
        freeze_y();
    }
    dirty = true;
    update_window_box();
}

// Back to following the live data with the values scaled to fit.
void graph_panel::reset_zoom() {
    live_view_box->setChecked(true);
    auto_scale_y_box->setChecked(true);
    dirty = true;
    on_render_tick();
}

void graph_panel::open_plot_menu(QPoint global) {
    QMenu menu(this);
    menu.setAccessibleName(tr("Graph"));
    QAction* reset = menu.addAction(tr("Reset zoom"));
    reset->setShortcut(QKeySequence(Qt::Key_Home));
    menu.addSeparator();
    QAction* edit_title = menu.addAction(tr("Edit graph title..."));
    QAction* edit_x = menu.addAction(tr("Edit X-axis label..."));
    QAction* edit_y = menu.addAction(tr("Edit Y-axis label..."));
    QList<QAction*> styles;
    if (!legend_ids.isEmpty()) {
        menu.addSeparator();
        for (const QString& id : std::as_const(legend_ids)) {
            const auto it = channels.constFind(id);
            styles.append(menu.addAction(tr("Line style of %1...").arg(it != channels.cend() ? it->name : id)));
        }
    }
    QAction* chosen = dialog_seam.run_menu(menu, global);
    if (!chosen) {
        return;
    }
    if (chosen == reset) {
        reset_zoom();
    } else if (chosen == edit_title) {
        edit_plot_text(0);
    } else if (chosen == edit_x) {
        edit_plot_text(1);
    } else if (chosen == edit_y) {
        edit_plot_text(2);
    } else if (const auto i = styles.indexOf(chosen); i >= 0) {
        on_legend_entry_clicked(static_cast<int>(i));
    }
}

// ---- mouse -------------------------------------------------------------------------

bool graph_panel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != plot) {
        return QWidget::eventFilter(watched, event);
    }
    const QRect canvas = canvas_rect();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !canvas.contains(e->position().toPoint())) {
            break;
        }
        dragging = true;
        drag_origin = e->position().toPoint();
        drag_x_min = static_cast<std::int64_t>(x_min);
        drag_x_max = static_cast<std::int64_t>(x_max);
        drag_y_min = y_min;
        drag_y_max = y_max;
        freeze_x();
        freeze_y();
        update_window_box();
        plot->setCursor(Qt::ClosedHandCursor);
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (dragging) {
            dragging = false;
            plot->setCursor(Qt::OpenHandCursor);
            return true;
        }
        break;
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!dragging) {
            plot->setCursor(canvas.contains(e->position().toPoint()) ? Qt::OpenHandCursor : Qt::PointingHandCursor);
            break;
        }
        const int w = canvas.width();
        if (w <= 0) {
            break;
        }
        const QPointF pos = e->position();
        const auto dx =
            static_cast<std::int64_t>((pos.x() - drag_origin.x()) * static_cast<double>(drag_x_max - drag_x_min) / w);
        set_x_range(static_cast<double>(drag_x_min - dx), static_cast<double>(drag_x_max - dx));
        pan_y(pos.y() - drag_origin.y());
        dirty = true;
        update_window_box();
        return true;
    }
    case QEvent::Resize: dirty = true; break;
    case QEvent::KeyPress:
        if (handle_plot_key(static_cast<QKeyEvent*>(event))) {
            return true;
        }
        break;
    case QEvent::ShortcutOverride: {
        // The plot's keys stay the plot's while it has the focus.
        auto* e = static_cast<QKeyEvent*>(event);
        switch (e->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home: e->accept(); return true;
        default: break;
        }
        break;
    }
    case QEvent::ContextMenu: open_plot_menu(static_cast<QContextMenuEvent*>(event)->globalPos()); return true;
    case QEvent::FocusIn: show_focus_mark(true); break;
    case QEvent::FocusOut: show_focus_mark(false); break;
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        if (!canvas.contains(e->position().toPoint())) {
            break;
        }
        const bool y_only = QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
        zoom_at(e->position(), e->angleDelta().y(), y_only);
        return true;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void graph_panel::pan_y(double dy) {
    const int h = canvas_rect().height();
    if (h <= 0) {
        return;
    }
    const auto r = graph::pan_y({drag_y_min, drag_y_max}, dy, h, log_y);
    set_y_range(r.lo, r.hi);
}

void graph_panel::zoom_at(QPointF position, int delta, bool y_axis) {
    const QRect r = canvas_rect();
    if (r.width() <= 0 || r.height() <= 0) {
        return;
    }
    const double factor = delta > 0 ? 0.8 : 1.25;
    if (!y_axis) {
        const double fx = (position.x() - r.x()) / r.width();
        zoom_x_by(fx, factor);
        freeze_x();
    } else {
        const double fy = (position.y() - r.y()) / r.height();
        zoom_y_by(fy, factor);
        freeze_y();
    }
    dirty = true;
    update_window_box();
}

// A zoom keeps the time under `fx` (0 left, 1 right) in place and stays
// between the narrowest span the time labels tell apart and the buffer's
// length; a step past a bound stops at it.
void graph_panel::zoom_x_by(double fx, double factor) {
    const double span = x_max - x_min;
    double next = span * factor;
    if (factor < 1.0) {
        next = std::min(span, std::max(next, min_zoom_span_ms));
    } else {
        next = std::max(span, std::min(next, window_ms()));
    }
    if (next != span && span > 0.0) {
        const auto r = graph::zoom_x({x_min, x_max}, fx, next / span);
        set_x_range(r.lo, r.hi);
    }
}

// A zoom of the values keeps the value under `fy` (0 top, 1 bottom) in place
// and stops where the tick labels could no longer be told apart.
void graph_panel::zoom_y_by(double fy, double factor) {
    auto next = graph::zoom_y({y_min, y_max}, fy, factor, log_y);
    if (factor < 1.0 && !log_y) {
        const double need = std::max(std::abs(y_min), std::abs(y_max)) * min_zoom_span_relative;
        if (next.hi - next.lo < need) {
            if (y_max - y_min <= need) {
                return;
            }
            const double keep = std::clamp(fy, 0.0, 1.0);
            const double anchor = y_max - keep * (y_max - y_min);
            next = {anchor - (1.0 - keep) * need, anchor + keep * need};
        }
    }
    set_y_range(next.lo, next.hi);
}

QString graph_panel::plot_title() const { return title->text(); }

void graph_panel::edit_plot_text(int target) {
    QString window_title;
    QString label;
    QString text;
    switch (target) {
    case 0:
        window_title = tr("Enter graph title");
        label = tr("Title:");
        text = title->text();
        break;
    case 1:
        window_title = tr("Enter X-axis label");
        label = tr("Label:");
        text = plot->xAxis->label();
        break;
    default:
        window_title = tr("Enter Y-axis label");
        label = tr("Label:");
        text = plot->yAxis->label();
        break;
    }
    const auto answer = dialog_seam.prompt_text(this, window_title, label, text);
    if (!answer) {
        return;
    }
    const QString value = answer->trimmed();
    switch (target) {
    case 0:
        title->setText(value);
        config->set_graph_title(value);
        break;
    case 1:
        plot->xAxis->setLabel(value);
        config->set_graph_x_axis_label(value);
        break;
    default:
        plot->yAxis->setLabel(value);
        config->set_graph_y_axis_label(value);
        break;
    }
    dirty = true;
}

// ---- export, reset, preferences ------------------------------------------------------

namespace {

// The extension of a name filter's first pattern: "png" for "PNG Images (*.png)".
QString filter_suffix(const QString& filter) {
    static const QRegularExpression pattern(QStringLiteral("\\*\\.([^\\s;)*]+)"));
    const QRegularExpressionMatch m = pattern.match(filter);
    return m.hasMatch() ? m.captured(1) : QString();
}

}  // namespace

void graph_panel::on_save_png_clicked() {
    QFileDialog dialog(this, tr("Save Graph as PNG"), QString(), tr("PNG Images (*.png)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // A name typed without an extension gets the chosen filter's. The dialog
    // adds it itself, so that it asks about overwriting the file that will
    // be written.
    dialog.setDefaultSuffix(filter_suffix(dialog.selectedNameFilter()));
    connect(&dialog, &QFileDialog::filterSelected, &dialog,
            [&dialog](const QString& filter) { dialog.setDefaultSuffix(filter_suffix(filter)); });
    if (dialog_seam.run_save_dialog(dialog) != QDialog::Accepted) {
        return;
    }
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.first().isEmpty()) {
        return;
    }
    export_png(files.first());
}

namespace {

// Writes the image as a PNG file; empty when it is written, else the system's
// reason. Written in place: the path may be a pipe or a device the user chose.
QString write_png(const QImage& image, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return file.errorString();
    }
    QImageWriter writer(&file, "PNG");
    if (!writer.write(image)) {
        return file.error() != QFileDevice::NoError ? file.errorString() : writer.errorString();
    }
    if (!file.flush() || file.error() != QFileDevice::NoError) {
        return file.errorString();
    }
    file.close();
    return {};
}

}  // namespace

QFuture<bool> graph_panel::export_png(const QString& path) {
    // Drawn as shown, legend overlay included; encoding and writing run off
    // the GUI thread.
    const QImage image = plot->grab(QRect(QPoint(0, 0), QSize(-1, -1))).toImage();
    // Only the newest save speaks in the window: an older one may end later.
    const int save = ++export_count;
    QPointer<graph_panel> guard(this);
    return QtConcurrent::run(QThreadPool::globalInstance(), [image, path] { return write_png(image, path); })
        .then([path, guard, save](const QString& reason) {
            // A path is the user's text: quoted as every outside text is.
            const std::string where = sorvik::common::string::clip(path.toStdString());
            if (reason.isEmpty()) {
                SORVIK_LOG_INFO("saving png at {} is finished with success", where);
            } else {
                SORVIK_LOG_WARNING("failed to save png at {}: {}", where, reason.toStdString());
            }
            // Told in the window; the panel may be gone by now.
            QMetaObject::invokeMethod(
                qApp,
                [guard, path, reason, save] {
                    if (guard && guard->export_count == save) {
                        guard->show_export_result(path, reason);
                    }
                },
                Qt::QueuedConnection);
            return reason.isEmpty();
        });
}

void graph_panel::show_export_result(const QString& path, const QString& reason) {
    if (reason.isEmpty()) {
        export_label->clear();
        export_label->setVisible(false);
        return;
    }
    export_label->setText(tr("Could not save the graph to %1: %2").arg(QDir::toNativeSeparators(path), reason));
    style_export_label();
    export_label->setVisible(true);
}

void graph_panel::style_export_label() {
    // The theme's error colour for the palette now in use: taken again when the
    // palette changes, so the text stays readable after a switch of theme.
    const QColor c = theme->error_text(palette());
    export_label->setStyleSheet(QStringLiteral("color: %1;").arg(c.name()));
}

void graph_panel::on_reset_graph_clicked() {
    {
        const QMutexLocker lock(&latest_mutex);
        latest_samples.clear();
    }
    for (auto& record : channels) {
        auto& s = record.series;
        graph::clear_series(s);
        s.window_x_min = std::nan("");
        s.window_x_max = std::nan("");
        s.window_count = -1;
        s.drawn_count = 0;
        s.drawn_x_min = std::nan("");
        s.drawn_raw = false;
        if (record.graph) {
            record.graph->data()->clear();
        }
    }
    unit_note->clear();
    unit_note->setVisible(false);
    update_memory_label();
    dirty = true;
}

void graph_panel::on_config_reset() {
    title->setText(config->graph_title());
    plot->xAxis->setLabel(config->graph_x_axis_label());
    plot->yAxis->setLabel(config->graph_y_axis_label());

    live_window_secs = std::clamp(config->live_window_secs(), 1, 2'592'000);
    {
        const QSignalBlocker block(window_box);
        window_box->setValue(live_window_secs);
    }
    sample_interval = std::clamp<std::int64_t>(config->graph_sample_interval().count(), 100, 60'000);
    {
        const QSignalBlocker block(sample_interval_box);
        sample_interval_box->setValue(static_cast<int>(sample_interval));
    }
    sample_timer.setInterval(static_cast<int>(sample_interval));
    update_interval_warning();
    {
        const QSignalBlocker block(legend_box);
        legend_box->setChecked(config->graph_legend_visible());
    }
    legend->reload_from_config();

    for (auto it = channels.begin(); it != channels.end(); ++it) {
        channel_state& record = *it;
        assign_default_pen(record);
        const QColor c = config->graph_line_color(it.key());
        if (c.isValid()) {
            record.pen.setColor(c);
        }
        const double w = config->graph_line_width(it.key());
        if (w >= 0) {
            record.pen.setWidthF(w);
        }
        const int st = config->graph_line_style(it.key());
        if (st >= 0) {
            record.pen.setStyle(static_cast<Qt::PenStyle>(st));
        }
        if (record.graph) {
            record.graph->setPen(record.pen);
        }
    }
    rebuild_legend();
    dirty = true;
}

void graph_panel::on_legend_entry_clicked(int index) {
    if (index < 0 || index >= legend_ids.size()) {
        return;
    }
    const QString id = legend_ids[index];
    auto it = channels.find(id);
    if (it == channels.end()) {
        return;
    }
    line_style_dialog dialog(this);
    dialog.set_channel(it->name);
    dialog.set_pen(it->pen);
    if (dialog_seam.run_line_style(dialog) != QDialog::Accepted) {
        return;
    }
    // The dialog may have run the event loop: look the record up again.
    it = channels.find(id);
    if (it == channels.end()) {
        return;
    }
    it->pen = dialog.pen();
    if (it->graph) {
        it->graph->setPen(it->pen);
    }
    config->set_graph_line_color(id, it->pen.color());
    config->set_graph_line_width(id, it->pen.widthF());
    config->set_graph_line_style(id, static_cast<int>(it->pen.style()));
    rebuild_legend();
    dirty = true;
}

// ---- inspection --------------------------------------------------------------------

const graph::channel_series* graph_panel::series_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? nullptr : &it->series;
}

bool graph_panel::is_shown(const QString& id) const {
    const auto it = channels.constFind(id);
    return it != channels.cend() && it->graph != nullptr;
}

QPen graph_panel::pen_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? QPen() : it->pen;
}

QString graph_panel::name_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? QString() : it->name;
}

}  // namespace sorvik::view::ui
