#include "sorvik/view/ui/source_card.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "sorvik/protocol/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/core/units.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/hover_selectable.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/titled_box.hpp"
#include "sorvik/view/ui/unit_combo.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {

const QRegularExpression& thermocouple_pattern() {
    static const QRegularExpression pattern(QStringLiteral("type_([a-z])_thermocouple"));
    return pattern;
}

int thermocouple_index(QChar letter) {
    switch (letter.toLatin1()) {
    case 'k': return 0;
    case 'j': return 1;
    case 't': return 2;
    case 'n': return 3;
    case 's': return 4;
    case 'e': return 5;
    case 'b': return 6;
    case 'r': return 7;
    default: return -1;
    }
}

QString rich_to_plain(const QString& html) {
    QTextDocument document;
    document.setHtml(html);
    return document.toPlainText();
}

int rich_text_width(const QString& html, const QFont& font) {
    QTextDocument document;
    document.setDefaultFont(font);
    document.setDocumentMargin(0);
    document.setHtml(html);
    return static_cast<int>(std::ceil(document.idealWidth()));
}

// A rich text whose end after its last tag is plain (the thermocouple badge and
// its word), cut at that end with an ellipsis to fit width; the badge stays whole.
QString elided_badge_text(const QString& html, const QFont& font, int width) {
    if (rich_text_width(html, font) <= width) return html;
    const qsizetype tail_start = html.lastIndexOf(QLatin1Char('>')) + 1;
    const QString head = html.left(tail_start);
    const QString tail = rich_to_plain(html.mid(tail_start));
    const int room = width - rich_text_width(head, font);
    return head + QFontMetrics(font).elidedText(tail, Qt::ElideRight, std::max(room, 0)).toHtmlEscaped();
}

// A reading that is no longer current stays in view, greyed, and says when it was read.
void show_currentness(channel_row& row) {
    const core::channel_snapshot& reading = row.latest;
    const QDateTime read_at = reading.stale ? reading.timestamp : QDateTime();
    if (row.value_label->isEnabled() != reading.stale && read_at == row.marked_stale_at) return;
    row.marked_stale_at = read_at;
    row.value_label->setEnabled(!reading.stale);
    row.value_label->setToolTip(reading.stale ? stale_value_tooltip(reading.timestamp) : QString());
}

}  // namespace

// Free helpers

void style_unit_combo(QWidget* source, QComboBox* box) {
    const QPalette& palette = source->palette();
    box->setStyleSheet(QStringLiteral("QComboBox, QComboBox:disabled { color: %1; background-color: %2; }"
                                      "QComboBox::drop-down { width: 0px; border: none; }"
                                      "QComboBox::down-arrow { image: none; width: 0px; }")
                           .arg(palette.color(QPalette::Text).name(), palette.color(QPalette::Button).name()));
}

void set_elided_text(QLabel* label, const QString& text, int width) {
    // Only our own badge is rich text; device-supplied texts are always plain.
    const bool rich = label->textFormat() == Qt::RichText;
    const QString shown = rich ? elided_badge_text(text, label->font(), width)
                               : QFontMetrics(label->font()).elidedText(text, Qt::ElideRight, width);
    label->setText(shown);
    // Cut: the whole text is in the tooltip, and is what a screen reader names the cell by.
    QString whole;
    if (shown != text) whole = rich ? rich_to_plain(text) : text;
    label->setToolTip(whole.isEmpty() ? QString() : plain_tooltip(whole));
    label->setAccessibleName(whole);
}

QString thermocouple_description(const QString& key, const QString& description, int colour_system) {
    const QRegularExpressionMatch match = thermocouple_pattern().match(key);
    if (!match.hasMatch()) return description;
    const QString letter = match.captured(1);
    const int index = thermocouple_index(letter.at(0));
    if (index < 0) return description;
    const auto type = static_cast<protocol::thermocouple_type>(index);
    const std::string background =
        colour_system == 1 ? protocol::thermocouple_color_iec(type) : protocol::thermocouple_color_ansi(type);
    const std::string text_colour = protocol::contrast_text_color(background);
    return QStringLiteral("<span style=\"background-color:%1; color:%2\"><b>Type-%3</b></span> Thermocouple")
        .arg(QString::fromStdString(background), QString::fromStdString(text_colour), letter.toUpper());
}

