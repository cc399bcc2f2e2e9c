#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalSpy>
#include <QDoubleSpinBox>
#include <QLocale>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "view_test_env.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

namespace ui = sorvik::view::ui;
using sorvik::view::test::wait_until;

namespace {

class input_helpers : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }
};

void send_focus_in(QWidget* w) {
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(w, &in);
}

QLineEdit* edit_of(QWidget* w) { return w->findChild<QLineEdit*>(); }

// One key as a keyboard sends it: QTest's own for ASCII, the character alone for
// the others (Arabic-Indic or full-width digits).
void type_key(QWidget* w, QChar c) {
    if (c.unicode() < 0x80) {
        QTest::keyClicks(w, QString(c));
    } else {
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

TEST_F(input_helpers, focus_selects_all_of_spin_box) {
    QSpinBox spin;
    spin.setRange(0, 100000);
    spin.setValue(101325 % 100000);
    ui::install_focus_select_all(&spin);
    edit_of(&spin)->deselect();
    send_focus_in(&spin);
    EXPECT_TRUE(wait_until([&] { return edit_of(&spin)->selectedText() == edit_of(&spin)->text(); }));
}

TEST_F(input_helpers, value_change_leaves_nothing_selected) {
    QSpinBox spin;
    spin.setRange(0, 10);
    ui::clear_selection_on_change(&spin);
    edit_of(&spin)->selectAll();
    spin.stepUp();
    EXPECT_TRUE(wait_until([&] { return !edit_of(&spin)->hasSelectedText(); }));

    QDoubleSpinBox dspin;
    dspin.setRange(0, 10);
    ui::clear_selection_on_change_double(&dspin);
    edit_of(&dspin)->selectAll();
    dspin.stepUp();
    EXPECT_TRUE(wait_until([&] { return !edit_of(&dspin)->hasSelectedText(); }));
}

TEST_F(input_helpers, alias_field_starts_at_beginning_and_selects_on_focus) {
    const QString long_alias = QString(200, QChar('a')) + "END";
    ui::alias_line_edit edit(long_alias, nullptr);
    EXPECT_EQ(edit.cursorPosition(), 0);
    EXPECT_EQ(edit.font().family(), ui::mono_font_family);
    EXPECT_TRUE(edit.alignment() & Qt::AlignLeft);
    send_focus_in(&edit);
    EXPECT_TRUE(wait_until([&] { return edit.selectedText() == long_alias; }));
}

// A typed text under each locale: the number meant, or refused (nullopt).
TEST(number_reading, typed_text_table) {
    struct row {
        const char* locale;
        const char* typed;
        bool whole;  // a field of whole numbers
        std::optional<double> taken;
    };
    const std::nullopt_t refused = std::nullopt;
    const row rows[] = {
        // Either mark is the decimal one where nothing else can be meant.
        {"C", "99,5", false, 99.5},
        {"C", "100,25", false, 100.25},
        {"C", "2.5", false, 2.5},
        {"en_US", "2,5", false, 2.5},
        {"en_US", "0,500", false, 0.5},
        {"en_US", "1234,5", false, 1234.5},
        {"en_US", "1,0000", false, 1.0},
        {"de_DE", "2.5", false, 2.5},
        {"de_DE", "2,5", false, 2.5},
        {"de_DE", "-2,5", false, -2.5},
        {"de_DE", "\u22122,5", false, -2.5},
        {"de_DE", " +2.5 ", false, 2.5},
        {"de_DE", ",5", false, 0.5},
        {"de_DE", "5,", false, 5.0},
        {"fr_FR", "2.5", false, 2.5},
        {"fr_FR", "2,5", false, 2.5},
        // The locale's own mark is always the decimal one.
        {"C", "1.000", false, 1.0},
        {"en_US", "1.000", false, 1.0},
        {"de_DE", "1,000", false, 1.0},
        {"fr_FR", "1,000", false, 1.0},
        // The other mark where it could group thousands: refused, never 1 nor 1000.
        {"C", "1,000", false, refused},
        {"en_US", "1,000", false, refused},
        {"de_DE", "1.000", false, refused},
        {"de_DE", "100.250", false, refused},
        {"fr_FR", "1.000", false, refused},
        // A group separator inside a decimal number, or two marks: refused.
        {"en_US", "1,000.5", false, refused},
        {"de_DE", "1.234,5", false, refused},
        {"de_DE", "1.2.3", false, refused},
        {"fr_FR", "1 000,5", false, refused},
        {"fr_FR", "1\u202F000", false, refused},
        {"en_US", "1 000", false, refused},
        // Not numbers.
        {"C", "", false, refused},
        {"C", "-", false, refused},
        {"C", ",", false, refused},
        {"C", "2x", false, refused},
        {"C", "1e3", false, refused},  // no field takes a power of ten
        {"de_DE", "2,5 5", false, refused},
        // Whole numbers: the locale's own grouping by threes, nothing else.
        {"en_US", "2,000", true, 2000.0},
        {"en_US", "2000", true, 2000.0},
        {"en_US", "0", true, 0.0},
        {"en_US", "12,345,678", true, 12345678.0},
        {"de_DE", "2.000", true, 2000.0},
        {"fr_FR", "2 000", true, 2000.0},
        {"fr_FR", "2\u202F000", true, 2000.0},
        {"C", "2,000", true, 2000.0},
        {"en_US", "2.000", true, refused},
        {"en_US", "2,5", true, refused},
        {"en_US", "20,00", true, refused},
        {"en_US", "0,500", true, refused},
        {"de_DE", "2.5", true, refused},
        {"de_DE", "2,5", true, refused},
        {"de_DE", "2,000", true, refused},
        {"fr_FR", "2.000", true, refused},
        {"en_US", "2,0x0", true, refused},
        {"en_US", "abc", true, refused},
        {"en_US", "", true, refused},
        // The locale's own grouping, as it writes it or with the mark a keyboard has.
        {"de_CH", "1’000", true, 1000.0},
        {"de_CH", "1'000", true, 1000.0},
        {"de_CH", "12'345'678", true, 12345678.0},
        {"de_CH", "1.000", true, refused},  // de_CH's decimal mark
        {"de_CH", "1.5", false, 1.5},
        {"de_CH", "1,5", false, 1.5},
        {"de_CH", "1'000", false, refused},  // no grouping inside a decimal number
        {"de_CH", "1'000.5", false, refused},
        {"de_CH", "1'00", true, refused},
        {"en_IN", "12,34,567", true, 1234567.0},
        {"en_IN", "1,234,567", true, 1234567.0},
        {"en_IN", "1,23,4567", true, refused},
        // The locale's own digits, decimal mark and group separator (ar_EG).
        {"ar_EG", "١٠٠٠", true, 1000.0},
        {"ar_EG", "١٬٠٠٠", true, 1000.0},
        {"ar_EG", "1٬000", true, 1000.0},
        {"ar_EG", "٢٫٥", false, 2.5},
        {"ar_EG", "٢,٥", false, 2.5},
        {"ar_EG", "2.5", false, 2.5},
        {"ar_EG", "؜-٥", false, -5.0},  // the locale's minus sign, with its mark
        {"ar_EG", "٢٫٥", true, refused},
        {"ar_EG", "١٬٠٠٠", false, refused},
        {"ar_EG", "١2", false, refused},  // digits of two scripts: refused whole
        {"fa_IR", "‎−۵", false, -5.0},
        // Full-width digits and marks read as the ASCII ones.
        {"ja_JP", "２．５", false, 2.5},
        {"de_DE", "２．５", false, 2.5},
        {"ja_JP", "１２３", true, 123.0},
        {"ja_JP", "１，０００", true, 1000.0},
        {"ja_JP", "２．５", true, refused},
        {"ja_JP", "－３", false, -3.0},
        {"ja_JP", "　３　", false, 3.0},
        {"ja_JP", "２。５", false, refused},  // an ideographic full stop is no decimal mark
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\"" + (r.whole ? " (whole)" : ""));
        const QLocale locale(QString::fromLatin1(r.locale));
        const ui::number_rules rules{r.whole ? 0 : -1};
        const std::optional<double> got = ui::parse_number(QString::fromUtf8(r.typed), rules, locale);
        ASSERT_EQ(got.has_value(), r.taken.has_value()) << (got ? *got : 0.0);
        if (got) EXPECT_DOUBLE_EQ(*got, *r.taken);
    }
}

// Bounds and decimals: the number is read, but not taken. A power of ten is
// no number to any field: not even read.
TEST(number_reading, bounds_decimals_and_powers_of_ten) {
    const QLocale german(QStringLiteral("de_DE"));
    const ui::number_rules interval{3, 0.1, 3600.0};
    struct row {
        const char* typed;
        ui::number_rules rules;
        std::optional<double> taken;
        std::optional<double> read;
    };
    const row rows[] = {
        {"2.5", interval, 2.5, 2.5},
        {"0,05", interval, std::nullopt, 0.05},
        {"3600,001", interval, std::nullopt, 3600.001},
        {"2,1234", interval, std::nullopt, 2.1234},
        {"2,123", interval, 2.123, 2.123},
        {"9.95e+02", {}, std::nullopt, std::nullopt},
        {"2,5E-3", {}, std::nullopt, std::nullopt},
        {"1e3", {0}, std::nullopt, std::nullopt},
        {"1e", {}, std::nullopt, std::nullopt},
        {"1e999", {}, std::nullopt, std::nullopt},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        const ui::number_reading got = ui::read_number(QString::fromUtf8(r.typed), r.rules, german);
        EXPECT_EQ(got.state == QValidator::Acceptable, r.taken.has_value());
        if (r.taken && got.state == QValidator::Acceptable) EXPECT_DOUBLE_EQ(got.value, *r.taken);
        ASSERT_EQ(got.number.has_value(), r.read.has_value());
        if (got.number) EXPECT_DOUBLE_EQ(*got.number, *r.read);
        // Nothing typed is refused keystroke by keystroke: "2.5" is never cut to "25".
        EXPECT_NE(got.state, QValidator::Invalid);
    }
}

// The field's own text reads back as the value it shows, under every locale.
TEST(number_reading, shown_values_read_back) {
    for (const char* name : {"C", "en_US", "de_DE", "fr_FR", "de_CH", "ar_EG", "fa_IR", "en_IN", "ja_JP", "bn_BD"}) {
        SCOPED_TRACE(name);
        const QLocale locale(QString::fromLatin1(name));
        for (const double v : {0.0, 2.5, -1.25, 101.325, 101325.0, 1234567.5, 1.5e-7, 3.0e12}) {
            const QString shown = ui::number_text(v, 8, locale);
            const auto back = ui::parse_number(shown, ui::number_rules{}, locale);
            ASSERT_TRUE(back.has_value()) << shown.toStdString();
            EXPECT_DOUBLE_EQ(*back, v) << shown.toStdString();
        }
    }
}

class number_fields : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        before = QLocale();
    }
    void TearDown() override { QLocale::setDefault(before); }
    QLocale before;
};

