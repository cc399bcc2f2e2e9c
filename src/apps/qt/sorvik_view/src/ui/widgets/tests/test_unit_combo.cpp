/*
 * Checks the drop-down list of units: its rows, how a unit text leads to a row, and how often its
 * size is worked out. A unit row carries its symbol under Qt::UserRole and a heading carries
 * nothing there, so the tests tell the two apart by that role. Building a list accepts an exact
 * symbol only, while select_unit goes by the canonical symbol and keeps the text as given. The
 * measuring test counts through a style of its own, with an ordinary QComboBox as reference.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QFont>
#include <QProxyStyle>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QWidget>

#include "view_test_env.hpp"
#include "sorvik/view/ui/unit_combo.hpp"

namespace ui = sorvik::view::ui;

namespace {

class unit_combo : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }
};

QStringList listed_symbols() {
    QStringList out;
    QComboBox* c = ui::make_unit_combo(QString(), nullptr);
    for (int i = 0; i < c->count(); ++i) {
        // A heading's variant is invalid, so the row is passed over; the symbol comes from the
        // role because the shown text has three spaces in front.
        if (c->itemData(i, Qt::UserRole).isValid()) out << c->itemData(i, Qt::UserRole).toString();
    }
    delete c;
    return out;
}

TEST_F(unit_combo, kinds_in_order_with_their_symbols) {
    const auto& kinds = ui::channel_kinds();
    ASSERT_EQ(kinds.size(), 11);
    const QStringList names = {"Temperature",       "Pressure",        "Frequency", "Voltage",
                               "Current",           "Power",           "Length",    "Concentration",
                               "Relative Humidity", "Light Intensity", "Other"};
    for (int i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i].name, names[i]);
    const QStringList expected = {
        "°C",  "°F",  "K",   "Pa", "kPa", "hPa", "bar", "at",  "atm",   "Torr",  "psi", "inHg", "mHz",    "Hz",
        "kHz", "MHz", "rpm", "V",  "mV",  "A",   "mA",  "kW",  "W",     "mW",    "m",   "dm",   "cm",     "mm",
        "μm",  "mil", "in",  "ft", "yd",  "%",   "ppm", "ppb", "μg/m³", "#/cm³", "%RH", "lx",   "μW/cm²", "arb.unit"};
    EXPECT_EQ(listed_symbols(), expected);
}

TEST_F(unit_combo, kinds_built_once_across_threads) {
    std::vector<std::thread> threads;
    // Sized beforehand, so each thread writes an element of its own without a lock; the joins come
    // before the elements are read.
    std::vector<const void*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &ui::channel_kinds(); });
    for (auto& t : threads) t.join();
    for (const void* p : seen) EXPECT_EQ(p, &ui::channel_kinds());
}

TEST_F(unit_combo, canonical_symbol_table) {
    struct row {
        const char* in;
        const char* out;
    };
    // Spelling variants fold to one symbol, as kpa and kilopascal do to kPa, while text with no
    // match, the empty text included, falls back to arb.unit.
    const row rows[] = {
        {"kPa", "kPa"},        {"kpa", "kPa"},           {"kilopascal", "kPa"},
        {"°C", "°C"},          {"celsius", "°C"},        {"%RH", "%RH"},
        {"ppm", "ppm"},        {"arb.unit", "arb.unit"}, {"no such unit", "arb.unit"},
        {"", "arb.unit"},      {"m/sec", "arb.unit"},  // metres per second is in no kind
        {"(raw)", "arb.unit"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ui::canonical_unit_symbol(QString::fromUtf8(r.in)), QString::fromUtf8(r.out)) << r.in;
    }
}

TEST_F(unit_combo, heading_rows_cannot_be_chosen_and_are_bold) {
    QComboBox* c = ui::make_unit_combo("kPa", nullptr);
    auto* model = qobject_cast<QStandardItemModel*>(c->model());
    ASSERT_NE(model, nullptr);
    int headings = 0;
    for (int i = 0; i < model->rowCount(); ++i) {
        QStandardItem* item = model->item(i);
        if (item->data(Qt::UserRole).isValid()) {
            EXPECT_TRUE(item->text().startsWith("   ")) << i;
            EXPECT_EQ(item->text().mid(3), item->data(Qt::UserRole).toString());
            EXPECT_TRUE(item->flags() & Qt::ItemIsSelectable);
            continue;
        }
        ++headings;
        EXPECT_FALSE(item->flags() & Qt::ItemIsSelectable) << item->text().toStdString();
        EXPECT_FALSE(item->flags() & Qt::ItemIsEnabled) << item->text().toStdString();
        EXPECT_EQ(qvariant_cast<QFont>(item->data(Qt::FontRole)).weight(), QFont::Bold);
    }
    EXPECT_EQ(headings, 11);
    EXPECT_EQ(model->item(0)->text(), "Temperature");
    // The last kind has arb.unit as its sole symbol, so its heading stands second from the end: 11
    // headings and 42 symbols make rows 0 to 52, and this is row 51.
    EXPECT_EQ(model->item(model->rowCount() - 2)->text(), "Other");
    delete c;
}

TEST_F(unit_combo, make_selects_exact_symbol_only) {
    struct row {
        const char* current;
        const char* selected;
    };
    // No canonical form is sought when a list is built: kpa leaves it at index -1 although
    // canonical_unit_symbol turns the same text into kPa. Here nullptr stands for no selection.
    const row rows[] = {{"kPa", "kPa"},           {"kpa", nullptr}, {"kilopascal", nullptr},
                        {"arb.unit", "arb.unit"}, {"", nullptr},    {"°F", "°F"}};
    for (const row& r : rows) {
        QComboBox* c = ui::make_unit_combo(QString::fromUtf8(r.current), nullptr);
        if (r.selected == nullptr) {
            EXPECT_EQ(c->currentIndex(), -1) << r.current;
        } else {
            EXPECT_EQ(c->currentData(Qt::UserRole).toString(), QString::fromUtf8(r.selected)) << r.current;
        }
        delete c;
    }
}

TEST_F(unit_combo, select_unit_stores_text_and_selects_canonical_row) {
    QComboBox* c = ui::make_unit_combo(QString(), nullptr);
    // Headings count as rows: Temperature is at 0 with three symbols after it, Pressure at 4 and
    // Pa at 5, so kPa is at 6.
    const int kpa_row = c->findData("kPa", Qt::UserRole);
    const int arb_row = c->findData("arb.unit", Qt::UserRole);
    ASSERT_GT(kpa_row, 1);
    EXPECT_EQ(c->itemText(c->findText("Pressure")), "Pressure");
    QString stored;
    for (const char* text : {"kpa", "kilopascal", "kPa"}) {
        // Clears the selection first; otherwise the kPa row left by the text before would satisfy
        // the check even if select_unit moved nothing.
        c->setCurrentIndex(-1);
        ui::select_unit(c, stored, text);
        EXPECT_EQ(stored, text);
        EXPECT_EQ(c->currentIndex(), kpa_row) << text;
    }
    // An unknown text is stored as given although the list moves to arb.unit, so the stored text
    // and the selected symbol may differ.
    ui::select_unit(c, stored, "gibberish");
    EXPECT_EQ(stored, "gibberish");
    EXPECT_EQ(c->currentIndex(), arb_row);
    ui::select_unit(c, stored, "m/sec");
    EXPECT_EQ(c->currentIndex(), arb_row);
    // Empty text means no unit and clears the selection, whereas canonical_unit_symbol gives
    // arb.unit for it.
    ui::select_unit(c, stored, "");
    EXPECT_TRUE(stored.isEmpty());
    EXPECT_EQ(c->currentIndex(), -1);
    delete c;
}

// Counts the measurements of lists that a style is asked for.
class list_measure_counter : public QProxyStyle {
public:
    list_measure_counter() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        if (type == CT_ComboBox) ++measures;
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }
    mutable int measures = 0;
};

// Qt measures every text of a list for its size and again for its least size:
// lists alike (the same texts, font, style and style sheet) are measured once,
// and come out as Qt measures each; another list measures itself.
TEST_F(unit_combo, lists_alike_are_measured_once) {
    // Declared first so that it outlives the widgets: setStyle takes no ownership, and locals are
    // destroyed in reverse order.
    list_measure_counter style;
    QWidget parent;
    QComboBox* first = ui::make_unit_combo(QStringLiteral("kPa"), &parent);
    QComboBox* second = ui::make_unit_combo(QStringLiteral("°C"), &parent);
    // Declared after parent, so it is destroyed first and leaves the parent's children; the parent
    // would otherwise delete an object on the stack.
    QComboBox plain(&parent);
    plain.setModel(first->model());
    for (QComboBox* list : {first, second, &plain}) list->setStyle(&style);
    const QSize hint = first->sizeHint();
    const QSize least = first->minimumSizeHint();
    EXPECT_EQ(style.measures, 2);
    EXPECT_EQ(second->sizeHint(), hint);
    EXPECT_EQ(second->minimumSizeHint(), least);
    // Still 2, one for each kind of hint, so second reused what first had measured though its unit
    // differs. This check must come before plain is asked: plain measures through the same style
    // and would raise the count.
    EXPECT_EQ(style.measures, 2);
    EXPECT_EQ(plain.sizeHint(), hint);
    EXPECT_EQ(plain.minimumSizeHint(), least);

    // Other texts, another style sheet, another font: measured anew.
    QComboBox* longer = ui::make_unit_combo(QString(), &parent);
    longer->setStyle(&style);
    longer->addItem(QStringLiteral("a unit with a much longer name than any listed"));
    EXPECT_GT(longer->sizeHint().width(), hint.width());
    const QString padded = QStringLiteral("QComboBox { padding: 0px 30px; }");
    QComboBox* sheet = ui::make_unit_combo(QString(), &parent);
    sheet->setStyleSheet(padded);
    QComboBox plain_sheet(&parent);
    plain_sheet.setModel(first->model());
    // The same model and style sheet on an ordinary combo box give the size Qt itself works out,
    // padding included.
    plain_sheet.setStyleSheet(padded);
    EXPECT_EQ(sheet->sizeHint(), plain_sheet.sizeHint());
    EXPECT_GT(sheet->sizeHint().width(), hint.width());
    QComboBox* bigger = ui::make_unit_combo(QString(), &parent);
    bigger->setStyle(&style);
    QFont font = bigger->font();
    font.setPointSizeF(font.pointSizeF() * 2);
    bigger->setFont(font);
    EXPECT_GT(bigger->sizeHint().height(), hint.height());
}

TEST_F(unit_combo, kind_display_name_passes_unknown_text) {
    EXPECT_EQ(ui::kind_display_name("Pressure"), "Pressure");
    EXPECT_EQ(ui::kind_display_name("pressure"), "pressure");
    EXPECT_EQ(ui::kind_display_name("Magnetism"), "Magnetism");
}

}  // namespace