void set_id_cell(QLabel* label, const QString& id, int width) {
    const QString text = id_cell_text(id, width);
    label->setFixedWidth(width);
    label->setText(text);
    label->setToolTip(text == id ? QString() : plain_tooltip(id));
}

bool gas_settings_supported(const core::channel_info& c) {
    return (c.has_asc_support && c.zam_version == QLatin1String("100")) ||
           (c.has_frc_support && c.zam_version == QLatin1String("100")) ||
           (c.has_kz_support && c.zam_version == QLatin1String("200"));
}

// Card

source_card::source_card(core::app_config* config, const core::device_info& info,
                         milliseconds calibration_confirm_timeout, const core::theme* theme, QWidget* parent)
    : QGroupBox(parent),
      config(config),
      calibration_confirm_timeout(calibration_confirm_timeout),
      theme(theme),
      info(info),
      serial(info.serial),
      product(info.product) {
    setObjectName(QStringLiteral("source"));
    // As narrow as its columns' least widths allow (the alias field gives way
    // first), not its preferred width: the list then fits the view it is in.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    apply_style();
    connect(config, &core::app_config::dark_mode_changed, this, [this] { apply_style(); });

    title_badge =
        new box_title_badge(this, parentWidget() != nullptr ? parentWidget() : this, Qt::AlignHCenter, theme, config);
    build_table();
    title_badge->set_text(serial + QStringLiteral(" : ") + product);
    title_badge->set_icon(QIcon());

    connect(config, &core::app_config::alias_changed, this, &source_card::on_alias_edited);
    set_cal_columns_visible(config->show_cal_buttons());
    connect(config, &core::app_config::show_cal_buttons_changed, this, &source_card::set_cal_columns_visible);
    connect(config, &core::app_config::thermocouple_color_system_changed, this,
            [this](int v) { on_thermocouple_color_system_changed(v); });
    connect(config, &core::app_config::display_digits_changed, this, [this](int v) { on_display_digits_changed(v); });
    connect(config, &core::app_config::ref_slp_changed, this, [this] { restart_altitude_extremes(); });
    connect(config, &core::app_config::apply_calibration_changed, this,
            [this](const QString& id) { on_apply_calibration_changed(id); });
}

source_card::~source_card() {
    // A dialog of this card may still run its own loop on the stack of one of
    // our member functions; end it so that nothing continues on this object.
    if (calibration_wait_loop) calibration_wait_loop->quit();
    if (active_dialog) active_dialog->reject();
}

int source_card::minimum_width(core::app_config* config, milliseconds calibration_confirm_timeout,
                               const core::theme* theme) {
    // Inside a widget, as the cards are: a window of its own gets wider layout margins.
    QWidget holder;
    source_card card(config, core::device_info{}, calibration_confirm_timeout, theme, &holder);
    // The alias column at its usual least width, not at the floor it may give way to.
    // And the tick columns named.
    return card.QGroupBox::minimumSizeHint().width() - flexible_column_width() + min_flexible_column_width + alias_give +
           (tick_columns_narrow() ? tick_columns_give() : 0);
}

void source_card::apply_style() {
    // Polished first: a group box styled before its polish keeps the frame of the
    // plain style (wider margins), and its columns would not line up with the other cards'.
    ensurePolished();
    const QPalette palette = config->dark_mode() ? theme->dark_palette() : theme->light_palette();
    setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 4px; background-color: %2; }")
                      .arg(core::theme::accent().name(), theme->card_accent_bg(palette).name()));
}