enum class confirm { enter, tab, button };

// A decimal spin box as the Logging tab's interval: the typed text, key by key,
// confirmed by Enter, by Tab, or by a button that takes the value, under each
// locale. Nothing is taken while it is typed; a text refused leaves the value the
// field held before (7), never one passed on the way ("1.23" of "1.234,5").
TEST_F(number_fields, decimal_spin_box_takes_what_is_meant_or_keeps_what_it_held) {
    struct row {
        const char* locale;
        const char* typed;
        bool taken;    // the whole text is taken
        double value;  // after the confirmation
        const char* shown;
    };
    const row rows[] = {
        {"de_DE", "2.5", true, 2.5, "2,500 s"},
        {"de_DE", "2,5", true, 2.5, "2,500 s"},
        {"fr_FR", "2.5", true, 2.5, "2,500 s"},
        {"fr_FR", "2,5", true, 2.5, "2,500 s"},
        {"en_US", "2,5", true, 2.5, "2.500 s"},
        {"C", "99,5", true, 99.5, "99.500 s"},
        {"ja_JP", "\uFF12\uFF0E\uFF15", true, 2.5, "2.500 s"},
        {"ar_EG", "\u0662\u066B\u0665", true, 2.5, "\u0662\u066B\u0665\u0660\u0660 s"},
        {"de_DE", "2,1234", false, 2.123, "2,123 s"},  // rounded to the decimals shown
        {"de_DE", "1.234,5", false, 7.0, "7,000 s"},
        {"de_DE", "1.000", false, 7.0, "7,000 s"},
        {"de_DE", "1 000", false, 7.0, "7,000 s"},
        {"en_US", "1,000", false, 7.0, "7.000 s"},
        {"de_DE", "0,05", false, 7.0, "7,000 s"},
        {"de_DE", "25x", false, 7.0, "7,000 s"},
        {"de_DE", "", false, 7.0, "7,000 s"},
    };
    for (const row& r : rows) {
        for (const confirm how : {confirm::enter, confirm::tab, confirm::button}) {
            SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\" by " +
                         (how == confirm::enter ? "Enter"
                          : how == confirm::tab ? "Tab"
                                                : "button"));
            QLocale::setDefault(QLocale(QString::fromLatin1(r.locale)));
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            auto* spin = new ui::decimal_spin_box;
            spin->setSuffix(QStringLiteral(" s"));
            spin->setDecimals(3);
            spin->setRange(0.1, 3600.0);
            spin->setValue(7.0);
            auto* use = new QPushButton(QStringLiteral("Use"));
            layout->addWidget(spin);
            layout->addWidget(use);
            double used = -1.0;
            QObject::connect(use, &QPushButton::clicked, [&] { used = spin->value(); });
            QSignalSpy changes(spin, &QDoubleSpinBox::valueChanged);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            spin->setFocus();
            QLineEdit* edit = edit_of(spin);
            edit->selectAll();
            if (*r.typed == 0) QTest::keyClick(edit, Qt::Key_Backspace);
            for (const QChar c : QString::fromUtf8(r.typed)) {
                type_key(edit, c);
                EXPECT_EQ(changes.count(), 0) << "nothing taken while typing";
                EXPECT_DOUBLE_EQ(spin->value(), 7.0);
            }
            ASSERT_EQ(edit->text(), QString::fromUtf8(r.typed) + " s");  // every keystroke kept
            // A text it does not take is marked while it stands, and its tooltip says why.
            EXPECT_EQ(edit->palette().color(QPalette::Text) == window.palette().color(QPalette::Text), r.taken);
            EXPECT_EQ(edit->toolTip().isEmpty(), r.taken) << edit->toolTip().toStdString();
            if (how == confirm::enter) QTest::keyClick(spin, Qt::Key_Return);
            if (how == confirm::tab) QTest::keyClick(&window, Qt::Key_Tab);
            if (how == confirm::button) QTest::mouseClick(use, Qt::LeftButton);
            const double taken = how == confirm::button ? used : spin->value();
            EXPECT_DOUBLE_EQ(taken, r.value);
            EXPECT_EQ(changes.count(), r.value == 7.0 ? 0 : 1);
            EXPECT_EQ(spin->text(), QString::fromUtf8(r.shown));
            EXPECT_EQ(edit->palette().color(QPalette::Text), window.palette().color(QPalette::Text));
            // A refused text is said: beside the field, and to a screen reader.
            const bool refused = r.value == 7.0;
            EXPECT_EQ(spin->refusal().isEmpty(), !refused) << spin->refusal().toStdString();
            EXPECT_EQ(spin->accessibleDescription(), spin->refusal());
            auto* note = spin->findChild<QLabel*>(QStringLiteral("number_refusal_note"));
            EXPECT_EQ(note != nullptr && note->isVisible(), refused);
            if (refused) {
                EXPECT_EQ(note->text(), spin->refusal());
                EXPECT_TRUE(spin->refusal().endsWith(QStringLiteral("The field keeps ") + r.shown + "."))
                    << spin->refusal().toStdString();
            }
        }
    }
}

