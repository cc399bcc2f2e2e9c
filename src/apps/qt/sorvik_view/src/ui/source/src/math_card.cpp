// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/math_card.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/text_cut.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/hover_selectable.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/titled_box.hpp"
#include "sorvik/view/ui/unit_combo.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// The title goes into rich text as it is, so it must not contain markup characters. The label has
// no parent yet; adding it to the grid hands it to the card.
QLabel* header_label(const QString& title, Qt::Alignment alignment) {
    auto* label = new QLabel;
    label->setText(QStringLiteral("<b>%1</b>").arg(title));
    label->setObjectName(QStringLiteral("source_head"));
    label->setAlignment(alignment);
    return label;
}

}  // namespace

// Sets up the header, the footer and the data of the stored rows; the widgets of a row are made
// later by build_row. Both config and theme may be null. The processor is attached afterwards
// through set_math_processor, and until then definitions are held but not pushed.
math_card::math_card(core::app_config* config_, int debounce_ms_, const core::theme* theme_, QWidget* parent)
    : QGroupBox(parent),
      config(config_),
      debounce_ms(debounce_ms_),
      theme(theme_),
      eval_limit_ms(expression_editor::default_eval_limit_ms) {
    setObjectName(QStringLiteral("source"));
    // As narrow as its columns' least widths allow (the alias field gives way
    // first), not its preferred width: the list then fits the view it is in.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The first child, so it goes before the editors that use it.
    expression_check_runner = new expression_checker(this);

    // The shared column widths, so that these columns line up with the device cards above.
    value_width = value_column_width();
    minmax_width = minmax_column_width();
    flexible_width = flexible_column_width();
    // In a column narrower than the minimum the editors move below their rows; place_editor reads
    // this flag.
    expressions_apart = flexible_width < min_flexible_column_width;
    bigview_width = bigview_column_width();
    graph_width = graph_column_width();
    action_width = action_column_width();

    apply_card_style();
    if (config) {
        connect(config, &core::app_config::dark_mode_changed, this, [this](bool) { apply_card_style(); });
        connect(config, &core::app_config::alias_changed, this, &math_card::on_alias_changed);
        connect(config, &core::app_config::display_digits_changed, this, [this](int) { on_digits_changed(); });
    }

    title_badge = new box_title_badge(this, parentWidget() ? parentWidget() : this, Qt::AlignHCenter, theme, config);
    title_badge->set_text(tr("Math Channels"));

    grid = new QGridLayout(this);
    grid->setVerticalSpacing(1);
    grid->setHorizontalSpacing(column_spacing);

    build_header_row();
    build_footer();

    connect(bigview_all, &QCheckBox::clicked, this, [this](bool c) { on_select_all_clicked(true, c); });
    connect(graph_all, &QCheckBox::clicked, this, [this](bool c) { on_select_all_clicked(false, c); });

    load_defs();
    // The definitions are taken by reference, as stored_row may replace a unit by its canonical
    // symbol in the list itself.
    for (auto& def : _defs) {
        rows.append(stored_row(def));
    }
    // build_footer has put the footer into grid row 2, where the first channel belongs, so it
    // moves below the rows once they are counted.
    move_footer();
    update_select_all(bigview_all, true);
    update_select_all(graph_all, false);
    // The stored texts are checked when the card gets its processor (see
    // set_math_processor), or after the typing pause at the latest, as typed
    // texts are.
    if (!rows.isEmpty()) {
        QTimer::singleShot(static_cast<int>(debounce_ms), this, [this] { check_stored_rows(); });
    }
}

math_card::~math_card() = default;

