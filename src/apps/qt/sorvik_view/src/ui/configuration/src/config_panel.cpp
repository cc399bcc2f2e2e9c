/*
 * Builds the Configuration tab and keeps its controls in step with the preferences. A user's
 * change goes from the control's signal to a setter of app_config; a change signal from app_config
 * goes through follow(), which updates the control with its signals blocked, so the value is not
 * sent back. ensure_built() makes all boxes once, from the constructor or at the first show, and
 * the signals are connected only then. The reference pressure takes a longer way: it is edited in
 * pascals, stored in kilopascals, and refused with a note when out of range. Service details flow
 * one way, from app_config into labels.
 */
#include "sorvik/view/ui/config_panel.hpp"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "sorvik/protocol/definitions.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/core/units.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/message_boxes.hpp"
#include "sorvik/view/ui/titled_box.hpp"

namespace sorvik::view::ui {

namespace {

namespace units = protocol::units;

// One choice in a unit list. The stored name is what the preferences hold and what lookups
// compare, and it is never translated, so a saved choice survives a change of language. Only texts
// marked as translated go through tr_panel().
struct unit_item {
    const char* text;
    bool translated;
    const char* stored;
};

using unit_getter = QString (core::app_config::*)() const;
using unit_setter = void (core::app_config::*)(QString);
using unit_signal = void (core::app_config::*)(QString);

// Display text and stored name of every choice, per quantity.
#define TR(text) QT_TRANSLATE_NOOP("sorvik::view::ui::config_panel", text)
const unit_item temperature_items[] = {
    {TR("Celsius"), true, "celsius"}, {TR("Fahrenheit"), true, "fahrenheit"}, {TR("Kelvin"), true, "kelvin"}};
// The first entry of each table doubles as the fallback: make_unit_combo() selects it when the
// stored name is not in the list, here kPa.
const unit_item pressure_items[] = {{"kPa", false, "kPa"},
                                    {"hPa", false, "hPa"},
                                    {"Pa", false, "Pa"},
                                    {"bar", false, "bar"},
                                    {"at (98.0665 kPa)", false, "at"},
                                    {"atm (101.325 kPa)", false, "atm"},
                                    {"Torr", false, "Torr"},
                                    {"psi", false, "psi"},
                                    {"inHg", false, "inHg"}};
const unit_item frequency_items[] = {
    {"mHz", false, "mHz"}, {"Hz", false, "Hz"}, {"kHz", false, "kHz"}, {"MHz", false, "MHz"}, {"rpm", false, "rpm"}};
const unit_item voltage_items[] = {{TR("Volt (V)"), true, "V"}, {TR("Millivolt (mV)"), true, "mV"}};
const unit_item current_items[] = {{TR("Ampere (A)"), true, "A"}, {TR("Milliampere (mA)"), true, "mA"}};
const unit_item power_items[] = {{TR("Watt (W)"), true, "W"}, {TR("Milliwatt (mW)"), true, "mW"}};
const unit_item length_items[] = {{TR("millimeters"), true, "mm"},
                                  {TR("centimeters"), true, "cm"},
                                  {TR("decimeters"), true, "dm"},
                                  {TR("meters"), true, "m"},
                                  {TR("mils (1/1000in)"), true, "mil"},
                                  {TR("inches"), true, "in"},
                                  {TR("feet"), true, "ft"},
                                  {TR("yards"), true, "yd"}};
const unit_item concentration_items[] = {
    {TR("Sensor default"), true, "default"}, {"ppb", false, "ppb"}, {"ppm", false, "ppm"}, {"%", false, "%"}};
#undef TR

// Translates outside the class. The context has to be the same string as in the TR macro above,
// and the one the class's own tr() uses, or the texts would stay untranslated.
QString tr_panel(const char* text) { return QCoreApplication::translate("sorvik::view::ui::config_panel", text); }

// Fills a list from one of the tables, whose length comes with the array type. An unknown current
// name selects the first entry. Callers connect the list only afterwards, so neither filling it
// nor that fallback writes to the preferences.
template <std::size_t N>
QComboBox* make_unit_combo(QWidget* parent, const QString& current, const unit_item (&items)[N]) {
    auto* combo = new QComboBox(parent);
    for (const unit_item& item : items) {
        combo->addItem(QIcon(), item.translated ? tr_panel(item.text) : QString::fromUtf8(item.text),
                       QString::fromUtf8(item.stored));
    }
    // Case matters: "mHz" and "MHz" are both in the frequency table and differ in nothing else.
    const int found = combo->findData(current, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(found < 0 ? 0 : found);
    return combo;
}

// Applies a value that came from the preferences without sending it back.
template <typename Widget, typename Apply>
void follow(Widget* widget, Apply apply) {
    // The earlier state is put back instead of plain false, so a widget that was already blocked
    // by an outer caller stays blocked.
    const bool was_blocked = widget->blockSignals(true);
    apply();
    widget->blockSignals(was_blocked);
}

// The limits are held in kilopascals as floating-point numbers. Rounding is needed because a
// product just below a whole number would lose a pascal in a plain cast.
int min_ref_slp_pa() { return static_cast<int>(std::lround(core::app_config::min_ref_slp_kpa * 1000.0)); }
int max_ref_slp_pa() { return static_cast<int>(std::lround(core::app_config::max_ref_slp_kpa * 1000.0)); }

// Takes any whole number typed, the sign included, so that a value out of range is
// refused with a note instead of losing characters on the way; the arrows and the
// wheel stay within the range of reference pressures.
class pressure_spin_box : public whole_spin_box {
public:
    using whole_spin_box::whole_spin_box;

    void stepBy(int steps) override {
        // A typed pressure is taken first and stepped from; a refused text is put back, not stepped.
        if (!take_typed_text()) return;
        // Computed in 64 bits: the field accepts nearly the whole int range, and many steps of 100
        // added to a large value would overflow an int.
        const long long target = static_cast<long long>(value()) + static_cast<long long>(steps) * singleStep();
        // Stops at the limit instead of refusing. From 101325 one step up gives 101425; from 50 Pa
        // below the upper limit it gives the limit itself. The change is then reported through
        // valueChanged like a typed one.
        setValue(static_cast<int>(std::clamp<long long>(target, min_ref_slp_pa(), max_ref_slp_pa())));
        selectAll();
    }

protected:
    // The inherited version goes by the field's own minimum and maximum, which are far wider here.
    // This one turns an arrow off at the limits of the reference pressure, matching the clamp in
    // stepBy().
    StepEnabled stepEnabled() const override {
        StepEnabled enabled = StepNone;
        if (value() > min_ref_slp_pa()) enabled |= StepDownEnabled;
        if (value() < max_ref_slp_pa()) enabled |= StepUpEnabled;
        return enabled;
    }
};

// Converts a stored pressure to what the field can show: 101.325 kPa becomes 101325. It never
// fails, because whatever does not fit an int is replaced by a number that does.
int kpa_to_pa(double kpa) {
    const double pa = core::convert_unit(kpa, units::kilopascal, units::pascal);
    // Out-of-range and non-finite values cannot be shown as a whole number of pascals;
    // the spin box bounds them.
    if (!std::isfinite(pa)) return 1;
    if (pa >= 2147483647.0) return 2147483647;
    // One above the lowest int, so that the result equals the minimum set on the field in
    // build_data_box().
    if (pa <= -2147483648.0) return -2147483647;
    return static_cast<int>(std::lround(pa));
}

// A missing key, a number or a null gives "(unknown)". An empty string is still a string and is
// shown empty.
QString json_text_or_unknown(const QJsonObject& info, const QString& key) {
    const QJsonValue v = info.value(key);
    return v.isString() ? v.toString() : tr_panel("(unknown)");
}

}  // namespace

// Neither config nor theme is owned; both are kept as plain pointers and must outlive the panel.
// The parameters share the members' names, so inside the body host would mean the parameter, which
// has already been moved from.
config_panel::config_panel(core::app_config* config, QString host, int port, const core::theme* theme, QWidget* parent,
                           bool build_now)
    : QWidget(parent), config(config), host(std::move(host)), port(port), theme(theme) {
    if (build_now) ensure_built();
}

// Builds a panel that was created with build_now false when it is first shown. The build comes
// before the base class handles the event.
void config_panel::showEvent(QShowEvent* event) {
    if (!is_built) {
        ensure_built();
        // Children made while their parent is being shown are not shown with it.
        for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            // Windows are left alone, and so are children that were shown or hidden explicitly:
            // showing those would undo a deliberate hide(). Direct children are enough, since
            // showing one shows its own contents too.
            if (!child->isWindow() && !child->testAttribute(Qt::WA_WState_ExplicitShowHide)) child->show();
        }
    }
    QWidget::showEvent(event);
}

// Every field is read from the preferences when it is built, so building late shows
// the same as building at start.
void config_panel::ensure_built() {
    if (is_built) return;
    // Set before the work starts, so that a call arriving during the build returns at once instead
    // of adding a second layout.
    is_built = true;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(16);
    auto* scroll = new QScrollArea(this);
    scroll->setAccessibleName(tr("Configuration"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);

    // Made without a parent; the scroll area takes ownership in setWidget() below.
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(12);
    // The order of these calls is the order of the boxes on the page.
    column->addWidget(build_units_box());
    column->addWidget(build_data_box());
    column->addWidget(build_appearance_box());
    column->addWidget(build_service_box());
    // The row is a bare layout and cannot be a parent, so the button in it needs the page passed
    // in as its own.
    column->addLayout(build_restore_row(content));
    column->addStretch();
    // Called after the page has its layout, as QScrollArea requires for the content to be shown.
    scroll->setWidget(content);

    // With a late build the data source may have reported before anything was connected. That
    // signal is gone, so the labels are filled from what the preferences kept. With nothing
    // reported yet they keep their initial texts.
    if (!config->server_info().isEmpty()) on_server_info_changed();
}

// Lays out three label and list pairs per row: labels in columns 0, 2 and 4, lists in 1, 3 and 5.
// Nine quantities fill three rows.
QWidget* config_panel::build_units_box() {
    auto* units_box = new QGroupBox;
    auto* units_grid = new QGridLayout(units_box);
    units_grid->setHorizontalSpacing(16);
    units_grid->setVerticalSpacing(6);

    // The label arrives untranslated, only marked for translation by the caller, and is translated
    // here for both the accessible name and the visible label. Pair 2, for example, puts its label
    // in column 4 and its list in column 5.
    auto add_unit_row = [&](int row, int pair, const char* label, QComboBox* combo) {
        // Heard by its label's words (a screen reader would say the current unit).
        QString name = tr_panel(label);
        if (name.endsWith(QLatin1Char(':'))) name.chop(1);
        combo->setAccessibleName(name);
        units_grid->addWidget(new QLabel(tr_panel(label), units_box), row, pair * 2, Qt::AlignLeft);
        units_grid->addWidget(combo, row, pair * 2 + 1, Qt::AlignLeft);
    };
    // A unit's list: it stores the name picked, and follows the preference
    // (a name the list lacks leaves it as it is).
    auto unit_combo = [&](const QString& current, auto& items, unit_setter setter, unit_signal changed,
                          const char* name) {
        // The current unit is selected before the signals are connected, so that opening the panel
        // stores nothing.
        QComboBox* combo = make_unit_combo(units_box, current, items);
        combo->setObjectName(QString::fromLatin1(name));
        // Everything is captured by value, because the references this helper works with end when
        // the box is built while the connection lives on. The index is ignored: the name stored
        // comes from the entry's data, not from its position or translated text.
        connect(combo, &QComboBox::currentIndexChanged, this, [prefs = this->config, combo, setter](int) {
            (prefs->*setter)(combo->currentData(Qt::UserRole).toString());
        });
        connect(config, changed, this, [combo](const QString& stored) {
            const int index = combo->findData(stored, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
            if (index >= 0) follow(combo, [&] { combo->setCurrentIndex(index); });
        });
        return combo;
    };
    using cfg = core::app_config;
    QComboBox* temperature = unit_combo(config->temperature_unit(), temperature_items, &cfg::set_temperature_unit,
                                        &cfg::temperature_unit_changed, "temperature_unit");
    QComboBox* pressure = unit_combo(config->pressure_unit(), pressure_items, &cfg::set_pressure_unit,
                                     &cfg::pressure_unit_changed, "pressure_unit");
    QComboBox* frequency = unit_combo(config->frequency_unit(), frequency_items, &cfg::set_frequency_unit,
                                      &cfg::frequency_unit_changed, "frequency_unit");
    QComboBox* voltage = unit_combo(config->voltage_unit(), voltage_items, &cfg::set_voltage_unit,
                                    &cfg::voltage_unit_changed, "voltage_unit");
    QComboBox* current = unit_combo(config->current_unit(), current_items, &cfg::set_current_unit,
                                    &cfg::current_unit_changed, "current_unit");
    QComboBox* power =
        unit_combo(config->power_unit(), power_items, &cfg::set_power_unit, &cfg::power_unit_changed, "power_unit");
    QComboBox* length = unit_combo(config->length_unit(), length_items, &cfg::set_length_unit,
                                   &cfg::length_unit_changed, "length_unit");
    QComboBox* concentration =
        unit_combo(config->concentration_unit(), concentration_items, &cfg::set_concentration_unit,
                   &cfg::concentration_unit_changed, "concentration_unit");

    // Unlike the units, this choice is stored as its position in the list, 0 for ANSI and 1 for
    // IEC. The order of the two entries is therefore part of what is saved and must not change.
    auto* thermocouple = new QComboBox(units_box);
    thermocouple->setObjectName(QStringLiteral("thermocouple_color_system"));
    thermocouple->addItem(tr("ANSI"));
    thermocouple->addItem(tr("IEC"));
    thermocouple->setCurrentIndex(config->thermocouple_color_system());
    connect(thermocouple, &QComboBox::currentIndexChanged, config, &cfg::set_thermocouple_color_system);
    connect(config, &cfg::thermocouple_color_system_changed, this,
            [thermocouple](int v) { follow(thermocouple, [&] { thermocouple->setCurrentIndex(v); }); });

    add_unit_row(0, 0, QT_TR_NOOP("Temperature:"), temperature);
    add_unit_row(0, 1, QT_TR_NOOP("Pressure:"), pressure);
    add_unit_row(0, 2, QT_TR_NOOP("Frequency:"), frequency);
    add_unit_row(1, 0, QT_TR_NOOP("Voltage:"), voltage);
    add_unit_row(1, 1, QT_TR_NOOP("Current:"), current);
    add_unit_row(1, 2, QT_TR_NOOP("Power:"), power);
    add_unit_row(2, 0, QT_TR_NOOP("Length:"), length);
    add_unit_row(2, 1, QT_TR_NOOP("Concentration:"), concentration);
    add_unit_row(2, 2, QT_TR_NOOP("Thermocouple color:"), thermocouple);
    // Spare width goes to the columns of the lists, so the labels stay next to them.
    for (int c : {1, 3, 5}) units_grid->setColumnStretch(c, 1);
    return make_titled_box(units_box, tr("Units"), theme, config);
}

// Builds the two number fields and the note under the pressure. The values are set before any
// signal is connected, so building the box neither stores anything nor raises a refusal.
QWidget* config_panel::build_data_box() {
    auto* data_box = new QGroupBox;
    auto* form = new QFormLayout(data_box);
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setHorizontalSpacing(16);
    form->setVerticalSpacing(6);

    display_digits_spin = new whole_spin_box(data_box);
    display_digits_spin->setObjectName(QStringLiteral("display_digits"));
    display_digits_spin->setRange(0, 6);
    display_digits_spin->setValue(config->display_digits());
    form->addRow(tr("Display digits:"), display_digits_spin);

    auto* slp_row = new QHBoxLayout;
    slp_row->setContentsMargins(0, 0, 0, 0);
    ref_slp_spin = new pressure_spin_box(data_box);
    ref_slp_spin->setObjectName(QStringLiteral("ref_slp"));
    ref_slp_spin->setAccessibleName(tr("Reference sea-level pressure"));
    // Has to come before setValue(): a spin box starts with a maximum of 99 and would cut 101325
    // down to that. The range is this wide so that a pressure outside the accepted limits reaches
    // on_ref_slp_changed() and gets its note, instead of being held back by the field.
    ref_slp_spin->setRange(-2147483647, 2147483647);
    ref_slp_spin->setSingleStep(100);
    ref_slp_spin->setSuffix(QStringLiteral(" Pa"));
    ref_slp_spin->setValue(kpa_to_pa(config->ref_slp()));
    // Each stored value reaches the pollers and re-bases altitude channels (possibly
    // into a running log): taken once the edit is finished, as in every number field.
    auto* standard_slp = new QPushButton(tr("Set to 101325 Pa"), data_box);
    standard_slp->setObjectName(QStringLiteral("standard_slp"));
    slp_row->addWidget(ref_slp_spin);
    slp_row->addWidget(standard_slp);
    slp_row->addStretch();
    form->addRow(tr("Reference sea-level pressure:"), slp_row);
    ref_slp_note = new QLabel(data_box);
    ref_slp_note->setObjectName(QStringLiteral("ref_slp_note"));
    ref_slp_note->setWordWrap(true);
    // Wide enough for the note on one or two lines beside the form's narrow fields.
    ref_slp_note->setMinimumWidth(ref_slp_note->fontMetrics().averageCharWidth() * 70);
    ref_slp_note->setTextFormat(Qt::PlainText);
    // An explicit hide keeps the empty note from appearing when the panel is shown.
    ref_slp_note->hide();
    form->addRow(QString(), ref_slp_note);
    // Tells of a stored value that was refused on loading. With "-4" stored, the note quotes "-4"
    // and names the reference used instead. All four texts go into one arg() call, so a percent
    // sign inside the stored text is not taken for a placeholder.
    if (!config->refused_stored_ref_slp().isEmpty()) {
        show_ref_slp_note(tr("The stored reference \"%1\" (kPa) is not a pressure from %2 to %3 Pa: %4 Pa is used.")
                              .arg(config->refused_stored_ref_slp(), pa_text(min_ref_slp_pa()),
                                   pa_text(max_ref_slp_pa()), pa_text(kpa_to_pa(config->ref_slp()))));
    }

    for (QSpinBox* spin : {display_digits_spin, ref_slp_spin}) {
        clear_selection_on_change(spin);
        install_focus_select_all(spin);
    }

    using cfg = core::app_config;
    // Connected only now that both fields hold their values.
    connect(display_digits_spin, &QSpinBox::valueChanged, this, &config_panel::on_display_digits_changed);
    connect(ref_slp_spin, &QSpinBox::valueChanged, this, &config_panel::on_ref_slp_changed);
    // A note says what became of the last pressure finished: one typed anew
    // ends it, so that it never stays under the field's note on the next.
    connect(ref_slp_spin->findChild<QLineEdit*>(), &QLineEdit::textEdited, this, [this] {
        // textEdited comes from typing and not from setValue(), so the note of a refusal is not
        // wiped when the field is put back to the reference in use.
        if (ref_slp_note->isVisible()) show_ref_slp_note(QString());
    });
    // Takes the same way as a typed number, through valueChanged. When the field already holds
    // 101325 nothing is emitted and nothing stored.
    connect(standard_slp, &QPushButton::clicked, this, [this] { ref_slp_spin->setValue(101325); });
    connect(config, &cfg::display_digits_changed, this,
            [this](int n) { follow(display_digits_spin, [&] { display_digits_spin->setValue(n); }); });
    // A reference that changed, here or elsewhere, makes an earlier refusal out of date, so the
    // note goes with it.
    connect(config, &cfg::ref_slp_changed, this, [this](double kpa) {
        follow(ref_slp_spin, [&] { ref_slp_spin->setValue(kpa_to_pa(kpa)); });
        show_ref_slp_note(QString());
    });
    return make_titled_box(data_box, tr("Data Processing"), theme, config);
}

// Builds the four switches. Only the dark mode box and its busy mark are kept as members, because
// on_dark_mode_changed() needs them later; the others are reached through the pointers captured in
// their connections.
QWidget* config_panel::build_appearance_box() {
    auto* appearance_box = new QGroupBox;
    auto* switches = new QVBoxLayout(appearance_box);
    switches->setSpacing(2);
    switches->setContentsMargins(8, 4, 8, 4);
    auto* show_cal = new QCheckBox(tr("Show calibration setting buttons"), appearance_box);
    show_cal->setObjectName(QStringLiteral("show_cal_buttons"));
    show_cal->setChecked(config->show_cal_buttons());
    auto* show_aliases = new QCheckBox(tr("Show aliases in big view"), appearance_box);
    show_aliases->setObjectName(QStringLiteral("bigview_show_aliases"));
    show_aliases->setChecked(config->bigview_show_aliases());
    auto* show_units = new QCheckBox(tr("Show units in big view"), appearance_box);
    show_units->setObjectName(QStringLiteral("bigview_show_units"));
    show_units->setChecked(config->bigview_show_units());
    dark_mode_check = new QCheckBox(tr("Dark mode"), appearance_box);
    dark_mode_check->setObjectName(QStringLiteral("dark_mode"));
    dark_mode_check->setChecked(config->dark_mode());
    for (QCheckBox* box : {show_cal, show_aliases, show_units, dark_mode_check}) switches->addWidget(box);

    // A child of the check box, so the indicator's rectangle, which the style gives in the check
    // box's coordinates, can be used for it unchanged.
    dark_mode_busy = new QProgressBar(dark_mode_check);
    dark_mode_busy->setObjectName(QStringLiteral("dark_mode_busy"));
    // An equal minimum and maximum make the bar show activity without a percentage.
    dark_mode_busy->setRange(0, 0);
    dark_mode_busy->setTextVisible(false);
    // The mark lies over the indicator; clicks there have to reach the check box beneath.
    dark_mode_busy->setAttribute(Qt::WA_TransparentForMouseEvents);
    dark_mode_busy->setStyleSheet(
        QStringLiteral("QProgressBar { border: none; background: palette(base); } "
                       "QProgressBar::chunk { background: palette(highlight); }"));
    dark_mode_busy->hide();
    QWidget* titled = make_titled_box(appearance_box, tr("Appearance"), theme, config);

    // stateChanged(int) is the check-state signal that Qt 6.4 has.
    connect(show_cal, &QCheckBox::stateChanged, this, &config_panel::on_show_cal_buttons_changed);
    connect(show_aliases, &QCheckBox::stateChanged, this, &config_panel::on_show_bigview_aliases_changed);
    connect(show_units, &QCheckBox::stateChanged, this, &config_panel::on_show_bigview_units_changed);
    connect(dark_mode_check, &QCheckBox::stateChanged, this, &config_panel::on_dark_mode_changed);
    // Returns a handler holding its own copy of the pointer, since this helper is gone once the
    // box is built. Because follow() blocks the box, a dark mode change made elsewhere ticks it
    // without running on_dark_mode_changed() again.
    auto follow_check = [](QCheckBox* box) { return [box](bool on) { follow(box, [&] { box->setChecked(on); }); }; };
    using cfg = core::app_config;
    connect(config, &cfg::show_cal_buttons_changed, this, follow_check(show_cal));
    connect(config, &cfg::bigview_show_aliases_changed, this, follow_check(show_aliases));
    connect(config, &cfg::bigview_show_units_changed, this, follow_check(show_units));
    connect(config, &cfg::dark_mode_changed, this, follow_check(dark_mode_check));
    return titled;
}

// Builds the foldable service details, closed at first. The labels are filled by
// on_server_info_changed(), so they have to exist before its signal is connected at the end.
QWidget* config_panel::build_service_box() {
    auto* service_box = new QGroupBox;
    auto* service_column = new QVBoxLayout(service_box);
    service_column->setContentsMargins(6, 4, 6, 6);
    service_column->setSpacing(4);
    auto* expander = new QToolButton(service_box);
    expander->setObjectName(QStringLiteral("service_info_expander"));
    expander->setAccessibleName(tr("Service Info"));
    expander->setArrowType(Qt::RightArrow);
    expander->setCheckable(true);
    expander->setChecked(false);
    expander->setAutoRaise(true);
    service_column->addWidget(expander, 0, Qt::AlignLeft);

    auto* details = new QWidget(service_box);
    // Hidden explicitly, so that showing the panel does not unfold the details; only the expander
    // does.
    details->hide();
    auto* details_grid = new QGridLayout(details);
    details_grid->setVerticalSpacing(4);
    details_grid->setHorizontalSpacing(10);
    details_grid->setContentsMargins(0, 0, 0, 0);
    details_grid->setColumnStretch(1, 1);
    const QString not_connected = tr("(not connected)");
    // Adds a titled row and returns its value label for the caller to keep. The titles carry bold
    // markup, which their labels interpret, while the values do not.
    auto add_info_row = [&](int row, const QString& title, const QString& initial) {
        details_grid->addWidget(new QLabel(title, details), row, 0);
        auto* value = new QLabel(initial, details);
        // The service's own words.
        value->setTextFormat(Qt::PlainText);
        value->setObjectName(QStringLiteral("info_value_%1").arg(row));
        details_grid->addWidget(value, row, 1);
        return value;
    };
    name_value = add_info_row(0, tr("<b>Name</b>"), not_connected);
    status_value = add_info_row(1, tr("<b>Status</b>"), not_connected);
    version_value = add_info_row(2, tr("<b>Version</b>"), not_connected);
    hostname_value = add_info_row(3, tr("<b>Hostname</b>"), QString());
    port_value = add_info_row(4, tr("<b>Port</b>"), QString());
    sampling_interval_value = add_info_row(5, tr("<b>Sampling interval</b>"), tr("(connecting\u2026)"));
    usb_detection_interval_value = add_info_row(6, tr("<b>USB detection interval</b>"), not_connected);
    service_column->addWidget(details);
    connect(expander, &QToolButton::toggled, this, [expander, details](bool open) {
        expander->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        details->setVisible(open);
    });
    // Connected after all seven labels exist, since the slot uses them without checking.
    connect(config, &core::app_config::server_info_changed, this, &config_panel::on_server_info_changed);
    return make_titled_box(service_box, tr("Service Info"), theme, config);
}

// Only the button is created with a parent; the returned row belongs to nobody until the caller
// adds it to the page's layout.
QHBoxLayout* config_panel::build_restore_row(QWidget* content) {
    auto* restore_row = new QHBoxLayout;
    restore_row->addStretch();
    auto* restore = new QPushButton(tr("Restore Defaults"), content);
    restore->setObjectName(QStringLiteral("restore_defaults"));
    restore_row->addWidget(restore);
    connect(restore, &QPushButton::clicked, this, &config_panel::on_restore_defaults_clicked);
    return restore_row;
}

config_panel::~config_panel() = default;

void config_panel::on_display_digits_changed(int n) { config->set_display_digits(n); }

// Handles every change of the field that follow() does not block: typed, stepped or set by the
// button. 101325 becomes 101.325 kPa and is stored when in range. Anything else is never stored.
void config_panel::on_ref_slp_changed(int pa) {
    const double kpa = core::convert_unit(pa, units::pascal, units::kilopascal);
    if (core::app_config::ref_slp_in_range(kpa)) {
        show_ref_slp_note(QString());
        config->set_ref_slp(kpa);
        return;
    }
    // Refused: the field goes back to the reference in use, and says so.
    const int in_use = kpa_to_pa(config->ref_slp());
    show_ref_slp_note(tr("%1 Pa is not a pressure from %2 to %3 Pa and was not used: the reference stays %4 Pa.")
                          .arg(pa_text(pa), pa_text(min_ref_slp_pa()), pa_text(max_ref_slp_pa()), pa_text(in_use)));
    // Blocked on purpose: the number put back is a valid one, so an unblocked change would run
    // this slot again and clear the note just shown.
    follow(ref_slp_spin, [&] { ref_slp_spin->setValue(in_use); });
}

// The note's colour is worked out from the palette, so it is renewed when the palette changes.
// isVisibleTo() also holds while the whole tab is hidden, so a theme switched from another tab is
// not missed. The null check covers a change before the panel is built.
void config_panel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && ref_slp_note != nullptr && ref_slp_note->isVisibleTo(this)) {
        apply_ref_slp_note_style();
    }
}

// An empty text clears and hides the note. The field is created before the note, so the one null
// check covers both.
void config_panel::show_ref_slp_note(const QString& text) {
    if (ref_slp_note == nullptr) return;
    ref_slp_note->setText(in_interface_direction(text));
    ref_slp_note->setVisible(!text.isEmpty());
    // Heard from the field too, as the refusals of every number field are.
    ref_slp_spin->setAccessibleDescription(text);
    apply_ref_slp_note_style();
}

// Uses the field's locale once the field exists and the panel's before that, so that a number in a
// note and the same number in the field look alike.
QString config_panel::pa_text(int pa) const {
    // In the digits the field shows its own value in.
    return number_text(pa, 15, ref_slp_spin != nullptr ? ref_slp_spin->locale() : locale());
}

// Without a theme the note is plain red, which gives "color: #ff0000;". Otherwise the theme picks
// the error colour for the label's current palette.
void config_panel::apply_ref_slp_note_style() {
    if (ref_slp_note == nullptr) return;
    const QColor colour = theme ? theme->error_text(ref_slp_note->palette()) : QColor(Qt::red);
    ref_slp_note->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
}

// The signal passes the check state as a number, 0 for unchecked and 2 for checked, so it is
// compared and not just converted to a bool.
void config_panel::on_show_cal_buttons_changed(int state) { config->set_show_cal_buttons(state == Qt::Checked); }

// Covers the indicator with a busy mark while the switch is carried out. Everything happens within
// this one call, with no return to the event loop in between.
void config_panel::on_dark_mode_changed(int state) {
    QStyleOptionButton option;
    option.initFrom(dark_mode_check);
    const QRect indicator =
        dark_mode_check->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, dark_mode_check);
    dark_mode_busy->setGeometry(indicator);
    dark_mode_busy->show();
    // repaint() draws at once. An update() would wait for the event loop, which is reached only
    // after the mark is hidden again.
    dark_mode_busy->repaint();
    // Restyling the application runs inside this call.
    config->set_dark_mode(state == Qt::Checked);
    dark_mode_busy->hide();
}

