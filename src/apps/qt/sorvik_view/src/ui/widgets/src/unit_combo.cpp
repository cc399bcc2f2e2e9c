/*
 * Builds the lists from which a measurement unit is chosen, grouped by kind under headings.
 * channel_kinds is the table behind them: make_unit_combo turns it into rows, and
 * canonical_unit_symbol checks a unit against it. A unit's row shows an indented text but keeps
 * the bare symbol in Qt::UserRole, so lookups go by that role, and a row without it is a heading.
 * Lists with equal rows share their measured sizes through a static store in unit_list.
 */
#include "sorvik/view/ui/unit_combo.hpp"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QPointer>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionComboBox>

#include "sorvik/protocol/definitions.hpp"
#include "sorvik/protocol/unit.hpp"

namespace sorvik::view::ui {

namespace {

// Has to equal the context in the marks below, or the lookup finds no translation.
constexpr const char* kind_context = "sorvik::view::ui::layout";

// Marked for the translation tools; translated at display time.
constexpr const char* kind_names[] = {
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Temperature"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Pressure"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Frequency"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Voltage"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Current"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Power"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Length"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Concentration"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Relative Humidity"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Light Intensity"),
    QT_TRANSLATE_NOOP("sorvik::view::ui::layout", "Other"),
};

QString symbol_of(protocol::unit code) { return QString::fromStdString(protocol::unit_symbol(code, false, false)); }

// Qt measures every text of a list for the list's size (and once more for its
// least size), shaping each: with a unit list in every row of the Sources tab,
// that was a good part of the tab's build. Lists that hold the same texts in
// the same font, style and style sheet come out the same size, so each such
// size is measured by one list and taken by the others.
class unit_list final : public QComboBox {
public:
    using QComboBox::QComboBox;

    // The texts the list was made with; a list whose items change later
    // measures itself.
    void share_sizes_of(const QString& texts) {
        // Call this once the filled model is set: the connections go to the model the list has
        // now, and rows added later count as a change.
        texts_ = texts;
        // Empty texts mark a list that measures itself, and nothing here fills them again after a
        // change.
        const auto own = [this] { texts_.clear(); };
        connect(model(), &QAbstractItemModel::rowsInserted, this, own);
        connect(model(), &QAbstractItemModel::rowsRemoved, this, own);
        connect(model(), &QAbstractItemModel::dataChanged, this, own);
        connect(model(), &QAbstractItemModel::modelReset, this, own);
    }

    QSize sizeHint() const override { return shared(false); }
    QSize minimumSizeHint() const override { return shared(true); }

protected:
    void changeEvent(QEvent* event) override {
        // A style sheet of the list or of a parent changed: its style measures anew.
        if (event->type() == QEvent::StyleChange) {
            const QStyle* own_style = style();
            // Entries go before the base class handles the event, so a size asked for in there is
            // not an outdated one. Lists that use the same style object lose theirs too and
            // measure once more.
            sizes().removeIf([own_style](const measured& m) { return m.style.data() == own_style; });
        }
        QComboBox::changeEvent(event);
    }

private:
    struct measured {
        // A style made later at a freed address is not taken for this one.
        QPointer<const QStyle> style;
        QString key;
        QSize hint;
        QSize least;
    };

    static QList<measured>& sizes() {
        static QList<measured> all;
        return all;
    }

    QSize shared(bool least) const {
        // Sharing is limited to the plain setup: editing, a placeholder, a minimum length or
        // another size policy can alter the size, and the key records none of them.
        if (texts_.isEmpty() || isEditable() || !placeholderText().isEmpty() || minimumContentsLength() != 0 ||
            sizeAdjustPolicy() != QComboBox::AdjustToContentsOnFirstShow) {
            return least ? QComboBox::minimumSizeHint() : QComboBox::sizeHint();
        }
        QList<measured>& sizes = unit_list::sizes();
        // Entries whose style has been deleted can't match again, so they are dropped before the
        // search.
        sizes.removeIf([](const measured& m) { return m.style.isNull(); });
        // Holds what decides the size apart from the style: font, the list's own style sheet, icon
        // size, frame and texts. Something new that affects the size has to be added here, or
        // lists of different sizes would share one.
        const QString key = font().key() + QLatin1Char('\n') + styleSheet() + QLatin1Char('\n') +
                            QString::number(iconSize().width()) + QLatin1Char('x') +
                            QString::number(iconSize().height()) + QLatin1Char(hasFrame() ? 'f' : 'n') + texts_;
        const QStyle* own_style = style();
        for (const measured& m : std::as_const(sizes)) {
            if (m.style.data() == own_style && m.key == key) return least ? m.least : m.hint;
        }
        // Both sizes are measured together, so the first request for either one also answers the
        // other for later lists.
        const measured made{own_style, key, QComboBox::sizeHint(), QComboBox::minimumSizeHint()};
        sizes.append(made);
        return least ? made.least : made.hint;
    }

    QString texts_;
};

const QString arbitrary_symbol = QStringLiteral("arb.unit");

}  // namespace