TEST_F(number_fields, whole_spin_box_never_reads_a_decimal_mark) {
    struct row {
        const char* locale;
        const char* typed;
        int value;
    };
    // Refused texts keep 700, the value held before they were typed.
    const row rows[] = {{"de_DE", "2.5", 700},
                        {"de_DE", "2,5", 700},
                        {"en_US", "2.5", 700},
                        {"de_DE", "1.000", 1000},
                        {"en_US", "1,000", 1000},
                        {"en_US", "1.000", 700},
                        {"fr_FR", "1 000", 1000},
                        {"C", "250", 250},
                        {"de_DE", "2.500", 2500},
                        {"de_DE", "1.5000", 700},
                        {"en_US", "2,5000", 700},
                        {"de_DE", "150,7", 700},
                        {"C", "150,7", 700},
                        {"de_DE", "1.234,5", 700},
                        {"de_CH", "1'500", 1500},
                        {"de_CH", "1\u2019500", 1500},
                        {"de_CH", "1.5", 700},
                        {"ar_EG", "\u0661\u066C\u0665\u0660\u0660", 1500},
                        {"ar_EG", "\u0661\u066B\u0665", 700},
                        {"ja_JP", "\uFF11\uFF15\uFF10\uFF10", 1500},
                        {"ja_JP", "\uFF11\uFF15\uFF0E\uFF15", 700}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\"");
        QLocale::setDefault(QLocale(QString::fromLatin1(r.locale)));
        ui::whole_spin_box spin;
        spin.setRange(100, 60000);
        spin.setSuffix(QStringLiteral(" ms"));
        spin.setValue(700);
        // A decimal spin box without decimals (the graph's window) reads alike.
        ui::decimal_spin_box window;
        window.setDecimals(0);
        window.setRange(100, 60000);
        window.setSuffix(QStringLiteral(" ms"));
        window.setValue(700);
        for (QAbstractSpinBox* field : std::initializer_list<QAbstractSpinBox*>{&spin, &window}) {
            field->show();
            ASSERT_TRUE(QTest::qWaitForWindowActive(field));
            edit_of(field)->selectAll();
            const auto held = [&] { return field == &spin ? double(spin.value()) : window.value(); };
            for (const QChar c : QString::fromUtf8(r.typed)) {
                type_key(edit_of(field), c);
                EXPECT_DOUBLE_EQ(held(), 700) << "nothing taken while typing";
            }
            QTest::keyClick(field, Qt::Key_Return);
            EXPECT_EQ(field->text(), ui::number_text(r.value, 15) + " ms");
        }
        EXPECT_EQ(spin.value(), r.value);
        EXPECT_DOUBLE_EQ(window.value(), r.value);
        EXPECT_EQ(spin.refusal().isEmpty(), r.value != 700) << spin.refusal().toStdString();
        if (r.value == 700) {
            EXPECT_TRUE(spin.refusal().contains(QStringLiteral("is not a whole number")))
                << spin.refusal().toStdString();
        }
    }
}