// The heads stand in grid row 1 and fix the column numbers that place_row_fields and place_editor
// use: 0 to 4 for the ID, the expression and the values, 5 for reset, 6 unit, 7 alias, 9 and 10
// the ticks, 11 Delete. A column moved here has to move there too.
void math_card::build_header_row() {
    const auto left = Qt::AlignLeft | Qt::AlignVCenter;
    const auto right = Qt::AlignRight | Qt::AlignVCenter;
    id_header = header_label(tr("Source ID"), left);
    id_header->setFixedWidth(id_column_width());
    auto* source_head = id_header;
    grid->addWidget(source_head, 1, 0);
    expression_header = header_label(tr("Expression"), left);
    fit_header_label(expression_header, tr("Expression"), flexible_width);
    grid->addWidget(expression_header, 1, 1);
    current_header = header_label(tr("Current"), right);
    current_header->setFixedWidth(value_width);
    grid->addWidget(current_header, 1, 2);
    min_header = header_label(tr("Min."), right);
    min_header->setFixedWidth(minmax_width);
    grid->addWidget(min_header, 1, 3);
    max_header = header_label(tr("Max."), right);
    max_header->setFixedWidth(minmax_width);
    grid->addWidget(max_header, 1, 4);
    // Keeps column 5 as wide as the 24 pixel reset buttons even while no row has been built.
    auto* spacer5 = new QLabel(this);
    spacer5->setFixedWidth(24);
    grid->addWidget(spacer5, 1, 5);
    auto* unit_head = header_label(tr("Unit"), left);
    unit_head->setFixedWidth(unit_column_width());
    grid->addWidget(unit_head, 1, 6);
    auto* alias_head = header_label(tr("Alias"), left);
    alias_head->setMinimumWidth(least_alias_column_width);
    // Alias is the one column with a stretch, so spare width goes to it and the others keep their
    // widths.
    grid->addWidget(alias_head, 1, 7);
    // Column 8 stays empty, as on the device cards.
    grid->setColumnStretch(7, 1);

    // The loop runs over the addresses of the two members, so it can both fill the member and tell
    // from the address which of the two boxes it is making.
    for (auto* box : {&bigview_all, &graph_all}) {
        *box = new QCheckBox(box == &bigview_all ? tr("Big View") : tr("Graph"), this);
        (*box)->setAccessibleName(box == &bigview_all ? tr("All math channels in Big View")
                                                      : tr("All math channels in Graph"));
        (*box)->setTristate(true);
        (*box)->setToolTip(tr("Select/deselect all"));
        QFont font = (*box)->font();
        font.setWeight(QFont::Bold);
        (*box)->setFont(font);
    }
    fit_tick_header(bigview_all, true);
    fit_tick_header(graph_all, false);
    grid->addWidget(bigview_all, 1, 9, Qt::AlignHCenter);
    grid->addWidget(graph_all, 1, 10, Qt::AlignHCenter);
    auto* spacer11 = new QLabel(this);
    spacer11->setFixedWidth(action_width);
    grid->addWidget(spacer11, 1, 11);
    auto* spacer12 = new QLabel(this);
    spacer12->setFixedWidth(24);
    grid->addWidget(spacer12, 1, 12);
}

void math_card::build_footer() {
    add_button = new QPushButton(tr("Add"), this);
    add_button->setFixedWidth(action_width);
    connect(add_button, &QPushButton::clicked, this, &math_card::on_add_clicked);
    help_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_help.svg")), tr("Help"), this);
    connect(help_button, &QPushButton::clicked, this, [this] { show_math_channel_help(this, theme); });
    restart_button = new QPushButton(tr("Restart math"), this);
    restart_button->setToolTip(tr("Start the math worker again"));
    restart_button->hide();
    // The processor is looked up at the click, because it is attached after the footer is built.
    // The call is queued since the processor lives on a thread of its own.
    connect(restart_button, &QPushButton::clicked, this, [this] {
        if (processor != nullptr) {
            QMetaObject::invokeMethod(processor, "restart_worker", Qt::QueuedConnection);
        }
    });

    footer = new QWidget(this);
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(0, 0, 0, 0);
    footer_layout->addWidget(help_button);
    footer_layout->addWidget(restart_button);
    footer_layout->addStretch();
    // Add sits in the Delete column. The footer stops before the empty column 8: spanning
    // it would give that column room of its own and shift the columns from the device cards'.
    grid->addWidget(footer, 2, 0, 1, 8);
    grid->addWidget(add_button, 2, 11);
}

void math_card::apply_card_style() {
    // Polished first: a group box styled before its polish keeps the frame of the
    // plain style (wider margins), and its columns would not line up with the other cards'.
    ensurePolished();
    // Without a config the light look is used, and without a theme the widget's own palette. The
    // dark mode signal calls this method again, so the colours follow a switch.
    const bool dark = config && config->dark_mode();
    const QPalette palette = theme ? (dark ? theme->dark_palette() : theme->light_palette()) : this->palette();
    const QColor background = theme ? theme->card_accent_bg(palette) : palette.color(QPalette::Window);
    setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 4px; background-color: %2; }")
                      .arg(core::theme::accent().name(), background.name()));
}

void math_card::set_eval_limit(int ms) {
    // Kept as well as passed on, because rows built later take the limit from here in
    // build_expression_field.
    eval_limit_ms = ms;
    for (auto& row : rows) {
        if (row.built()) row.editor->set_eval_limit(ms);
    }
}

// Fills in the data of a row and makes no widgets. The grid row comes from the number of rows at
// this moment, so the result has to be appended before the next one is made.
math_card::math_row math_card::stored_row(core::math_channel_def& def) {
    math_row row;
    row.id = def.id;
    row.grid_row = grid_row_of(static_cast<int>(rows.size()));
    const QString unit = canonical_unit_symbol(def.unit);
    if (unit != def.unit) {
        def.unit = unit;
        // This can run inside the constructor, before anyone has had a chance to connect. The zero
        // timer sends the signal from the event loop instead, and not at all if the card is gone
        // by then.
        QTimer::singleShot(0, this, [this] { Q_EMIT math_channel_defs_changed(_defs); });
    }
    row.default_label = core::app_config::default_label(def.id, def.name);
    const bool custom = config && config->has_custom_alias(def.id, def.name);
    // The config is asked for the alias only when custom is true, which implies that there is a
    // config.
    row.alias_text = custom ? config->alias(def.id) : row.default_label;
    row.bigview = config && config->bigview_checked(def.id);
    row.graph = config && config->graph_checked(def.id);
    return row;
}

