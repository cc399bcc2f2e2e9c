#include "sorvik/view/ui/input_helpers.hpp"

#include <cmath>
#include <type_traits>

#include <QByteArray>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QSpinBox>
#include <QTimer>

#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

QLineEdit* first_line_edit(QWidget* widget) {
    return widget->findChild<QLineEdit*>(QString(), Qt::FindChildrenRecursively);
}

class focus_select_all_filter : public QObject {
public:
    explicit focus_select_all_filter(QWidget* watched) : QObject(watched), widget(watched) {}

    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == widget && event->type() == QEvent::FocusIn) {
            // Deferred: the widget's own focus handling places the cursor after us.
            QWidget* target = widget;
            QTimer::singleShot(0, target, [target] {
                if (QLineEdit* edit = first_line_edit(target)) edit->selectAll();
            });
        }
        return false;
    }

private:
    QWidget* widget;
};

template <typename Spin>
void deselect_after_change(Spin* spin) {
    QObject::connect(spin, &Spin::valueChanged, spin, [spin] {
        QTimer::singleShot(0, spin, [spin] {
            if (QLineEdit* edit = spin->template findChild<QLineEdit*>()) edit->deselect();
        });
    });
}

bool is_space_like(QChar c) { return c == u' ' || c == QChar(0x00A0) || c == QChar(0x202F); }

// The locale's mark as one character, or a null character when it is longer.
QChar single(const QString& text) { return text.size() == 1 ? text.at(0) : QChar(); }

// The locale's group separator as written in a typed text: any space stands for a space-like one.
QChar group_char(const QLocale& locale) {
    const QChar g = single(locale.groupSeparator());
    return is_space_like(g) ? QChar(u' ') : g;
}

// "1,000" or "12.345.678": how a whole number looks when its digits are grouped by threes.
bool grouped_by_threes(const QString& mantissa, QChar separator) {
    const QStringList parts = mantissa.split(separator);
    if (parts.size() < 2 || parts.front().isEmpty() || parts.front().size() > 3 || parts.front().front() == u'0') {
        return false;
    }
    for (qsizetype i = 1; i < parts.size(); ++i) {
        if (parts.at(i).size() != 3) return false;
    }
    return true;
}

// Mantissa characters: digits as ASCII, every decimal-mark candidate kept as it is
// ('.', ',' or the locale's own mark), every space as ' '. Nothing else.
struct scanned {
    bool negative = false;
    QString mantissa;
    QByteArray exponent;  // "e-3" or empty
    bool whole = true;    // the text was read to its end
};

scanned scan(QStringView text, const number_rules& rules, const QLocale& locale) {
    scanned out;
    const QChar own_mark = single(locale.decimalPoint());
    const QChar minus = single(locale.negativeSign());
    const QChar plus = single(locale.positiveSign());
    qsizetype i = 0;
    if (i < text.size()) {
        const QChar c = text.at(i);
        if (c == u'-' || c == QChar(0x2212) || (!minus.isNull() && c == minus)) {
            out.negative = true;
            ++i;
        } else if (c == u'+' || (!plus.isNull() && c == plus)) {
            ++i;
        }
    }
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isDigit()) {
            out.mantissa += QChar(u'0' + c.digitValue());
        } else if (c == u'.' || c == u',' || (!own_mark.isNull() && c == own_mark)) {
            out.mantissa += c;
        } else if (is_space_like(c)) {
            out.mantissa += QChar(u' ');
        } else {
            break;
        }
    }
    if (i < text.size() && rules.exponent && (text.at(i) == u'e' || text.at(i) == u'E')) {
        out.exponent = "e";
        ++i;
        if (i < text.size() && (text.at(i) == u'-' || text.at(i) == QChar(0x2212) || text.at(i) == u'+')) {
            out.exponent += text.at(i) == u'+' ? '+' : '-';
            ++i;
        }
        const qsizetype digits_from = i;
        for (; i < text.size() && text.at(i).isDigit(); ++i) out.exponent += char('0' + text.at(i).digitValue());
        if (i == digits_from) out.whole = false;  // "2e" or "2e-": not a number yet
    }
    if (i != text.size()) out.whole = false;
    return out;
}