// Why a text is not taken, in the words the field says it.
TEST(number_reading, a_refused_text_says_why) {
    struct row {
        const char* locale;
        const char* typed;
        ui::number_rules rules;
        const char* why;  // the whole sentence
    };
    const ui::number_rules whole{0, 1, 2'592'000};
    const ui::number_rules interval{3, 0.1, 3600.0};
    const row rows[] = {
        {"de_DE", "2.5", whole, "\"2.5\" is not a whole number: this field takes whole numbers only."},
        {"C", "150,7", whole, "\"150,7\" is not a whole number: this field takes whole numbers only."},
        {"de_DE", "1.234,5", interval,
         "\"1.234,5\" has a group separator or more than one decimal mark: type the number with one decimal mark "
         "and no group separator."},
        {"fr_FR", "1 000", interval,
         "\"1 000\" has a group separator or more than one decimal mark: type the number with one decimal mark "
         "and no group separator."},
        {"de_DE", "1.000", interval,
         "\"1.000\" could be 1 or 1000, so it is not taken: type 1000 without a mark, or 1 with the decimal mark "
         "\",\"."},
        {"en_US", "1,500", interval,
         "\"1,500\" could be 1.5 or 1500, so it is not taken: type 1500 without a mark, or 1.5 with the decimal "
         "mark \".\"."},
        {"de_DE", "0,05", interval, "\"0,05\" is out of range: type a number from 0,1 to 3600."},
        {"C", "0", whole, "\"0\" is out of range: type a number from 1 to 2592000."},
        {"de_DE", "2,1234", interval, "\"2,1234\" has more decimals than the field shows (3)."},
        {"C", "25x", interval, "\"25x\" is not a number."},
        {"C", "", interval, "No number typed."},
        {"ar_EG", "\u06612", interval, "\"\u06612\" mixes digits of different scripts."},
        {"C", "-3", ui::number_rules{-1, 0.0}, "\"-3\" is below 0."},
        {"C", "1e3", interval, "\"1e3\" is not a number."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.locale) + " \"" + r.typed + "\"");
        const ui::number_reading got =
            ui::read_number(QString::fromUtf8(r.typed), r.rules, QLocale(QString::fromLatin1(r.locale)));
        EXPECT_NE(got.state, QValidator::Acceptable);
        EXPECT_EQ(got.why.toStdString(), r.why);
    }
    EXPECT_TRUE(ui::read_number(QStringLiteral("2,5"), interval, QLocale(QStringLiteral("de_DE"))).why.isEmpty());
}