// Makes the widgets of one row from its stored data. Rows have to be built in order from the top:
// made_rows becomes index + 1, and update_delete_buttons takes every row below that number to have
// widgets.
void math_card::build_row(int index, bool focus) {
    const core::math_channel_def& d = _defs.at(index);
    math_row& row = rows[index];
    build_id_field(row, d);
    build_expression_field(row, d);
    build_value_fields(row);
    build_reset_field(row, d);
    build_unit_field(row, d);
    build_alias_field(row, d);
    build_bigview_field(row, d);
    build_graph_field(row, d);
    build_delete_field(row, d);
    place_row_fields(row);

    // Set before update_delete_buttons, whose loop ends at made_rows and would otherwise miss the
    // new button.
    made_rows = index + 1;
    // The editor is not among the fields place_row_fields handles, because its cell depends on the
    // width of the expression column.
    place_editor(row);
    update_running_note(row);
    // Connected after the fields have their stored values. Were it done earlier, setting a tick or
    // a unit would look like a user's change and be written to the config and signalled.
    connect_row(row);

    update_delete_buttons();
    order_tab_stops(index);
    // The answer the card had for the stored text, now the editor's (it tells the card).
    if (auto verdict = std::exchange(rows[index].stored_verdict, std::nullopt)) {
        rows[index].editor->take_check(d.expression.trimmed(), *verdict);
    }
    if (focus) {
        rows[index].editor->focus_input();
    }
}

void math_card::build_id_field(math_row& row, const core::math_channel_def& d) {
    row.id_label = new QLabel(d.id, this);
    row.id_label->setTextFormat(Qt::PlainText);
    row.id_label->setFixedWidth(id_column_width());
    select_on_first_hover(row.id_label);
}

void math_card::build_expression_field(math_row& row, const core::math_channel_def& d) {
    // The editor gets the checker, which all rows share, and the time limit before its text, so
    // that a check started by the text already runs under them.
    row.editor = new expression_editor(static_cast<int>(debounce_ms), theme, this);
    row.editor->setObjectName(d.id);
    row.editor->input_widget()->setAccessibleName(tr("%1 Expression").arg(d.id));
    row.editor->set_checker(expression_check_runner);
    row.editor->set_eval_limit(eval_limit_ms);
    // A stored text the card has sent to be checked waits for that answer.
    if (row.stored_check_sent) {
        row.editor->set_stored_expression(d.expression);
    } else {
        row.editor->set_expression(d.expression);
    }
    row.editor->set_channels(channels);
}

void math_card::build_value_fields(math_row& row) {
    row.current_label = new QLabel(QStringLiteral("---"), this);
    row.current_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row.current_label->setFixedWidth(value_width);
    select_on_first_hover(row.current_label);
    row.current_label->setFont(value_font());
    for (auto* label : {&row.min_label, &row.max_label}) {
        *label = new QLabel(QStringLiteral("---"), this);
        (*label)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        (*label)->setFixedWidth(minmax_width);
        select_on_first_hover(*label);
        (*label)->setFont(value_font());
    }
    row.min_label->setToolTip(tr("Min."));
    row.max_label->setToolTip(tr("Max."));
}

void math_card::build_reset_field(math_row& row, const core::math_channel_def& d) {
    row.reset_button = new QToolButton(this);
    row.reset_button->setIcon(shared_icon(QStringLiteral(":/assets/svg/icon_undo.svg")));
    row.reset_button->setToolTip(tr("Reset min/max"));
    row.reset_button->setAccessibleName(tr("%1 Reset min/max").arg(d.id));
    row.reset_button->setFixedSize(24, 24);
}

void math_card::build_unit_field(math_row& row, const core::math_channel_def& d) {
    row.unit_combo = make_unit_combo(d.unit, this);
    row.unit_combo->setFixedWidth(unit_column_width());
    row.unit_combo->setToolTip(tr("Unit"));
    row.unit_combo->setAccessibleName(tr("%1 Unit").arg(d.id));
}

void math_card::build_alias_field(math_row& row, const core::math_channel_def& d) {
    row.alias_edit = new alias_line_edit(row.alias_text, this);
    row.alias_edit->setMinimumWidth(least_alias_column_width);
    row.alias_edit->setAccessibleName(tr("%1 Alias").arg(d.id));
    // The default label serves as the placeholder, and on_alias_edited compares the text with it
    // to tell a custom alias from the default.
    row.alias_edit->setPlaceholderText(row.default_label);
}