void source_card::build_table() {
    grid = new QGridLayout(this);
    grid->setVerticalSpacing(1);
    grid->setHorizontalSpacing(column_spacing);

    const auto left = Qt::AlignLeft | Qt::AlignVCenter;
    const auto right = Qt::AlignRight | Qt::AlignVCenter;
    id_header = make_header_label(tr("Source ID"), left);
    id_header->setFixedWidth(id_column_width());
    description_header = make_header_label(tr("Description"), left);
    fit_header_label(description_header, tr("Description"), flexible_column_width());
    current_header = make_header_label(tr("Current"), right);
    current_header->setFixedWidth(value_column_width());
    min_header = make_header_label(tr("Min."), right);
    min_header->setFixedWidth(minmax_column_width());
    max_header = make_header_label(tr("Max."), right);
    max_header->setFixedWidth(minmax_column_width());
    auto* reset_spacer = new QLabel;
    reset_spacer->setFixedWidth(24);
    auto* unit_header = make_header_label(tr("Unit"), left);
    unit_header->setFixedWidth(unit_column_width());
    auto* alias_header = make_header_label(tr("Alias"), left);
    alias_header->setMinimumWidth(least_alias_column_width);

    auto make_select_all = [this](const QString& text, int width) {
        auto* box = new QCheckBox(text, this);
        box->setTristate(true);
        QFont font = box->font();
        font.setWeight(QFont::Bold);
        box->setFont(font);
        box->setToolTip(tr("Select/deselect all"));
        box->setFixedWidth(width);
        return box;
    };
    bigview_select_all = make_select_all(tr("Big View"), bigview_column_width());
    bigview_select_all->setAccessibleName(tr("All of %1 in Big View").arg(serial));
    graph_select_all = make_select_all(tr("Graph"), graph_column_width());
    graph_select_all->setAccessibleName(tr("All of %1 in Graph").arg(serial));
    fit_tick_header(bigview_select_all, true);
    fit_tick_header(graph_select_all, false);
    auto* action_spacer = new QLabel;
    action_spacer->setFixedWidth(action_column_width());
    auto* icon_spacer = new QLabel;
    icon_spacer->setFixedWidth(24);

    grid->addWidget(id_header, 1, 0);
    grid->addWidget(description_header, 1, 1);
    grid->addWidget(current_header, 1, 2);
    grid->addWidget(min_header, 1, 3);
    grid->addWidget(max_header, 1, 4);
    grid->addWidget(reset_spacer, 1, 5);
    grid->addWidget(unit_header, 1, 6);
    grid->addWidget(alias_header, 1, 7);
    grid->addWidget(bigview_select_all, 1, 9, Qt::AlignHCenter);
    grid->addWidget(graph_select_all, 1, 10, Qt::AlignHCenter);
    grid->addWidget(action_spacer, 1, 11);
    grid->addWidget(icon_spacer, 1, 12);
    // Column 8 stays empty: the tick columns follow the alias at the usual spacing.
    grid->setColumnStretch(7, 1);

    rows.resize(info.channels.size());
    int r = 2;
    for (int i = 0; i < info.channels.size(); ++i) r = add_channel_row(i, r);

    update_alias_placeholders();
    update_select_all(bigview_select_all, true);
    update_select_all(graph_select_all, false);
    connect(bigview_select_all, &QCheckBox::clicked, this, [this](bool checked) { select_all(true, checked); });
    connect(graph_select_all, &QCheckBox::clicked, this, [this](bool checked) { select_all(false, checked); });

    auto* about = new QPushButton(shared_icon(QStringLiteral(":/assets/svg/icon_about.svg")), tr("About"), this);
    about->setObjectName(QStringLiteral("about_button"));
    about->setAccessibleName(tr("About %1").arg(serial + QStringLiteral(" ") + product));
    grid->addWidget(about, r, 0);
    connect(about, &QPushButton::clicked, this, [this] { open_about_dialog(); });
}

// Readings

void source_card::on_channels_updated(QString serial_in, QList<core::channel_snapshot> snap) {
    // The panel routes by serial; a direct caller may still name another device.
    if (serial_in != info.serial) return;
    const QString& suffix = core::uncalibrated_suffix();
    for (const core::channel_snapshot& s : snap) {
        const bool uncalibrated = s.channel_id.endsWith(suffix);
        const QStringView base =
            uncalibrated ? QStringView(s.channel_id).chopped(suffix.size()) : QStringView(s.channel_id);
        for (channel_row& row : rows) {
            // The twin the preferences choose, as every view takes it.
            if (row.channel_id == base && config->apply_calibration(row.channel_id) != uncalibrated) {
                take_reading(row, s);
                break;
            }
        }
    }
}

void source_card::refresh_values() {
    for (channel_row& row : rows) refresh_row(row);
}