// Enter on a refused text confirms nothing: a dialog's default button does not
// take the value put back. Enter on a number taken goes on to it.
TEST_F(number_fields, enter_on_a_refused_text_goes_no_further) {
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QDialog dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* spin = new ui::whole_spin_box;
    spin->setRange(1, 100);
    spin->setValue(5);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    ok->setDefault(true);
    layout->addWidget(spin);
    layout->addWidget(ok);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    spin->setFocus();
    edit_of(spin)->selectAll();
    QTest::keyClicks(edit_of(spin), QStringLiteral("2,5"));
    QTest::keyClick(spin, Qt::Key_Return);
    EXPECT_EQ(accepted.count(), 0);
    EXPECT_EQ(spin->value(), 5);
    EXPECT_TRUE(dialog.isVisible());
    edit_of(spin)->selectAll();
    QTest::keyClicks(edit_of(spin), QStringLiteral("25"));
    QTest::keyClick(spin, Qt::Key_Return);
    EXPECT_EQ(spin->value(), 25);
    EXPECT_EQ(accepted.count(), 1);
}

QRect global_rect(const QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

// The balloon that says a refusal lies inside the field's window, however
// narrow the window and wherever the field sits in it, and on the side of the
// field where it covers no other control when there is one.
TEST_F(number_fields, refusal_balloon_stays_inside_its_window_clear_of_other_controls) {
    struct layout_case {
        const char* name;
        int window_width;
        bool button_below;  // a button under the field, room above it
        int field_indent;   // the field's room on its left, as in a form
    };
    const std::vector<layout_case> cases = {
        {"narrow window, button below", 240, true, 0},
        {"field at the right of a narrow window", 260, false, 170},
        {"wide window, button below", 700, true, 400},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        // Room above the field: a plain text, no control.
        auto* text = new QLabel(QStringLiteral("Some words\nover two lines\nand a third\nand a fourth"));
        layout->addWidget(text);
        auto* row = new QHBoxLayout;
        row->addSpacing(c.field_indent);
        auto* spin = new ui::whole_spin_box;
        spin->setRange(1, 100);
        spin->setValue(5);
        row->addWidget(spin);
        layout->addLayout(row);
        auto* button = new QPushButton(QStringLiteral("Use"));
        if (c.button_below) layout->addWidget(button);
        layout->addStretch();
        dialog.setFixedWidth(c.window_width);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        spin->setFocus();
        edit_of(spin)->selectAll();
        QTest::keyClicks(edit_of(spin), QStringLiteral("abc"));
        QTest::keyClick(spin, Qt::Key_Return);
        auto* note = spin->findChild<QLabel*>(QStringLiteral("number_refusal_note"));
        ASSERT_NE(note, nullptr);
        ASSERT_TRUE(note->isVisible());
        const QRect inside = global_rect(&dialog);
        EXPECT_TRUE(inside.contains(global_rect(note)))
            << "note " << global_rect(note).x() << "," << global_rect(note).y() << " " << note->width() << "x"
            << note->height() << " in a window " << inside.x() << "," << inside.y() << " " << inside.width() << "x"
            << inside.height();
        EXPECT_FALSE(global_rect(note).intersects(global_rect(spin)));
        if (c.button_below) EXPECT_FALSE(global_rect(note).intersects(global_rect(button)));
        // Its whole text, on lines as wide as it is.
        EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    }
}

// A step (arrow key) takes the text typed and steps from it; a refused text is
// put back and not stepped from.
TEST_F(number_fields, a_step_takes_the_typed_text_first) {
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    ui::whole_spin_box spin;
    spin.setRange(1, 1000);
    spin.setValue(5);
    spin.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&spin));
    QSignalSpy changes(&spin, &QSpinBox::valueChanged);
    edit_of(&spin)->selectAll();
    QTest::keyClicks(edit_of(&spin), QStringLiteral("90"));
    EXPECT_EQ(changes.count(), 0);
    QTest::keyClick(&spin, Qt::Key_Up);
    EXPECT_EQ(spin.value(), 91);
    EXPECT_TRUE(spin.refusal().isEmpty());
    edit_of(&spin)->selectAll();
    QTest::keyClicks(edit_of(&spin), QStringLiteral("9,5"));
    QTest::keyClick(&spin, Qt::Key_Up);
    EXPECT_EQ(spin.value(), 91);
    EXPECT_EQ(spin.text(), QStringLiteral("91"));
    EXPECT_FALSE(spin.refusal().isEmpty());
}