// The integer and fraction digits of a mantissa by the rules, or nothing when it is
// not one number that can only be read one way.
std::optional<std::pair<QString, QString>> split_mantissa(const QString& mantissa, const number_rules& rules,
                                                          const QLocale& locale) {
    QList<QChar> separators;
    for (const QChar c : mantissa) {
        if (!c.isDigit() && !separators.contains(c)) separators << c;
    }
    if (separators.isEmpty()) return std::pair{mantissa, QString()};
    if (separators.size() > 1) return std::nullopt;  // "1.234,5": a group separator in a decimal number
    const QChar separator = separators.front();
    if (rules.decimals == 0) {
        // Whole numbers only: the locale's own grouping, by threes, and nothing else.
        if (separator != group_char(locale) || !grouped_by_threes(mantissa, separator)) return std::nullopt;
        QString digits = mantissa;
        digits.remove(separator);
        return std::pair{digits, QString()};
    }
    if (separator == u' ' || mantissa.count(separator) != 1) return std::nullopt;
    const qsizetype at = mantissa.indexOf(separator);
    const QString integer = mantissa.left(at);
    const QString fraction = mantissa.mid(at + 1);
    if (integer.isEmpty() && fraction.isEmpty()) return std::nullopt;
    // The locale's own mark is always the decimal one; the other could also group
    // thousands where exactly three digits follow a short leading group.
    if (separator != single(locale.decimalPoint()) && grouped_by_threes(mantissa, separator)) return std::nullopt;
    return std::pair{integer, fraction};
}

// The error colour of the default theme on the widget's palette.
QColor refused_colour(const QWidget* widget) {
    static const core::theme colours;
    return colours.error_text(widget->palette());
}

void show_taken(QLineEdit* edit, bool taken) {
    static const char* const key = "sorvik_number_refused";
    if (edit->property(key).toBool() == !taken) return;
    edit->setProperty(key, !taken);
    if (taken) {
        edit->setPalette(QPalette());
        return;
    }
    QPalette marked = edit->palette();
    marked.setColor(QPalette::Text, refused_colour(edit));
    edit->setPalette(marked);
}

// A spin box's text without its prefix and suffix.
QStringView core_text(QStringView text, const QString& prefix, const QString& suffix) {
    if (!prefix.isEmpty() && text.startsWith(prefix)) text = text.mid(prefix.size());
    const QString bare_suffix = suffix.trimmed();
    if (!suffix.isEmpty() && text.endsWith(suffix)) {
        text.chop(suffix.size());
    } else if (!bare_suffix.isEmpty() && text.endsWith(bare_suffix)) {
        text.chop(bare_suffix.size());
    }
    return text.trimmed();
}

template <typename Spin>
void mark_when_refused(Spin* spin, QLineEdit* edit) {
    const auto refresh = [spin, edit] {
        show_taken(edit, spin->reading(edit->displayText()).state == QValidator::Acceptable);
    };
    QObject::connect(edit, &QLineEdit::textChanged, spin, refresh);
    // The spin box writes its own text with the editor's signals blocked.
    QObject::connect(spin, &Spin::editingFinished, spin, refresh);
    QObject::connect(spin, &Spin::valueChanged, spin, refresh);
}

}  // namespace

number_reading read_number(QStringView text, const number_rules& rules, const QLocale& locale) {
    number_reading out;
    const QStringView trimmed = text.trimmed();
    const scanned s = scan(trimmed, rules, locale);
    if (!s.whole || s.mantissa.isEmpty()) return out;
    const auto parts = split_mantissa(s.mantissa, rules, locale);
    if (!parts) return out;
    const auto& [integer, fraction] = *parts;
    QByteArray ascii = s.negative ? "-" : "";
    ascii += integer.isEmpty() ? QByteArray("0") : integer.toLatin1();
    if (!fraction.isEmpty()) ascii += "." + fraction.toLatin1();
    ascii += s.exponent;
    bool ok = false;
    const double value = ascii.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return out;
    out.number = value;
    const bool too_precise = rules.decimals >= 0 && fraction.size() > rules.decimals;
    if (!too_precise && value >= rules.minimum && value <= rules.maximum) {
        out.state = QValidator::Acceptable;
        out.value = value;
    }
    return out;
}