// Every reading counts for the extremes as it comes, whatever the refresh
// interval; a repeat of one already taken is no new reading.
void source_card::take_reading(channel_row& row, const core::channel_snapshot& reading) {
    row.latest = reading;
    if (!reading.valid || reading.repeat || !counts_for_extremes(row)) return;
    if (reading.unit != row.extremes_unit) carry_extremes(row, reading.unit);
    if (reading.value < row.minimum) {
        row.minimum = reading.value;
        row.minimum_changed = true;
    }
    if (reading.value > row.maximum) {
        row.maximum = reading.value;
        row.maximum_changed = true;
    }
}

void source_card::carry_extremes(channel_row& row, const QString& unit) {
    const QString from = std::exchange(row.extremes_unit, unit);
    row.minimum_changed = row.maximum_changed = true;
    if (row.minimum == channel_row::initial_minimum) return;
    const std::optional<double> minimum = core::try_convert_unit_by_name(row.minimum, from, unit);
    const std::optional<double> maximum = core::try_convert_unit_by_name(row.maximum, from, unit);
    if (minimum && maximum) {
        row.minimum = *minimum;
        row.maximum = *maximum;
    } else {
        row.minimum = channel_row::initial_minimum;
        row.maximum = channel_row::initial_maximum;
    }
}

void source_card::draw_extremes(channel_row& row, int digits, bool all) {
    // Numbers only beside the unit they are in.
    const bool shown = row.minimum != channel_row::initial_minimum && row.displayed_unit == row.extremes_unit;
    if (all || row.minimum_changed) {
        row.minimum_label->setText(shown ? value_text(row.minimum, digits) : QStringLiteral("---"));
    }
    if (all || row.maximum_changed) {
        row.maximum_label->setText(shown ? value_text(row.maximum, digits) : QStringLiteral("---"));
    }
    row.minimum_changed = row.maximum_changed = false;
}

void source_card::refresh_row(channel_row& row) {
    const core::channel_snapshot& reading = row.latest;
    const int digits = config->display_digits();
    const QString unit_before = row.displayed_unit;
    if (reading.valid) {
        row.value_label->setText(value_text(reading.value, digits));
        select_unit(row.unit_box, row.displayed_unit, reading.unit);
    } else if (reading.unconverted) {
        // Out of range in the unit chosen for it: that unit, and no number.
        row.value_label->setText(reading.error);
        select_unit(row.unit_box, row.displayed_unit, reading.unit);
    } else if (reading.stale) {
        // Shown in the unit it was read in (the unit of the extremes as well).
        row.value_label->setText(value_text(reading.value, config->display_digits()));
        select_unit(row.unit_box, row.displayed_unit, reading.unit);
    } else {
        // A reading without a value keeps the row's unit, and with it the
        // unit of Min/Max and of the calibration points.
        row.value_label->setText(reading.error.isEmpty() ? tr("No Data") : reading.error);
    }
    draw_extremes(row, digits, row.displayed_unit != unit_before);
    show_currentness(row);
}

int source_card::value_text_width(const QFontMetrics& metrics) const {
    int w = 0;
    for (const channel_row& row : rows) w = std::max(w, metrics.horizontalAdvance(row.value_label->text()));
    return w;
}

int source_card::minmax_text_width(const QFontMetrics& metrics) const {
    int w = 0;
    for (const channel_row& row : rows) {
        w = std::max(w, metrics.horizontalAdvance(row.minimum_label->text()));
        w = std::max(w, metrics.horizontalAdvance(row.maximum_label->text()));
    }
    return w;
}

void source_card::set_value_column_widths(int value_width, int minmax_width) {
    current_header->setFixedWidth(value_width);
    min_header->setFixedWidth(minmax_width);
    max_header->setFixedWidth(minmax_width);
    for (channel_row& row : rows) {
        row.value_label->setFixedWidth(value_width);
        row.minimum_label->setFixedWidth(minmax_width);
        row.maximum_label->setFixedWidth(minmax_width);
    }
}

void source_card::fit_tick_columns() {
    fit_tick_header(bigview_select_all, true);
    fit_tick_header(graph_select_all, false);
    for (channel_row& row : rows) {
        row.bigview_box->setFixedWidth(bigview_column_width());
        row.graph_box->setFixedWidth(graph_column_width());
    }
}