void math_card::build_bigview_field(math_row& row, const core::math_channel_def& d) {
    row.bigview_check = new QCheckBox(this);
    row.bigview_check->setFixedWidth(bigview_width);
    row.bigview_check->setToolTip(tr("Big View"));
    row.bigview_check->setAccessibleName(tr("%1 Big View").arg(d.id));
    row.bigview_check->setChecked(row.bigview);
}

void math_card::build_graph_field(math_row& row, const core::math_channel_def& d) {
    row.graph_check = new QCheckBox(this);
    row.graph_check->setFixedWidth(graph_width);
    row.graph_check->setToolTip(tr("Graph"));
    row.graph_check->setAccessibleName(tr("%1 Graph").arg(d.id));
    row.graph_check->setChecked(row.graph);
}

void math_card::build_delete_field(math_row& row, const core::math_channel_def& d) {
    row.delete_button = new QPushButton(tr("Delete"), this);
    row.delete_button->setAccessibleName(tr("Delete %1").arg(d.id));
    row.delete_button->setFixedWidth(action_width);
}

// Puts the fields into the columns laid out by build_header_row. Column 1 is left to place_editor,
// and column 8 stays empty.
void math_card::place_row_fields(const math_row& row) {
    const int r = row.grid_row;
    grid->addWidget(row.id_label, r, 0, Qt::AlignVCenter);
    grid->addWidget(row.current_label, r, 2, Qt::AlignVCenter | Qt::AlignRight);
    grid->addWidget(row.min_label, r, 3, Qt::AlignVCenter | Qt::AlignRight);
    grid->addWidget(row.max_label, r, 4, Qt::AlignVCenter | Qt::AlignRight);
    grid->addWidget(row.reset_button, r, 5, Qt::AlignVCenter);
    grid->addWidget(row.unit_combo, r, 6, Qt::AlignVCenter);
    grid->addWidget(row.alias_edit, r, 7, Qt::AlignVCenter);
    grid->addWidget(row.bigview_check, r, 9, Qt::AlignVCenter | Qt::AlignHCenter);
    grid->addWidget(row.graph_check, r, 10, Qt::AlignVCenter | Qt::AlignHCenter);
    grid->addWidget(row.delete_button, r, 11, Qt::AlignVCenter);
}

void math_card::connect_row(const math_row& row) {
    // The lambdas keep the id and not the row or its index: the list may move its rows when one is
    // added or removed, while row_index finds the right one at the time of the signal.
    const QString id = row.id;
    connect(row.unit_combo, &QComboBox::currentIndexChanged, this, [this, id](int k) { on_unit_changed(id, k); });
    // No definition has changed here, but push_defs_to_processor looks at the error the editor now
    // shows and suspends this channel.
    connect(row.editor, &expression_editor::validation_failed, this, [this] { push_defs_to_processor(); });
    connect(row.editor, &expression_editor::check_not_run, this, [this, id](const QString&) { on_check_not_run(id); });
    connect(row.editor, &expression_editor::expression_committed, this,
            [this, id](const QString& e) { on_expression_committed(id, e); });
    connect(row.delete_button, &QPushButton::clicked, this, [this, id] { delete_channel(id); });
    connect(row.reset_button, &QToolButton::clicked, this, [this, id] { on_reset(id); });
    connect(row.alias_edit, &QLineEdit::editingFinished, this, [this, id] { on_alias_edited(id); });
    connect(row.bigview_check, &QCheckBox::toggled, this, [this, id](bool c) {
        if (config) {
            config->set_bigview_checked(id, c);
        }
        Q_EMIT bigview_channel_toggled(id, c);
    });
    connect(row.bigview_check, &QCheckBox::toggled, this, [this](bool) {
        if (!selecting_all) update_select_all(bigview_all, true);
    });
    connect(row.graph_check, &QCheckBox::toggled, this, [this, id](bool c) {
        if (config) {
            config->set_graph_checked(id, c);
        }
        Q_EMIT graph_channel_toggled(id, c);
    });
    connect(row.graph_check, &QCheckBox::toggled, this, [this](bool) {
        if (!selecting_all) update_select_all(graph_all, false);
    });
}

