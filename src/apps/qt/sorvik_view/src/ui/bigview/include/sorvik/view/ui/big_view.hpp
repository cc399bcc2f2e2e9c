#pragma once
// The Big View tab: the live value of every ticked channel, one row each, in
// the largest bold monospaced size at which all rows fit the tab.

#include <array>

#include <QHash>
#include <QLabel>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/core/records.hpp"

class QGridLayout;
class QTimer;

namespace sorvik::view::core {
class app_config;
struct poller_handle;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

// A label that never asks for width (the view sets column widths itself) and
// can draw a dotted leader line beside its text.
class grid_cell_label : public QLabel {
public:
    explicit grid_cell_label(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Puts the text at the leading (Qt::AlignLeading) or trailing side of the
    // cell as the widget's layout direction has it, whatever the direction of
    // the text itself: an Arabic name stays at the start of its row like any
    // other, and its leader runs from its end to the value.
    void set_side(Qt::Alignment side);
    // Where the text is drawn, and the leader line beside it in the room left
    // (a null line when there is none): the two never overlap.
    QRect text_rect() const;
    QLine leader_line() const;

    bool leader = false;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    Qt::Alignment side = Qt::AlignLeading;
};

// Pixel widths of the five grid columns: label, integer part, fraction, gap, unit.
using column_widths = std::array<int, 5>;

// The texts whose widths decide the columns (see big_view_text_fit.hpp).
struct big_view_measured_texts;

class big_view : public QWidget {
    Q_OBJECT

public:
    explicit big_view(core::app_config* config, QWidget* parent = nullptr);
    ~big_view() override;

    void connect_poller(const core::poller_handle& handle);

    // What one placed row shows, top to bottom; for tests and diagnostics.
    struct shown_row {
        QString channel_id;
        QString label;
        QString integer;
        QString fraction;
        QString message;
        QString unit;
        QString label_tooltip;
        bool showing_message = false;
        // Shown greyed: the last reading of a channel that stopped reporting.
        bool stale = false;
        QString tooltip;
        QRect label_rect, integer_rect, fraction_rect, message_rect, unit_rect;
    };
    QList<shown_row> shown_rows() const;
    // The pixel size of the last layout; 0 before the first.
    int font_pixel_size() const { return current_pixel_size; }
    int refresh_interval_ms() const;
    // How many times the rows were measured and laid out; a hidden view does no layout
    // work and catches up when it is shown. Changes to the rows (devices arriving or
    // leaving, toggles, preferences) are gathered and laid out once: device changes on
    // the next refresh tick, the others on the next event-loop turn.
    int relayout_count() const { return relayouts; }
    // How many times the rows' wanted states and labels were taken from the ticks;
    // a burst of toggles takes them once.
    int visibility_pass_count() const { return visibility_passes; }
    // How many times the rows were placed in the grid; a hidden view places none.
    int row_placement_count() const { return row_placements; }
    // How many times the grid set the geometry of its widgets (one pass over all rows).
    int grid_layout_count() const { return grid_layouts; }

    // Small whatever the rows: the view never forces its window to grow. The height is
    // what the rows need at the smallest legible size, so that a scroll area around the
    // view scrolls them instead of shrinking them further.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    static constexpr int min_legible_pixel_size = 12;
    // A label longer than this many characters is measured cut to that length, so
    // that a long alias or id cannot shrink the numbers to nothing; it then shows as
    // much of itself as its column holds, a blank before the number. An alias keeps
    // its start; an id is cut (to at most max_id_chars when measured) so that its
    // channel number, the part where it differs from ids alike, and the description
    // stay readable. A cut label shows its whole text in its tooltip.
    static constexpr int max_label_chars = 40;
    static constexpr int max_id_chars = max_id_chars_beside_text;

    // The reading handler of channels_updated (the serial is not used).
    void on_channels_updated(const QList<core::channel_snapshot>& snapshots);
    // The refresh timer's tick: shows the latest readings.
    void on_refresh_tick();

public slots:
    void on_bigview_channel_toggled(QString channel_id, bool checked);
    void on_math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
    void on_ostrel_hidden_changed(QString ostrel_serial, bool hidden);
    void on_device_added(sorvik::view::core::device_info info);
    void on_device_removed(QString serial);
    void on_alias_changed(QString channel_id, QString alias);
    void on_bigview_show_aliases_changed(bool show);
    void on_bigview_show_units_changed(bool show);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct cell;

    void refresh_visibility();
    // Takes each cell's wanted state from the ticks and hidden gateways; true when
    // any changed.
    bool update_visibility();
    // Takes in the devices that arrived since: on a refresh tick, on show, or for a
    // reader of the rows.
    void sync_visibility() const;
    // The set of shown rows changed: they are placed again with the next layout.
    void rows_changed();
    void rebuild_labels();
    void rebuild_rows();
    // Re-places the rows in the grid if the set of shown rows changed since. Every
    // placement re-adds each widget, which costs a scan of the whole grid per widget,
    // so a toggle while the tab is hidden only marks the rows stale.
    void place_rows() const;
    // Marks the rows for layout; the refresh tick lays them out.
    void layout_later();
    // Marks the rows for layout and lays them out on the next event-loop turn.
    void layout_soon();
    // Lays out now when a layout is pending and the view is shown (for readers).
    void flush_layout() const;
    void relayout();
    // Places, measures and sizes the rows; false when there is nothing to lay out.
    bool fit_rows();
    big_view_measured_texts gather_texts() const;
    void apply_column_widths(const column_widths& widths);
    void elide_labels(const QFont& font, int width);
    cell* make_cell(const QString& id, const QString& tooltip);
    // Gives the cell its labels, the first time it is to be shown.
    void ensure_widgets(cell* c);
    int visible_count() const;

    core::app_config* config;
    QGridLayout* grid;
    // Hidden parent of the widgets of rows not yet placed.
    QWidget* stash = nullptr;
    QMap<QString, cell*> cells;
    // The row each device reading goes to, by the reading's id (either twin).
    struct reading_target {
        cell* row = nullptr;
        bool uncalibrated = false;
    };
    QHash<QString, reading_target> reading_targets;
    QSet<QString> math_ids;
    QHash<QString, QString> descriptions;
    QHash<QString, QString> gateways;
    QTimer* refresh_timer = nullptr;
    QTimer* layout_timer = nullptr;
    int current_pixel_size = 0;
    // Characters of the id column of labels without a custom alias: as measured
    // (at most max_id_chars), and of the longest id.
    int label_id_width = 0;
    int label_full_id_width = 0;
    // Characters of the longest description shown after an id.
    int label_description_width = 0;
    int relayouts = 0;
    int row_placements = 0;
    int grid_layouts = 0;
    bool rows_stale = false;
    // The view is being shown (by itself or by the placement of new rows).
    bool rows_showing = false;
    // Devices arrived or toggles came since the cells' wanted states were last taken.
    bool visibility_stale = false;
    // Toggles wait for the next event-loop turn.
    bool toggles_pending = false;
    int visibility_passes = 0;
    // The rows need measuring and laying out again.
    bool layout_pending = false;
    // The number of shown rows changed since the size hint was last announced.
    bool geometry_stale = false;
};

}  // namespace sorvik::view::ui