void source_card::set_flexible_column_width(int width) {
    fit_header_label(description_header, tr("Description"), width);
    for (channel_row& row : rows) {
        row.description_label->setFixedWidth(width);
        set_elided_text(row.description_label, row.description_text, width);
        if (row.type_label != nullptr) {
            row.type_label->setFixedWidth(width);
            set_elided_text(row.type_label, row.type_text, width);
        }
    }
}

int source_card::id_text_width() const {
    int w = 0;
    for (const channel_row& row : rows) w = std::max(w, ui::id_text_width(row.channel_id));
    return w;
}

void source_card::set_id_column_width(int width) {
    id_header->setFixedWidth(width);
    for (channel_row& row : rows) set_id_cell(row.id_label, row.channel_id, width);
}

void source_card::reset_minmax(int i) {
    channel_row& row = rows[i];
    row.minimum = channel_row::initial_minimum;
    row.maximum = channel_row::initial_maximum;
    row.minimum_changed = row.maximum_changed = false;
    row.minimum_label->setText(QStringLiteral("---"));
    row.maximum_label->setText(QStringLiteral("---"));
}

bool source_card::counts_for_extremes(const channel_row& row) {
    if (row.extremes_since.isNull()) return true;
    if (row.latest.taken_ns != 0) return row.latest.taken_ns >= row.extremes_since_ns;
    return row.latest.timestamp >= row.extremes_since;
}

void source_card::restart_extremes(int i) {
    reset_minmax(i);
    rows[i].extremes_since = QDateTime::currentDateTimeUtc();
    rows[i].extremes_since_ns = core::snapshot_clock_ns();
}

void source_card::restart_altitude_extremes() {
    // Altitudes are re-based to the reference: extremes under the old one compare with nothing now.
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].channel_key == QLatin1String("altitude")) restart_extremes(i);
    }
}

// Calibrated and sensed values are two different series: extremes of one
// compare with nothing of the other.
void source_card::on_apply_calibration_changed(const QString& channel_id) {
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].channel_id != channel_id) continue;
        restart_extremes(i);
        update_calibration_icon(i);
    }
}

void source_card::on_display_digits_changed(int digits) {
    for (channel_row& row : rows) {
        if (row.minimum != channel_row::initial_minimum) draw_extremes(row, digits, true);
    }
}

void source_card::on_thermocouple_color_system_changed(int system) {
    for (int i = 0; i < rows.size(); ++i) {
        channel_row& row = rows[i];
        const QString text = thermocouple_description(row.channel_key, info.channels.at(i).description, system);
        if (text == row.description_text) continue;
        row.description_text = text;
        row.description_label->setTextFormat(text == info.channels.at(i).description ? Qt::PlainText : Qt::RichText);
        set_elided_text(row.description_label, text, flexible_column_width());
    }
}

// Aliases

void source_card::commit_alias(int i) {
    channel_row& row = rows[i];
    const QString text = row.alias_editor->text();
    config->set_alias(row.channel_id, text == row.alias_editor->placeholderText() ? QString() : text);
}

void source_card::on_alias_edited(QString channel_id, QString alias) {
    for (channel_row& row : rows) {
        if (row.channel_id != channel_id) continue;
        const QString placeholder = row.alias_editor->placeholderText();
        const QString wanted = (alias.isEmpty() || alias == placeholder) ? placeholder : alias;
        if (row.alias_editor->text() != wanted) {
            row.alias_editor->setText(wanted);
            row.alias_editor->setCursorPosition(0);
        }
    }
    update_alias_placeholders();
}

void source_card::update_alias_placeholders() {
    int w = 0;
    for (int i = 0; i < rows.size(); ++i) {
        if (!config->has_custom_alias(rows[i].channel_id, info.channels.at(i).description)) {
            w = std::max(w, static_cast<int>(rows[i].channel_id.size()));
        }
    }
    for (int i = 0; i < rows.size(); ++i) {
        channel_row& row = rows[i];
        const QString& description = info.channels.at(i).description;
        const QString placeholder =
            core::app_config::padded_label(row.channel_id, description, w, QStringLiteral(" -- "));
        row.alias_editor->setPlaceholderText(placeholder);
        if (!config->has_custom_alias(row.channel_id, description) && !row.alias_editor->hasFocus()) {
            row.alias_editor->setText(placeholder);
            row.alias_editor->setCursorPosition(0);
        }
    }
}