// A field whose tab is left with a refused text: the value it held stays, and
// the refusal is said to a screen reader, not in a note over the other tab.
TEST_F(number_fields, a_field_put_out_of_view_keeps_its_value_and_no_note) {
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QTabWidget tabs;
    auto* spin = new ui::whole_spin_box;
    spin->setRange(1, 1000);
    spin->setValue(60);
    auto* page = new QWidget;
    (new QVBoxLayout(page))->addWidget(spin);
    tabs.addTab(page, QStringLiteral("One"));
    tabs.addTab(new QLineEdit, QStringLiteral("Two"));
    tabs.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&tabs));
    spin->setFocus();
    edit_of(spin)->selectAll();
    QTest::keyClicks(edit_of(spin), QStringLiteral("2,5"));
    tabs.setCurrentIndex(1);
    EXPECT_EQ(spin->value(), 60);
    EXPECT_FALSE(spin->refusal().isEmpty());
    EXPECT_EQ(spin->accessibleDescription(), spin->refusal());
    auto* note = spin->findChild<QLabel*>(QStringLiteral("number_refusal_note"));
    EXPECT_TRUE(note == nullptr || !note->isVisible());
}

// A value used without leaving the field (a shortcut, a button that takes no
// focus): the text shown is committed first, or refused.
TEST_F(number_fields, commit_takes_the_shown_text_or_refuses) {
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    ui::decimal_spin_box spin;
    spin.setRange(0.1, 3600.0);
    spin.setKeyboardTracking(false);
    spin.setValue(7.0);
    edit_of(&spin)->setText(QStringLiteral("2.5"));
    EXPECT_TRUE(ui::commit_typed_number(&spin));
    EXPECT_DOUBLE_EQ(spin.value(), 2.5);
    edit_of(&spin)->setText(QStringLiteral("1.000"));
    EXPECT_FALSE(ui::commit_typed_number(&spin));
    EXPECT_DOUBLE_EQ(spin.value(), 2.5);
}