void math_card::on_add_clicked() {
    if (_defs.size() >= max_channels) {
        return;
    }
    // All earlier rows need their widgets first, because build_row for the new last row marks
    // every row up to it as built.
    make_all_rows();
    core::math_channel_def def;
    def.id = next_id();
    def.name = def.id;
    def.unit = QStringLiteral("arb.unit");
    _defs.append(def);
    // The first channel is shown in Big View and Graph; later ones follow the headers.
    const bool first = rows.isEmpty();
    // Decided before the new row joins the list, as rows.isEmpty() would be false afterwards. A
    // header that is only partly ticked counts as not ticked, so the new channel then starts
    // without the tick.
    const bool bigview = first || bigview_all->checkState() == Qt::Checked;
    const bool graph = first || graph_all->checkState() == Qt::Checked;
    rows.append(stored_row(_defs.last()));
    move_footer();
    build_row(static_cast<int>(_defs.size()) - 1, true);
    if (bigview) {
        // Ticked after build_row has connected the box, unlike a stored tick, so that the config
        // and the listeners hear of it through the toggled signal.
        rows.last().bigview_check->setChecked(true);
    }
    if (graph) {
        rows.last().graph_check->setChecked(true);
    }
    update_select_all(bigview_all, true);
    update_select_all(graph_all, false);
    push_defs_to_processor();
    Q_EMIT math_channel_defs_changed(_defs);
}

// Only the last row can go, which is also the only one whose button update_delete_buttons enables.
// With three rows, index 2 passes; 0, 1 and the -1 of an unknown id return without a change.
void math_card::delete_channel(const QString& id) {
    const int r = row_index(id);
    if (r < 0 || r != rows.size() - 1) {
        return;
    }
    make_all_rows();
    // A copy, since the widget pointers are still needed while the row is taken apart and removed
    // from the list.
    math_row row = rows.at(r);
    if (row.stored_check != nullptr) {
        expression_check_runner->cancel(row.stored_check);
        delete row.stored_check;
    }
    for (auto* widget : widgets_of(row)) {
        grid->removeWidget(widget);
        widget->hide();
        // This runs inside the clicked signal of the row's own Delete button. Deleting that button
        // at once would destroy the sender in the middle of its signal, so the event loop does it
        // later.
        widget->deleteLater();
    }
    rows.removeAt(r);
    deleted_ids.insert(id);
    for (int i = 0; i < _defs.size(); ++i) {
        if (_defs.at(i).id == id) {
            _defs.removeAt(i);
            break;
        }
    }

    // A later channel that reuses this id starts fresh: no alias, no view choices.
    if (config) {
        config->set_alias(id, QString());
        // The Logging tab's tick too: the tab builds the next row of this id from it.
        config->set_source_checked(id, false);
        // The row's boxes are on their way out and emit nothing, so the config is cleared and the
        // signals are sent by hand. A channel that was not ticked sends none.
        if (config->bigview_checked(id)) {
            config->set_bigview_checked(id, false);
            Q_EMIT bigview_channel_toggled(id, false);
        }
        if (config->graph_checked(id)) {
            config->set_graph_checked(id, false);
            Q_EMIT graph_channel_toggled(id, false);
        }
    }

    push_defs_to_processor();
    // No built() test is needed here, because make_all_rows ran before the row was removed.
    for (auto& other : rows) {
        other.editor->set_channels(channels);
    }
    made_rows = static_cast<int>(rows.size());
    // The row before the deleted one is now the last, and its Delete button becomes usable.
    update_delete_buttons();
    move_footer();
    update_select_all(bigview_all, true);
    update_select_all(graph_all, false);
    Q_EMIT math_channel_defs_changed(_defs);
}

// Sends all definitions at once, so the processor gets the whole new state on each call. Without a
// processor nothing is sent; set_math_processor calls this again when one is attached.
void math_card::push_defs_to_processor() {
    if (processor == nullptr) {
        SORVIK_LOG_DEBUG("math_card::push_defs_to_processor: no processor attached yet, {} defs held but not pushed",
                         _defs.size());
        return;
    }
    // The suspended marks go into a copy only, so they do not get into the definitions that
    // math_channel_defs_changed hands out.
    QList<core::math_channel_def> copy = _defs;
    for (auto& def : copy) {
        // Only a text whose check passed may run in the processor: a stored
        // text is held back until its check at start has passed, and a row
        // whose text is refused stops. Either way the row keeps its series:
        // only another checked expression begins a new one.
        const int r = row_index(def.id);
        // A channel is held back when its editor shows an error, when no check has passed yet, or
        // when the text that passed is not the one in the definition. With "a+1" passed and "a+2"
        // in the definition, the last test holds it back.
        if (r >= 0 && ((rows.at(r).built() && rows.at(r).editor->validation_error_shown_now()) || !rows.at(r).passed ||
                       rows.at(r).passed_expression != def.expression)) {
            def.suspended = true;
        }
    }
    for (const auto& def : copy) {
        SORVIK_LOG_DEBUG("math_card::push_defs_to_processor: id={} expr=\"{}\"{}", core::log_quote(def.id),
                         core::log_quote(def.expression),
                         def.suspended ? " (not computed now)" : "");
    }
    // The queued call copies the list over to the processor's thread. Qt matches the argument by
    // its type name, which is why the full namespace is written out.
    QMetaObject::invokeMethod(processor, "set_defs", Qt::QueuedConnection,
                              Q_ARG(QList<sorvik::view::core::math_channel_def>, copy));
}