// The names stay untranslated here, as a static list would otherwise freeze the language of the
// first call; kind_display_name translates them when shown. Entries are tied to kind_names by
// index, so a new kind has to go in at the same place in both.
const QList<channel_kind>& channel_kinds() {
    namespace u = protocol::units;
    // Function-local static: initialised exactly once, also under concurrent first use.
    static const QList<channel_kind> kinds = {
        {QString::fromLatin1(kind_names[0]), {u::celsius, u::fahrenheit, u::kelvin}},
        {QString::fromLatin1(kind_names[1]),
         {u::pascal, u::kilopascal, u::hectopascal, u::bar, u::technical_atmosphere, u::atmosphere, u::torr, u::psi,
          u::inch_of_mercury}},
        {QString::fromLatin1(kind_names[2]), {u::millihertz, u::hertz, u::kilohertz, u::megahertz, u::rpm}},
        {QString::fromLatin1(kind_names[3]), {u::volt, u::millivolt}},
        {QString::fromLatin1(kind_names[4]), {u::ampere, u::milliampere}},
        {QString::fromLatin1(kind_names[5]), {u::kilowatt, u::watt, u::milliwatt}},
        {QString::fromLatin1(kind_names[6]),
         {u::meter, u::decimeter, u::centimeter, u::millimeter, u::micrometer, u::mil, u::inch, u::foot, u::yard}},
        {QString::fromLatin1(kind_names[7]),
         {u::percent, u::ppm, u::ppb, u::microgram_per_cubic_meter, u::count_per_cubic_centimeter}},
        {QString::fromLatin1(kind_names[8]), {u::relative_humidity}},
        {QString::fromLatin1(kind_names[9]), {u::lux, u::microwatt_per_square_centimeter}},
        {QString::fromLatin1(kind_names[10]), {u::arbitrary}},
    };
    return kinds;
}

// Translates the names in kind_names and gives others back as they are.
QString kind_display_name(const QString& name) {
    for (const char* known : kind_names) {
        if (name == QLatin1String(known)) return QCoreApplication::translate(kind_context, known);
    }
    return name;
}

// Yields a symbol from the table or arb.unit. That fallback covers both text that is not
// recognised as a unit and units that are recognised but stand in no kind's list.
QString canonical_unit_symbol(const QString& unit) {
    const protocol::unit code = protocol::unit_from_string(0, unit.toStdString());
    const QString candidate = code == protocol::units::none ? arbitrary_symbol : symbol_of(code);
    for (const channel_kind& kind : channel_kinds()) {
        for (protocol::unit listed : kind.units) {
            // Compared by symbol and not by code, because the symbol is what the rows are looked
            // up by.
            if (symbol_of(listed) == candidate) return candidate;
        }
    }
    return arbitrary_symbol;
}

QComboBox* make_unit_combo(const QString& current_unit, QWidget* parent) {
    auto* combo = new unit_list(parent);
    auto* model = new QStandardItemModel(combo);
    QString texts;

    QFont heading_font = QApplication::font("QLabel");
    heading_font.setWeight(QFont::Bold);

    for (const channel_kind& kind : channel_kinds()) {
        auto* heading = new QStandardItem(kind_display_name(kind.name));
        // Without these flags a heading can't be picked by mouse or keyboard.
        heading->setFlags(heading->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
        heading->setData(heading_font, Qt::FontRole);
        model->appendRow(heading);
        // Collects the row texts in order for the size key. Headings go in as translated, so lists
        // built in different languages don't share a size.
        texts += heading->text() + QLatin1Char('\n');
        for (protocol::unit code : kind.units) {
            const QString symbol = symbol_of(code);
            auto* row = new QStandardItem(QStringLiteral("   ") + symbol);
            row->setData(symbol, Qt::UserRole);
            model->appendRow(row);
            texts += row->text() + QLatin1Char('\n');
        }
    }

    combo->setModel(model);
    combo->share_sizes_of(texts);
    // Setting the model has already selected the first enabled row. The unit is looked up exactly
    // as given, and one without a row yields -1, which clears that selection.
    combo->setCurrentIndex(combo->findData(current_unit, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
    return combo;
}

int unit_combo_fitting_width(QComboBox* combo) {
    // A font from a style sheet is in place only after polishing; measured earlier, the width
    // could be that of another font.
    combo->ensurePolished();
    const QFontMetrics metrics(combo->font());
    int text_width = 0;
    // Headings are never the current text, so they are left out and may be wider than the closed
    // box. Unit rows are measured with their indent.
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemData(i, Qt::UserRole).toString().isEmpty()) continue;  // a heading
        text_width = std::max(text_width, metrics.horizontalAdvance(combo->itemText(i)));
    }
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    option.frame = combo->hasFrame();
    // A few pixels keep the last character clear of the arrow.
    const QSize contents(text_width + 4, metrics.height());
    // The style adds the room for frame and arrow around the contents.
    return combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, contents, combo).width();
}

void select_unit(QComboBox* combo, QString& stored_unit, const QString& unit) {
    // Stored first, so that slots called by the index change already find the new unit. It is kept
    // as given: for a unit in no list, the combo looks for arb.unit while stored_unit holds the
    // original text.
    stored_unit = unit;
    if (unit.isEmpty()) {
        combo->setCurrentIndex(-1);
        return;
    }
    combo->setCurrentIndex(
        combo->findData(canonical_unit_symbol(unit), Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

}  // namespace sorvik::view::ui