// Toggles

void source_card::on_bigview_toggled(int i, bool checked) {
    config->set_bigview_checked(rows[i].channel_id, checked);
    emit bigview_channel_toggled(rows[i].channel_id, checked);
    if (!selecting_all) update_select_all(bigview_select_all, true);
}

void source_card::on_graph_toggled(int i, bool checked) {
    config->set_graph_checked(rows[i].channel_id, checked);
    emit graph_channel_toggled(rows[i].channel_id, checked);
    if (!selecting_all) update_select_all(graph_select_all, false);
}

void source_card::update_select_all(QCheckBox* header, bool bigview) {
    ++header_update_count;
    const QSignalBlocker blocker(header);
    bool all = true;
    bool any = false;
    for (const channel_row& row : rows) {
        const bool checked = (bigview ? row.bigview_box : row.graph_box)->isChecked();
        all = all && checked;
        any = any || checked;
    }
    // No rows: nothing is ticked.
    all = all && any;
    header->setTristate(any && !all);
    header->setCheckState(all ? Qt::Checked : (any ? Qt::PartiallyChecked : Qt::Unchecked));
}

void source_card::select_all(bool bigview, bool checked) {
    QCheckBox* header = bigview ? bigview_select_all : graph_select_all;
    {
        const QSignalBlocker blocker(header);
        header->setTristate(false);
    }
    // Each row's toggle would look at every row for the header: once at the end.
    selecting_all = true;
    for (channel_row& row : rows) (bigview ? row.bigview_box : row.graph_box)->setChecked(checked);
    selecting_all = false;
    update_select_all(header, bigview);
}

// Calibration state

void source_card::update_calibration_icon(int i) {
    const core::channel_info& c = info.channels.at(i);
    channel_row& row = rows[i];
    if (c.has_user_calibration && !c.calibration_points.isEmpty()) {
        if (config->apply_calibration(row.channel_id)) {
            row.calibration_icon->setPixmap(
                QIcon(QStringLiteral(":/assets/svg/icon_calibration_active.svg")).pixmap(16, 16));
            row.calibration_icon->setToolTip(tr("Calibration active"));
        } else {
            row.calibration_icon->setPixmap(
                QIcon(QStringLiteral(":/assets/svg/icon_calibration_suspended.svg")).pixmap(16, 16));
            row.calibration_icon->setToolTip(tr("Calibration present but not applied"));
        }
    } else {
        row.calibration_icon->setPixmap(QPixmap());
        row.calibration_icon->setToolTip(QString());
    }
}

void source_card::set_row_apply_calibration(int i, bool apply) {
    // The preferences announce a change; the row follows from there, as every view does.
    config->set_apply_calibration(rows[i].channel_id, apply);
    update_calibration_icon(i);
}

void source_card::set_cal_columns_visible(bool v) {
    for (channel_row& row : rows) {
        if (QLayoutItem* item = grid->itemAtPosition(row.grid_row, 12); item != nullptr && item->widget()) {
            item->widget()->setVisible(v);
        }
    }
}

core::channel_info* source_card::record_by_key(const QString& key) {
    for (core::channel_info& c : info.channels) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

void source_card::update_channel_calibration(QString channel_name, QList<QPointF> pts, QString unit) {
    core::channel_info* c = record_by_key(channel_name);
    if (c == nullptr) return;
    const bool changed = c->calibration_points != pts || c->calibration_unit != unit;
    c->calibration_points = pts;
    c->calibration_unit = unit;
    // New points give the calibrated values another meaning from now on.
    if (changed) {
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].channel_key == channel_name && config->apply_calibration(rows[i].channel_id)) {
                restart_extremes(i);
            }
        }
    }
    if (pending_calibrations.remove(channel_name)) emit calibration_confirmed(channel_name);
    update_calibration_icon(static_cast<int>(c - info.channels.data()));
}

void source_card::update_channel_asc(QString channel_name, std::optional<bool> asc_enabled) {
    core::channel_info* c = record_by_key(channel_name);
    if (c == nullptr) return;
    c->asc_known = asc_enabled.has_value();
    c->asc_enabled = asc_enabled.value_or(false);
    emit channel_asc_updated(channel_name);
}

