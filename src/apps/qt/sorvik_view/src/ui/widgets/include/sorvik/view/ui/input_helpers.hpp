#pragma once
// Input conveniences for number and text fields: select everything when the
// field gains focus, never leave text selected after a value change, and read
// a typed number as the number the user meant in any locale, or not at all.

#include <limits>
#include <optional>
#include <utility>

#include <QDoubleSpinBox>
#include <QLocale>
#include <QSpinBox>
#include <QStringView>
#include <QValidator>

class QAbstractSpinBox;
class QLineEdit;
class QWidget;

namespace sorvik::view::ui {

// On every focus-in, selects the whole text of the widget's first descendant
// line edit (a spin box's editor, for example).
void install_focus_select_all(QWidget* widget);

// After each value change, deselects the spin box's text.
void clear_selection_on_change(QSpinBox* spin);
void clear_selection_on_change_double(QDoubleSpinBox* spin);

// What a field takes.
struct number_rules {
    // Most digits after the decimal mark; 0 takes whole numbers only, -1 any count.
    int decimals = -1;
    // Takes a power of ten ("2.5e-3").
    bool exponent = false;
    double minimum = -std::numeric_limits<double>::infinity();
    double maximum = std::numeric_limits<double>::infinity();
};

// How a typed text reads:
// - a dot and a comma both stand for the decimal mark, whatever the locale, at
//   most one of them; the mark that is not the locale's own is refused where it
//   could also group thousands ("1.000" under de_DE, "1,000" under en_US);
// - nothing is ever read as a group separator inside a decimal number; a whole
//   number may group its digits by threes with the locale's own separator only
//   ("1,000" under en_US, "1.000" under de_DE, "1 000" under fr_FR);
// - any other text, a number outside the bounds or with more decimals than the
//   field shows, is Intermediate: never taken, and never cut to something else
//   as it is typed. Nothing is Invalid, so no keystroke is lost on the way.
struct number_reading {
    QValidator::State state = QValidator::Intermediate;
    double value = 0.0;  // when Acceptable
    // The number as read, bounds and decimals aside (Intermediate texts too).
    std::optional<double> number;
};
number_reading read_number(QStringView text, const number_rules& rules, const QLocale& locale = QLocale());

// The number of an Acceptable text, nothing otherwise.
std::optional<double> parse_number(QStringView text, const number_rules& rules = {}, const QLocale& locale = QLocale());

// Validator of a line edit that takes numbers by these rules.
class number_validator : public QValidator {
public:
    number_validator(const number_rules& rules, QObject* parent);
    State validate(QString& input, int& pos) const override;
    const number_rules& rules() const { return field_rules; }

private:
    number_rules field_rules;
};

// Gives the line edit a number_validator and marks its text in the error colour
// for as long as it is no number the field takes.
void take_numbers(QLineEdit* edit, const number_rules& rules);

// The number a line edit of take_numbers shows, by its rules; nothing for a text
// it does not take (or a line edit without that validator).
std::optional<double> typed_number(const QLineEdit* edit);

// The value as a field shows it for editing: the locale's decimal mark, no group
// separator, up to `precision` significant digits.
QString number_text(double value, int precision, const QLocale& locale = QLocale());

// Spin boxes that read typed numbers by read_number (the spin box's bounds and
// decimals as rules) and mark a text they do not take. They show their value
// with the locale's decimal mark and no group separator. A text not taken is
// never turned into another number: Enter or leaving the field brings back the
// value the field holds (a decimal spin box first rounds extra decimals).
template <typename Spin>
class number_spin_box : public Spin {
public:
    using value_type = decltype(std::declval<const Spin&>().value());

    explicit number_spin_box(QWidget* parent = nullptr);
    QValidator::State validate(QString& input, int& pos) const override;
    value_type valueFromText(const QString& text) const override;
    void fixup(QString& input) const override;

    number_reading reading(const QString& text) const;
};

using decimal_spin_box = number_spin_box<QDoubleSpinBox>;
using whole_spin_box = number_spin_box<QSpinBox>;
extern template class number_spin_box<QDoubleSpinBox>;
extern template class number_spin_box<QSpinBox>;

// Before a value is used: true when the spin box's text is a number it takes,
// committed to its value then (a text typed without keyboard tracking too).
// False when the text shown is not the value it holds.
bool commit_typed_number(QAbstractSpinBox* spin);

}  // namespace sorvik::view::ui