std::optional<double> parse_number(QStringView text, const number_rules& rules, const QLocale& locale) {
    const number_reading r = read_number(text, rules, locale);
    if (r.state != QValidator::Acceptable) return std::nullopt;
    return r.value;
}

number_validator::number_validator(const number_rules& rules, QObject* parent)
    : QValidator(parent), field_rules(rules) {}

QValidator::State number_validator::validate(QString& input, int&) const {
    return read_number(input, field_rules, locale()).state;
}

void take_numbers(QLineEdit* edit, const number_rules& rules) {
    if (edit == nullptr) return;
    auto* validator = new number_validator(rules, edit);
    edit->setValidator(validator);
    const auto refresh = [edit, validator] {
        show_taken(edit, edit->text().trimmed().isEmpty() ||
                             read_number(edit->text(), validator->rules(), validator->locale()).state ==
                                 QValidator::Acceptable);
    };
    QObject::connect(edit, &QLineEdit::textChanged, edit, refresh);
    refresh();
}

std::optional<double> typed_number(const QLineEdit* edit) {
    const auto* validator = edit == nullptr ? nullptr : dynamic_cast<const number_validator*>(edit->validator());
    if (validator == nullptr) return std::nullopt;
    return parse_number(edit->text(), validator->rules(), validator->locale());
}

QString number_text(double value, int precision, const QLocale& locale) {
    QLocale plain = locale;
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    return plain.toString(value, 'g', precision);
}

template <typename Spin>
number_spin_box<Spin>::number_spin_box(QWidget* parent) : Spin(parent) {
    mark_when_refused(this, this->lineEdit());
}

template <typename Spin>
number_reading number_spin_box<Spin>::reading(const QString& text) const {
    int decimals = 0;
    if constexpr (std::is_same_v<Spin, QDoubleSpinBox>) decimals = this->decimals();
    return read_number(
        core_text(text, this->prefix(), this->suffix()),
        number_rules{decimals, false, static_cast<double>(this->minimum()), static_cast<double>(this->maximum())},
        this->locale());
}

template <typename Spin>
QValidator::State number_spin_box<Spin>::validate(QString& input, int&) const {
    return reading(input).state;
}

template <typename Spin>
typename number_spin_box<Spin>::value_type number_spin_box<Spin>::valueFromText(const QString& text) const {
    const number_reading r = reading(text);
    return r.state == QValidator::Acceptable ? static_cast<value_type>(r.value) : this->value();
}

template <typename Spin>
void number_spin_box<Spin>::fixup(QString& input) const {
    // Extra decimals are rounded to those the field shows; nothing else is mended,
    // and a field of whole numbers takes none ("2.5" is not rounded to a whole one):
    // a text not taken stays as typed, and leaving the field brings the value back.
    if constexpr (std::is_same_v<Spin, QDoubleSpinBox>) {
        if (this->decimals() == 0) return;
        const number_reading r = read_number(core_text(input, this->prefix(), this->suffix()),
                                             number_rules{-1, false, this->minimum(), this->maximum()}, this->locale());
        if (r.state == QValidator::Acceptable) input = this->prefix() + this->textFromValue(r.value) + this->suffix();
    }
}

template class number_spin_box<QDoubleSpinBox>;
template class number_spin_box<QSpinBox>;

bool commit_typed_number(QAbstractSpinBox* spin) {
    if (spin == nullptr) return false;
    QString text = spin->text();
    int pos = 0;
    if (spin->validate(text, pos) != QValidator::Acceptable) return false;
    spin->interpretText();
    return true;
}

void install_focus_select_all(QWidget* widget) {
    if (widget == nullptr) return;
    widget->installEventFilter(new focus_select_all_filter(widget));
}

void clear_selection_on_change(QSpinBox* spin) {
    if (spin != nullptr) deselect_after_change(spin);
}

void clear_selection_on_change_double(QDoubleSpinBox* spin) {
    if (spin != nullptr) deselect_after_change(spin);
}

}  // namespace sorvik::view::ui
