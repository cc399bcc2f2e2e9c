#pragma once
// Input conveniences for number and text fields: select everything when the
// field gains focus, never leave text selected after a value change, and read
// a typed number as the number the user meant in any locale, or not at all.

#include <limits>
#include <optional>
#include <utility>

#include <QDoubleSpinBox>
#include <QLabel>
#include <QLocale>
#include <QSpinBox>
#include <QString>
#include <QStringView>
#include <QValidator>

class QAbstractSpinBox;
class QFocusEvent;
class QHideEvent;
class QKeyEvent;
class QLineEdit;
class QWidget;

namespace sorvik::view::ui {

// On every focus-in, selects the whole text of the widget's first descendant
// line edit (a spin box's editor, for example).
void install_focus_select_all(QWidget* widget);

// After each value change, deselects the spin box's text.
void clear_selection_on_change(QSpinBox* spin);
void clear_selection_on_change_double(QDoubleSpinBox* spin);

// What a field takes. No field takes a power of ten ("1e3", "2.5e-3"): a number
// is typed out in full, as every field shows its own.
struct number_rules {
    // Most digits after the decimal mark; 0 takes whole numbers only, -1 any count.
    int decimals = -1;
    double minimum = -std::numeric_limits<double>::infinity();
    double maximum = std::numeric_limits<double>::infinity();
};

// How a typed text reads:
// - digits are those of any one script: ASCII, the locale's own (Arabic-Indic
//   under ar_EG) or full-width ones, whose full-width marks and signs read as the
//   ASCII ones ("２．５" is 2.5); a text that mixes scripts is no number;
// - a dot and a comma both stand for the decimal mark, whatever the locale, at
//   most one of them, and so does the locale's own mark (U+066B under ar_EG); the
//   mark that is not the locale's own is refused where it could also group
//   thousands ("1.000" under de_DE, "1,000" under en_US);
// - nothing is ever read as a group separator inside a decimal number; a whole
//   number may group its digits with the locale's own separator only, by threes
//   or as the locale itself groups them ("1,000" under en_US, "1.000" under de_DE,
//   "1 000" under fr_FR, "1'000" or "1’000" under de_CH, "١٬٠٠٠" under ar_EG,
//   "12,34,567" under en_IN); a whole number never has a decimal mark;
// - bidirectional marks (the locale's minus sign under ar_EG carries one) are
//   left out, and spaces around the text;
// - any other text, a number outside the bounds or with more decimals than the
//   field shows, is Intermediate: never taken, never cut to something else as it
//   is typed, and `why` says why. Nothing is Invalid, so no keystroke is lost.
struct number_reading {
    QValidator::State state = QValidator::Intermediate;
    double value = 0.0;  // when Acceptable
    // The number as read, bounds and decimals aside (Intermediate texts too).
    std::optional<double> number;
    // Why the text is not taken, in a sentence; empty when it is.
    QString why;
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
// for as long as it is no number the field takes; its tooltip then says why.
// Such a field is read when its value is used (typed_number), never as it is typed.
void take_numbers(QLineEdit* edit, const number_rules& rules);

// The number a line edit of take_numbers shows, by its rules; nothing for a text
// it does not take (or a line edit without that validator).
std::optional<double> typed_number(const QLineEdit* edit);

// Why the text of a line edit of take_numbers is not taken; empty when it is, or
// when the field is empty.
QString typed_number_refusal(const QLineEdit* edit);

// How the text of a line edit of take_numbers reads by its rules (an empty one:
// "No number typed."); nothing for a line edit without that validator.
std::optional<number_reading> typed_reading(const QLineEdit* edit);

// The value as a field shows it for editing: the locale's digits and decimal
// mark, no group separator, no power of ten ("0.000012", never "1.2e-05"), up to
// `precision` significant digits. (Values for reading alone are value_text's.)
QString number_text(double value, int precision, const QLocale& locale = QLocale());

// Spin boxes that read typed numbers by read_number (the spin box's bounds and
// decimals as rules) and mark a text they do not take. They show their value
// with the locale's decimal mark and no group separator.
//
// A value is taken when the user finishes: Enter, leaving the field, a step
// (arrow key, step button, wheel). While the text is typed nothing is taken and
// valueChanged is not sent (keyboard tracking is off). A text not taken is never
// turned into another number: the field keeps, and shows again, the value it
// held, and says why beside the field for a few seconds; Enter on such a text
// goes no further (a dialog's default button does not take it). A decimal spin
// box rounds extra decimals to those it shows.
template <typename Spin>
class number_spin_box : public Spin {
public:
    using value_type = decltype(std::declval<const Spin&>().value());

    explicit number_spin_box(QWidget* parent = nullptr);
    QValidator::State validate(QString& input, int& pos) const override;
    value_type valueFromText(const QString& text) const override;
    void fixup(QString& input) const override;
    void stepBy(int steps) override;

    number_reading reading(const QString& text) const;

    // Why the last text the user finished was not taken ("…: the field keeps
    // 60 s"); empty when it was taken, or nothing was typed.
    const QString& refusal() const { return last_refusal; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;

    // Whether the text shown was typed and is not yet taken (it is not the text
    // of the value held).
    bool typed_pending() const;
    // Why the text shown, typed and not yet taken, will not be taken; nothing
    // when it will be (extra decimals rounded included), or nothing was typed.
    std::optional<QString> pending_refusal() const;
    // Takes the text typed, as Enter does: true when it was taken (or there was
    // nothing to take), false when it was refused, said, and the value put back.
    bool take_typed_text();
    // Whether a refusal is said beside the field (a dialog that says it itself
    // turns this off).
    void set_says_refusals(bool on) { says_refusals = on; }

public:
    // Says refusals in `place`, a label of the owner's layout near the field
    // (shown while the refusal stands), instead of in a balloon over the
    // window: for a window whose controls leave a balloon no room.
    void say_refusals_in(QLabel* place) {
        note = place;
        note_in_layout = place != nullptr;
    }

protected:
    // Records how a finished text went: a refusal is kept and said, none (the
    // text was taken) clears the one before.
    void record_refusal(const std::optional<QString>& refused);

private:
    QString last_refusal;
    bool says_refusals = true;
    QWidget* note = nullptr;  // the balloon, or the owner's label, that says a refusal
    bool note_in_layout = false;
};

using decimal_spin_box = number_spin_box<QDoubleSpinBox>;
using whole_spin_box = number_spin_box<QSpinBox>;
extern template class number_spin_box<QDoubleSpinBox>;
extern template class number_spin_box<QSpinBox>;

// A sentence of the interface as a label shows it: laid out in the
// interface's direction whatever it begins with. A number of the locale may
// begin with a right-to-left mark (the minus sign under ar_EG), as may a
// quoted text, and a label would then lay an English sentence out from the
// right, its range read backwards ("from 110000 to 30000"). For display only:
// what a screen reader hears is the sentence itself.
QString in_interface_direction(const QString& text);

// Before a value is used without the field being left (a shortcut, a button that
// takes no focus): true when the spin box's text is a number it takes, committed
// to its value then. False when the text shown is not the value it holds.
bool commit_typed_number(QAbstractSpinBox* spin);

}  // namespace sorvik::view::ui