// A line edit that takes numbers marks what it does not take and reads what it shows.
TEST_F(number_fields, line_edit_marks_and_reads_the_shown_text) {
    QLocale::setDefault(QLocale::c());
    QLineEdit edit;
    const QColor normal = edit.palette().color(QPalette::Text);
    ui::take_numbers(&edit, ui::number_rules{});
    for (const char* typed : {"99,5", "100,25", "-3", "0.0000015"}) {
        edit.setText(QString::fromUtf8(typed));
        EXPECT_TRUE(ui::typed_number(&edit).has_value()) << typed;
        EXPECT_EQ(edit.palette().color(QPalette::Text), normal) << typed;
    }
    EXPECT_DOUBLE_EQ(*(edit.setText("99,5"), ui::typed_number(&edit)), 99.5);
    edit.setToolTip(QStringLiteral("own tip"));
    for (const char* typed : {"1,000", "1.234,5", "abc", "1e", "9.95e+02", "1e3"}) {
        edit.setText(QString::fromUtf8(typed));
        EXPECT_FALSE(ui::typed_number(&edit).has_value()) << typed;
        EXPECT_NE(edit.palette().color(QPalette::Text), normal) << typed;
        EXPECT_FALSE(ui::typed_number_refusal(&edit).isEmpty()) << typed;
        EXPECT_EQ(edit.toolTip(), ui::typed_number_refusal(&edit)) << typed;
    }
    edit.clear();
    EXPECT_EQ(edit.palette().color(QPalette::Text), normal);
    EXPECT_EQ(edit.toolTip(), QStringLiteral("own tip"));
    EXPECT_TRUE(ui::typed_number_refusal(&edit).isEmpty());
}

}  // namespace