void math_card::set_math_processor(QObject* processor_) {
    processor = processor_;
    if (processor != nullptr) {
        // The limit is optional: a processor without this property, or with a value of 0 or less,
        // leaves the limit as it was.
        const QVariant limit = processor->property("eval_timeout_ms");
        if (limit.isValid() && limit.toInt() > 0) {
            set_eval_limit(limit.toInt());
        }
        // The stored texts need no typing pause: sent to be checked now,
        // under the processor's limit, while the window is still being built.
        check_stored_rows();
        // The processor lives on a thread of its own: its news come queued.
        if (processor->metaObject()->indexOfSignal("worker_restarts_stopped(bool)") >= 0) {
            connect(processor, SIGNAL(worker_restarts_stopped(bool)), this, SLOT(on_worker_restarts_stopped(bool)),
                    Qt::UniqueConnection);
        }
    }
    push_defs_to_processor();
}

void math_card::on_worker_restarts_stopped(bool stopped) { restart_button->setVisible(stopped); }

// The text could not be checked: the row goes on with what ran before (the
// settings keep that too), and its editor says so (see update_running_note).
void math_card::on_check_not_run(const QString& id) {
    if (row_index(id) < 0) {
        return;
    }
    // Also after a refused text, whose row had stopped.
    push_defs_to_processor();
}

// Has to follow every change of passed or passed_expression, or the editor would name the wrong
// running expression. build_row and on_expression_committed both call it.
void math_card::update_running_note(const math_row& row) const {
    if (!row.built()) {
        return;
    }
    // A blank expression can pass its check too, but a row with one computes nothing, so it gets
    // the second note.
    if (row.passed && !row.passed_expression.trimmed().isEmpty()) {
        // simplified() first joins line breaks and runs of spaces into single spaces, so the note
        // stays on one line before it is cut.
        const QString running = cut_end(row.passed_expression.simplified(), 80);
        row.editor->set_running_note(
            tr("Not checked yet: until it is, the row computes its last checked expression, %1.").arg(running));
    } else {
        row.editor->set_running_note(tr("Not checked yet: the row computes nothing until it is."));
    }
}

void math_card::set_available_channels(const QList<core::channel_info>& list) {
    // Kept for the rows not built yet, which get the list from build_expression_field.
    channels = list;
    for (auto& row : rows) {
        if (row.built()) row.editor->set_channels(channels);
    }
}

// The one place where a checked text becomes the row's definition. If "a+1" is replaced by "a+2",
// the extremes restart and listeners are told; if "a+1" passes again as stored, only the passed
// state is new and the processor may run it.
void math_card::on_expression_committed(const QString& id, const QString& expression) {
    const int r = row_index(id);
    SORVIK_LOG_DEBUG("math_card: expression_committed for def_id={}, row_index={}, expr=\"{}\"", utf8(id), r,
                     utf8(expression));
    if (r < 0) {
        SORVIK_LOG_WARNING("math_card: expression_committed for def_id={} but no matching row - ignored", utf8(id));
        return;
    }
    // Both fields are set before follow_commits, whose push would otherwise still send the channel
    // as suspended.
    rows[r].passed = true;
    rows[r].passed_expression = expression;
    update_running_note(rows[r]);
    auto def = std::find_if(_defs.begin(), _defs.end(), [&](const auto& d) { return d.id == id; });
    // Compared here because the definition is overwritten further down, after which the difference
    // could no longer be seen.
    const bool changed = def != _defs.end() && def->expression != expression;
    if (changed) {
        // Another expression is another quantity: its extremes start afresh, without
        // the values the old one gave (also one typed in passing, such as 1/0).
        on_reset(id);
        rows[r].extremes_since = QDateTime::currentDateTimeUtc();
        rows[r].extremes_since_ns = core::snapshot_clock_ns();
    }
    if (def != _defs.end()) {
        def->expression = expression;
    } else {
        SORVIK_LOG_WARNING("math_card: expression_committed for def_id={} but no matching def in _defs - not persisted",
                           utf8(id));
    }
    follow_commits(changed);
}

// What follows a passed check (the processor's definitions, the highlighting,
// the stored rows) is done once for all the rows whose checks passed
// together, as every stored row's do at start. A text that passes as it was
// stored changes no definition: the tabs and the settings have it already.
void math_card::follow_commits(bool changed) {
    // Gathered over all commits of the round, so that an unchanged row coming last does not cancel
    // the news of a changed one. Three commits with one change lead to one push and one signal.
    defs_changed_to_tell = defs_changed_to_tell || changed;
    if (commits_to_follow) {
        return;
    }
    commits_to_follow = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the work, so that a commit caused by it starts a new round instead of
        // being lost.
        commits_to_follow = false;
        push_defs_to_processor();
        for (auto& row : rows) {
            if (row.built()) row.editor->set_channels(channels);
        }
        if (std::exchange(defs_changed_to_tell, false)) {
            Q_EMIT math_channel_defs_changed(_defs);
        }
    });
}