void source_card::mark_calibration_pending(QString channel_name) { pending_calibrations.insert(channel_name); }

void source_card::on_command_failed(QString msg) {
    if (!pending_calibrations.isEmpty() || !pending_gas_settings.isEmpty()) emit command_failed(msg);
}

void source_card::on_command_succeeded(QString command) {
    if (!pending_gas_settings.isEmpty()) emit command_succeeded(command);
}

// Life cycle

bool source_card::try_update_device(const core::device_info& new_info) {
    if (new_info.channels.size() != info.channels.size()) return false;
    info = new_info;
    is_disconnected = false;
    title_badge->set_text(serial + QStringLiteral(" : ") + product);
    title_badge->set_icon(QIcon());
    pending_calibrations.clear();
    for (int i = 0; i < rows.size(); ++i) {
        channel_row& row = rows[i];
        // The reading from before the disconnection is not current: it stays
        // greyed until the device sends a new one. The same device again: its
        // extremes go on (in another unit, they are converted or start again
        // with its first reading).
        keep_last_reading(row);
        row.minimum_changed = row.maximum_changed = true;
        update_calibration_icon(i);
    }
    return true;
}

void source_card::mark_disconnected() {
    if (calibration_wait_loop) calibration_wait_loop->quit();
    if (active_dialog) active_dialog->reject();
    is_disconnected = true;
    title_badge->set_text(serial + QStringLiteral(" : ") + product);
    title_badge->set_icon(QIcon(QStringLiteral(":/assets/svg/icon_orange_warning.svg")));
    for (channel_row& row : rows) keep_last_reading(row);
}

// A device that went away, whatever its kind, leaves its last value in view,
// greyed, with its unit and the time it was read; Min and Max stay as they were.
void source_card::keep_last_reading(channel_row& row) {
    if (row.latest.valid || row.latest.stale || row.latest.unconverted) {
        row.latest.valid = false;
        row.latest.stale = true;
        refresh_row(row);
        return;
    }
    row.latest = core::channel_snapshot{};
    row.value_label->setText(tr("No Data"));
    show_currentness(row);
}

void source_card::reload_config() {
    for (int i = 0; i < rows.size(); ++i) {
        channel_row& row = rows[i];
        update_calibration_icon(i);
        row.bigview_box->setChecked(config->bigview_checked(row.channel_id));
        row.graph_box->setChecked(config->graph_checked(row.channel_id));
    }
    update_select_all(bigview_select_all, true);
    update_select_all(graph_select_all, false);
}

void source_card::changeEvent(QEvent* event) {
    QGroupBox::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        for (channel_row& row : rows) style_unit_combo(this, row.unit_box);
    }
}

void source_card::open_about_dialog() {
    auto* dialog = new QDialog(this);
    dialog->setWindowTitle(tr("About"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog->setMinimumWidth(280);
    auto* layout = new QVBoxLayout(dialog);
    layout->setSpacing(4);
    auto* name = new QLabel(info.product, dialog);
    name->setTextFormat(Qt::PlainText);
    QFont font = name->font();
    font.setWeight(QFont::Bold);
    font.setPointSize(font.pointSize() + 6);
    name->setFont(font);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    layout->addSpacing(8);
    auto add_line = [&](const QString& caption, const QString& value) {
        auto* line = new QHBoxLayout;
        line->addWidget(new QLabel(caption, dialog));
        auto* v = new QLabel(value, dialog);
        v->setTextFormat(Qt::PlainText);
        line->addWidget(v);
        line->addStretch();
        layout->addLayout(line);
    };
    add_line(tr("Serial number:"), info.serial);
    add_line(tr("Firmware version:"),
             QStringLiteral("%1.%2").arg(info.firmware_version_major).arg(info.firmware_version_minor));
    add_line(tr("Channels:"), QString::number(info.channels.size()));
    layout->addSpacing(8);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setDefault(true);
    auto* ok_row = new QHBoxLayout;
    ok_row->addStretch();
    ok_row->addWidget(ok);
    layout->addLayout(ok_row);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->exec();
}

}  // namespace sorvik::view::ui