void config_panel::on_show_bigview_aliases_changed(int state) {
    config->set_bigview_show_aliases(state == Qt::Checked);
}

void config_panel::on_show_bigview_units_changed(int state) { config->set_bigview_show_units(state == Qt::Checked); }

// Fills the service labels from what the preferences hold. Empty information means no connection
// and puts the labels back to that state. It runs on each change of the information and once at
// the end of a late build.
void config_panel::on_server_info_changed() {
    const QJsonObject info = config->server_info();
    if (info.isEmpty()) {
        const QString not_connected = tr("(not connected)");
        for (QLabel* label :
             {name_value, status_value, version_value, sampling_interval_value, usb_detection_interval_value}) {
            label->setText(not_connected);
        }
        // These two are left blank instead of saying "(not connected)", the same as when the box
        // is first built.
        hostname_value->clear();
        port_value->clear();
        return;
    }

    name_value->setText(json_text_or_unknown(info, QStringLiteral("service_name")));
    status_value->setText(json_text_or_unknown(info, QStringLiteral("status")));

    // In direct mode the readings come from within this program, so there is no host or port to
    // show.
    if (config->direct_mode()) {
        hostname_value->clear();
        port_value->clear();
    } else {
        hostname_value->setText(QStringLiteral("%1:%2").arg(host, QString::number(port)));
        port_value->setText(QString::number(port));
    }

    const QJsonObject version = info.value(QStringLiteral("version")).toObject();
    const QString tag = version.value(QStringLiteral("tag")).toString();
    if (!tag.isEmpty() && !tag.startsWith(QLatin1Char('<'))) {
        version_value->setText(tag);
    } else {
        version_value->setText(QStringLiteral("%1.%2.%3.%4")
                                   .arg(version.value(QStringLiteral("major")).toInt(0))
                                   .arg(version.value(QStringLiteral("minor")).toInt(0))
                                   .arg(version.value(QStringLiteral("patch")).toInt(0))
                                   .arg(version.value(QStringLiteral("tweak")).toInt(0)));
    }

    const qint64 ms = config->server_client_polling_interval().count();
    // Without a positive interval the label keeps the text it had, which at first is the one
    // saying that it is connecting.
    if (ms > 0) sampling_interval_value->setText(QString::number(ms) + tr(" ms"));

    // A missing or mistyped level gives an empty object, so the chain ends in an undefined value
    // instead of failing, and the label then says "(unknown)".
    const QJsonValue detection = config->server_config()
                                     .value(QStringLiteral("service"))
                                     .toObject()
                                     .value(QStringLiteral("usb"))
                                     .toObject()
                                     .value(QStringLiteral("detection_interval"));
    // Only a whole number counts.
    qint64 d = -1;
    if (detection.isDouble()) {
        const double raw = detection.toDouble();
        // JSON numbers arrive as doubles. 1000 is taken, 2.5 is not. The limit lies just under 2
        // to the power of 53, up to which a double holds every whole number exactly, and it keeps
        // the cast within range.
        if (std::isfinite(raw) && raw == std::floor(raw) && std::fabs(raw) < 9.0e15) d = static_cast<qint64>(raw);
    }
    // Zero, negative numbers and everything refused above, still marked by -1, are shown as
    // unknown.
    usb_detection_interval_value->setText(d >= 1 ? QString::number(d) + tr(" ms") : tr("(unknown)"));
}

// Asks first, as the reset reaches far beyond this tab. The controls are not touched here: they
// follow the change signals of the preferences, like any other change made outside the panel.
void config_panel::on_restore_defaults_clicked() {
    const QMessageBox::StandardButton answer = message_boxes::question(
        this, tr("Restore Defaults"),
        tr("Restore all settings to their defaults? This clears unit choices, aliases, per-channel "
           "settings, and graph/logger preferences."),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    // Only an explicit Yes goes on; No, or closing the question, leaves everything as it was.
    if (answer != QMessageBox::Yes) return;
    config->restore_defaults();
    message_boxes::information(this, tr("Restore Defaults"), tr("Settings have been restored to defaults."),
                               QMessageBox::Ok, QMessageBox::NoButton);
}

}  // namespace sorvik::view::ui