void math_card::on_unit_changed(const QString& id, int index) {
    const int r = row_index(id);
    if (r < 0) {
        return;
    }
    // The unit is read from the item's data, not from the text the list shows.
    const QString unit = rows.at(r).unit_combo->itemData(index, Qt::UserRole).toString();
    for (auto& def : _defs) {
        if (def.id == id) {
            def.unit = unit;
            break;
        }
    }
    push_defs_to_processor();
    Q_EMIT math_channel_defs_changed(_defs);
}

// Goes only as far as made_rows, because later rows have no button yet. While some rows are still
// unbuilt no button is enabled, since the last row is not among them.
void math_card::update_delete_buttons() {
    for (int i = 0; i < made_rows; ++i) {
        rows[i].delete_button->setEnabled(i == rows.size() - 1);
    }
}

// Must be called after each change in the number of rows, from which the new place is worked out.
// removeWidget takes the widgets out of the grid only; they remain children of the card.
void math_card::move_footer() {
    grid->removeWidget(footer);
    grid->removeWidget(add_button);
    const int r = grid_row_of(static_cast<int>(rows.size()));
    grid->addWidget(footer, r, 0, 1, 8);
    grid->addWidget(add_button, r, 11);
}

// Derives the header box from the rows. Two ticks in three rows give all = false and any = true,
// so a partial tick; three give a full one. With no rows, all would stay true from its start
// value, which the line after the loop corrects.
void math_card::update_select_all(QCheckBox* box, bool bigview) {
    ++header_update_count;
    bool all = true;
    bool any = false;
    for (const auto& row : rows) {
        const bool checked = ticked(row, bigview);
        all = all && checked;
        any = any || checked;
    }
    // No rows: nothing is ticked, and there is nothing to select.
    all = all && any;
    box->setEnabled(!rows.isEmpty());
    // The change comes from the rows and not from the user, so the header box sends no signals for
    // it. The earlier blocking state is put back afterwards.
    const bool blocked = box->blockSignals(true);
    // Three states are allowed only while the rows differ. Otherwise a user's click on an unticked
    // header would lead to the partial state instead of ticking all.
    box->setTristate(any && !all);
    box->setCheckState(all ? Qt::Checked : (any ? Qt::PartiallyChecked : Qt::Unchecked));
    box->blockSignals(blocked);
}

void math_card::on_select_all_clicked(bool bigview, bool checked) {
    // Each row's real check box is set below, so all rows need their widgets.
    make_all_rows();
    QCheckBox* box = bigview ? bigview_all : graph_all;
    const bool blocked = box->blockSignals(true);
    box->setTristate(false);
    box->blockSignals(blocked);
    // Each row's toggle would look at every row for the header: once at the end.
    selecting_all = true;
    // setChecked emits toggled only where the state changes, so the config and the listeners hear
    // just about the rows that were different. On a partly ticked header a click leads to the full
    // tick, so all rows are ticked first and the next click unticks them.
    for (auto& row : rows) {
        (bigview ? row.bigview_check : row.graph_check)->setChecked(checked);
    }
    selecting_all = false;
    update_select_all(box, bigview);
}

void math_card::on_alias_edited(const QString& id) {
    const int r = row_index(id);
    if (r < 0 || config == nullptr) {
        return;
    }
    auto* edit = rows.at(r).alias_edit;
    // A text equal to the default label is stored as no alias at all, so the config has no custom
    // alias that merely repeats the default.
    config->set_alias(id, edit->text() == edit->placeholderText() ? QString() : edit->text());
}

// An empty alias, or one equal to the default label, shows the default label. The row's alias_text
// is updated even without widgets, because build_alias_field starts from it.
void math_card::on_alias_changed(QString channel_id, QString alias) {
    for (auto& row : rows) {
        if (row.id != channel_id) {
            continue;
        }
        const QString placeholder = row.default_label;
        const QString shown = (alias.isEmpty() || alias == placeholder) ? placeholder : alias;
        row.alias_text = shown;
        // When the change came from this very field the text is already there; leaving it
        // untouched keeps the user's cursor in place.
        if (row.built() && row.alias_edit->text() != shown) {
            row.alias_edit->setText(shown);
            // setText leaves the cursor at the end, which would scroll a long alias so that its
            // beginning is hidden.
            row.alias_edit->setCursorPosition(0);
        }
    }
}

