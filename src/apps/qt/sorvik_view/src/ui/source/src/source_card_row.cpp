// One channel row of a device card: its cells made in the order the focus
// chain takes them, placed in the card's grid and connected to the card.

#include "sorvik/view/ui/source_card.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QToolButton>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/hover_selectable.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/unit_combo.hpp"

namespace sorvik::view::ui {

namespace {

// A row as a screen reader names it with a button of its own: the channel's id
// and description ("SIM0001:00 Temperature").
QString row_name(const core::channel_info& c) {
    // Without a description the bare id is used, so the name carries no trailing space.
    return c.description.isEmpty() ? c.id : c.id + QLatin1Char(' ') + c.description;
}

}  // namespace

// Builds row i at grid row r and returns the next free grid row. A channel with a type takes two
// rows: with r = 4 its cells go in row 4, its type line in row 5, and 6 is returned; without a
// type, 5 is returned. The caller has to pass that result on as the next r, or rows would overlap.
int source_card::add_channel_row(int i, int r) {
    const core::channel_info& c = info.channels.at(i);
    channel_row& row = rows[i];
    row.channel_id = c.id;
    row.channel_key = c.key;
    row.grid_row = r;

    // Qt's default Tab order follows the order in which widgets are created, not their grid
    // columns, so moving one of these calls can change keyboard navigation even though the card
    // looks the same.
    make_name_cells(row, c);
    if (!c.type.isEmpty()) {
        add_type_line(row, c, r);
    }
    make_value_cells(row, c);
    make_choice_cells(row, c);
    // Needs the cells of the three make steps above to exist already, as it hands their pointers
    // straight to the grid.
    place_row_cells(row, r);
    add_action_cell(row, c, i, r);
    add_calibration_icon_cell(row, r);
    // Comes after the check boxes have received their stored states, so that filling them in does
    // not run the toggle handlers as if the user had clicked.
    connect_row(row, i);

    update_calibration_icon(i);
    // The type label doubles as the sign that a second grid row was used.
    return row.type_label != nullptr ? r + 2 : r + 1;
}

// The channel's id and its description (a thermocouple's with its coloured badge).
void source_card::make_name_cells(channel_row& row, const core::channel_info& c) {
    row.id_label = new QLabel(this);
    row.id_label->setTextFormat(Qt::PlainText);
    set_id_cell(row.id_label, c.id, id_column_width());
    select_on_first_hover(row.id_label);

    row.description_label = new QLabel(this);
    row.description_label->setFixedWidth(flexible_column_width());
    select_on_first_hover(row.description_label);
    row.description_text = thermocouple_description(c.key, c.description, config->thermocouple_color_system());
    // A description that comes back unchanged is shown as plain text, so characters such as "<" in
    // it appear literally. Only a text altered by the thermocouple helper is read as rich text,
    // which its markup needs.
    row.description_label->setTextFormat(row.description_text == c.description ? Qt::PlainText : Qt::RichText);
    set_elided_text(row.description_label, row.description_text, flexible_column_width());
}

// The channel's type, in small print on a line of its own under the description.
void source_card::add_type_line(channel_row& row, const core::channel_info& c, int r) {
    row.type_text = QObject::tr("Type: %1").arg(c.type);
    row.type_label = new QLabel(this);
    row.type_label->setTextFormat(Qt::PlainText);
    row.type_label->setFixedWidth(flexible_column_width());
    row.type_label->setStyleSheet(QStringLiteral("font-size: 11px; margin-bottom: 3px;"));
    // Cut in the font of that style, which the label takes as it is polished.
    row.type_label->ensurePolished();
    row.type_label->setForegroundRole(QPalette::PlaceholderText);
    select_on_first_hover(row.type_label);
    set_elided_text(row.type_label, row.type_text, flexible_column_width());
    // Column 1 is the description's column, and r + 1 is the extra row that add_channel_row counts
    // in its result.
    grid->addWidget(row.type_label, r + 1, 1, Qt::AlignVCenter);
}

// Shared by the current value, the minimum and the maximum. The fixed width and right alignment
// keep the columns steady as the text changes length.
QLabel* source_card::make_value_label(int width) {
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedWidth(width);
    select_on_first_hover(label);
    label->setFont(value_font());
    return label;
}

// The current value, its unit, and the minimum and maximum, none read yet.
void source_card::make_value_cells(channel_row& row, const core::channel_info& c) {
    row.value_label = make_value_label(value_column_width());
    row.value_label->setText(tr("No Data"));

    row.unit_box = make_unit_combo(QString(), this);
    row.unit_box->setFixedWidth(unit_column_width());
    // While disabled, the box is also passed over by the Tab key.
    row.unit_box->setEnabled(false);
    style_unit_combo(this, row.unit_box);
    row.unit_box->setToolTip(tr("Unit"));
    // The tooltip reads the same in every row, so the accessible name includes the channel id to
    // tell the rows apart, as in "SIM0001:00 Unit".
    row.unit_box->setAccessibleName(tr("%1 Unit").arg(c.id));

    row.minimum_label = make_value_label(minmax_column_width());
    row.minimum_label->setText(QStringLiteral("---"));
    row.maximum_label = make_value_label(minmax_column_width());
    row.maximum_label->setText(QStringLiteral("---"));
    // The stored extremes start from the constants of channel_row, while the labels show dashes
    // instead of those starting numbers.
    row.minimum = channel_row::initial_minimum;
    row.maximum = channel_row::initial_maximum;
}

// What the user chooses for the row: its extremes reset, its alias, and
// whether it shows in Big View and in the graph.
void source_card::make_choice_cells(channel_row& row, const core::channel_info& c) {
    row.reset_button = new QToolButton(this);
    row.reset_button->setIcon(shared_icon(QStringLiteral(":/assets/svg/icon_undo.svg")));
    row.reset_button->setToolTip(tr("Reset min/max"));
    row.reset_button->setAccessibleName(tr("%1 Reset min/max").arg(c.id));
    row.reset_button->setFixedSize(24, 24);

    // Used twice: as the editor's text when there is no custom alias, and as the placeholder,
    // which shows the default name again once the field is emptied.
    const QString default_label = core::app_config::default_label(c.id, c.description);
    row.alias_editor =
        new alias_line_edit(config->has_custom_alias(c.id, c.description) ? config->alias(c.id) : default_label, this);
    row.alias_editor->setPlaceholderText(default_label);
    // A minimum rather than a fixed width, so the editor can widen with its column.
    row.alias_editor->setMinimumWidth(least_alias_column_width);
    row.alias_editor->setAccessibleName(tr("%1 Alias").arg(c.id));

    row.bigview_box = new QCheckBox(this);
    row.bigview_box->setFixedWidth(bigview_column_width());
    row.bigview_box->setAccessibleName(tr("%1 Big View").arg(c.id));
    row.bigview_box->setChecked(config->bigview_checked(c.id));
    row.graph_box = new QCheckBox(this);
    row.graph_box->setFixedWidth(graph_column_width());
    row.graph_box->setAccessibleName(tr("%1 Graph").arg(c.id));
    row.graph_box->setChecked(config->graph_checked(c.id));
}

// Columns here follow the visual layout, not the creation order: the unit box is made before the
// extremes but stands after them in column 6. Column 8 receives nothing from this row, and columns
// 11 and 12 are filled by the two functions below.
void source_card::place_row_cells(const channel_row& row, int r) {
    const auto right = Qt::AlignRight | Qt::AlignVCenter;
    grid->addWidget(row.id_label, r, 0, Qt::AlignVCenter);
    grid->addWidget(row.description_label, r, 1, Qt::AlignVCenter);
    grid->addWidget(row.value_label, r, 2, right);
    grid->addWidget(row.minimum_label, r, 3, right);
    grid->addWidget(row.maximum_label, r, 4, right);
    grid->addWidget(row.reset_button, r, 5, Qt::AlignVCenter);
    grid->addWidget(row.unit_box, r, 6, Qt::AlignVCenter);
    grid->addWidget(row.alias_editor, r, 7, Qt::AlignVCenter);
    grid->addWidget(row.bigview_box, r, 9, Qt::AlignCenter);
    grid->addWidget(row.graph_box, r, 10, Qt::AlignCenter);
}

// The row's calibration button: a user calibration, a gas sensor's settings
// (refused where this program cannot change them), or an empty cell.
void source_card::add_action_cell(channel_row& row, const core::channel_info& c, int i, int r) {
    // Checked first, so a channel that has both a user calibration and gas support gets only the
    // "Calibrate" button.
    if (c.has_user_calibration) {
        row.action_button = new QPushButton(tr("Calibrate"), this);
        row.action_button->setAccessibleName(tr("Calibrate %1").arg(row_name(c)));
        row.action_button->setFixedWidth(action_column_width());
        // The lambda keeps the index, not the row or channel reference, and looks nothing up until
        // the click; i must therefore still mean the same channel by then.
        connect(row.action_button, &QPushButton::clicked, this, [this, i] { open_calibration_dialog(i); });
        grid->addWidget(row.action_button, r, 11, Qt::AlignVCenter);
    } else if (c.has_asc_support || c.has_frc_support || c.has_kz_support) {
        row.action_button = new QPushButton(tr("Gas calibrate"), this);
        row.action_button->setAccessibleName(tr("Gas calibrate %1").arg(row_name(c)));
        row.action_button->setFixedWidth(action_column_width());
        if (gas_settings_supported(c)) {
            connect(row.action_button, &QPushButton::clicked, this, [this, i] { open_gas_settings_dialog(i); });
        } else {
            // The button stays visible but disabled, with the reason in its tooltip, and no click
            // handler is connected.
            row.action_button->setEnabled(false);
            row.action_button->setToolTip(tr("Not supported by this application version."));
        }
        grid->addWidget(row.action_button, r, 11, Qt::AlignVCenter);
    } else {
        // A blank widget of the same width holds the column open, so rows without a button line up
        // with the others. action_button is not assigned on this path.
        auto* empty = new QWidget(this);
        empty->setFixedWidth(action_column_width());
        grid->addWidget(empty, r, 11, Qt::AlignVCenter);
    }
}

void source_card::add_calibration_icon_cell(channel_row& row, int r) {
    const auto right = Qt::AlignRight | Qt::AlignVCenter;
    // Created blank here; add_channel_row calls update_calibration_icon once the row is complete.
    row.calibration_icon = new QLabel(this);
    row.calibration_icon->setFixedWidth(24);
    row.calibration_icon->setAlignment(right);
    grid->addWidget(row.calibration_icon, r, 12, right);
}

void source_card::connect_row(const channel_row& row, int i) {
    connect(row.reset_button, &QToolButton::clicked, this, [this, i] { reset_minmax(i); });
    // editingFinished comes on Return or when the field loses focus, so an alias is not committed
    // at every keystroke.
    connect(row.alias_editor, &QLineEdit::editingFinished, this, [this, i] { commit_alias(i); });
    // toggled also fires when code changes the state, so a later setChecked that alters either box
    // runs its handler too.
    connect(row.bigview_box, &QCheckBox::toggled, this, [this, i](bool checked) { on_bigview_toggled(i, checked); });
    connect(row.graph_box, &QCheckBox::toggled, this, [this, i](bool checked) { on_graph_toggled(i, checked); });
}

}  // namespace sorvik::view::ui