void math_card::reload_config() {
    if (config == nullptr) {
        return;
    }
    for (auto& row : rows) {
        row.bigview = config->bigview_checked(row.id);
        row.graph = config->graph_checked(row.id);
        if (row.built()) {
            // Sets the box with its signals on, so listeners hear of each tick that differs. An
            // unbuilt row has no box and only keeps the new state, which build_row uses later.
            row.bigview_check->setChecked(row.bigview);
            row.graph_check->setChecked(row.graph);
        }
    }
    update_select_all(bigview_all, true);
    update_select_all(graph_all, false);
}

// Returns -1 for an id without a row, which can happen when a signal arrives for a deleted
// channel. The index holds only until rows are added or removed, so it is looked up anew for each
// event.
int math_card::row_index(const QString& id) const {
    for (int i = 0; i < rows.size(); ++i) {
        if (rows.at(i).id == id) {
            return i;
        }
    }
    return -1;
}

// Measures the texts shown at this moment, with the metrics the caller passes. Without built rows
// the result is 0, which has no weight in a maximum.
int math_card::value_text_width(const QFontMetrics& m) const {
    int width = 0;
    for (const auto& row : rows) {
        if (row.built()) width = std::max(width, m.horizontalAdvance(row.current_label->text()));
    }
    return width;
}

int math_card::minmax_text_width(const QFontMetrics& m) const {
    int width = 0;
    for (const auto& row : rows) {
        if (!row.built()) continue;
        width =
            std::max({width, m.horizontalAdvance(row.min_label->text()), m.horizontalAdvance(row.max_label->text())});
    }
    return width;
}

// Header labels and row labels must have the same fixed width, or the columns would be stretched
// by the wider one. The widths are also kept, as build_value_fields uses them for later rows.
void math_card::set_value_column_widths(int value_width_, int minmax_width_) {
    value_width = value_width_;
    minmax_width = minmax_width_;
    current_header->setFixedWidth(value_width);
    min_header->setFixedWidth(minmax_width);
    max_header->setFixedWidth(minmax_width);
    for (auto& row : rows) {
        if (!row.built()) continue;
        row.current_label->setFixedWidth(value_width);
        row.min_label->setFixedWidth(minmax_width);
        row.max_label->setFixedWidth(minmax_width);
    }
}

int math_card::id_text_width() const {
    int width = 0;
    for (const auto& row : rows) {
        // The id is known without widgets, so rows not built yet count too, unlike in
        // value_text_width. The ui:: is needed because the member of the same name hides the free
        // function.
        width = std::max(width, ui::id_text_width(row.id));
    }
    return width;
}

void math_card::set_id_column_width(int width) {
    id_header->setFixedWidth(width);
    for (auto& row : rows) {
        if (row.built()) row.id_label->setFixedWidth(width);
    }
}

// Reads the shared tick column widths again and applies them to the headers and the built rows;
// rows built later use the stored values.
void math_card::fit_tick_columns() {
    bigview_width = bigview_column_width();
    graph_width = graph_column_width();
    fit_tick_header(bigview_all, true);
    fit_tick_header(graph_all, false);
    for (auto& row : rows) {
        if (!row.built()) continue;
        row.bigview_check->setFixedWidth(bigview_width);
        row.graph_check->setFixedWidth(graph_width);
    }
}

// An editor is placed anew only when the width crosses the minimum in either direction. If it
// stays beside its row, just its width changes; if it stays below, nothing is done, since it spans
// several columns there.
void math_card::set_flexible_column_width(int width) {
    flexible_width = width;
    fit_header_label(expression_header, tr("Expression"), width);
    const bool apart = width < min_flexible_column_width;
    // Compared with the old flag before that is overwritten, as place_editor reads the new one.
    const bool moved = apart != expressions_apart;
    expressions_apart = apart;
    for (auto& row : rows) {
        if (!row.built()) continue;
        if (moved) {
            place_editor(row);
        } else if (!apart) {
            row.editor->setFixedWidth(width);
        }
    }
}

// Safe to repeat for a row already placed: the editor first leaves its present cell, whichever of
// the two it is in. The grid row after grid_row is used for an editor below its row, so no other
// channel may occupy it.
void math_card::place_editor(math_row& row) {
    grid->removeWidget(row.editor);
    if (expressions_apart) {
        // Below its row, as wide as the columns from Expression to Alias.
        row.editor->setMinimumWidth(least_flexible_column_width);
        // An earlier setFixedWidth has set the minimum and the maximum to the same value; both
        // must be set again for the editor to grow with the columns it spans.
        row.editor->setMaximumWidth(QWIDGETSIZE_MAX);
        grid->addWidget(row.editor, row.grid_row + 1, 1, 1, 7);
    } else {
        row.editor->setFixedWidth(flexible_width);
        grid->addWidget(row.editor, row.grid_row, 1, Qt::AlignVCenter);
    }
}

}  // namespace sorvik::view::ui
