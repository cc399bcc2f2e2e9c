#include "sorvik/view/ui/input_helpers.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <QByteArray>
#include <QDoubleSpinBox>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QScreen>
#include <QLineEdit>
#include <QPalette>
#include <QPointer>
#include <QRect>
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

bool is_space_like(QChar c) { return c == u' ' || c == QChar(0x00A0) || c == QChar(0x202F) || c == QChar(0x3000); }

bool is_apostrophe_like(QChar c) { return c == u'\'' || c == QChar(0x2019) || c == QChar(0x02BC); }

// Marks that only steer the direction of the text (the locale's minus under ar_EG
// carries one): never part of a number.
bool is_bidi_mark(QChar c) {
    const char16_t u = c.unicode();
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

QString without_bidi_marks(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!is_bidi_mark(c)) out += c;
    }
    return out;
}

// The locale's mark as one character, or a null character when it is longer.
QChar single(const QString& text) {
    const QString bare = without_bidi_marks(text);
    return bare.size() == 1 ? bare.at(0) : QChar();
}

// The locale's group separator as written in a typed text: any space stands for a
// space-like one, an apostrophe for an apostrophe-like one.
QChar group_char(const QLocale& locale) {
    const QChar g = single(locale.groupSeparator());
    if (is_space_like(g)) return QChar(u' ');
    if (is_apostrophe_like(g)) return QChar(0x2019);
    return g;
}

bool is_decimal_candidate(QChar c, const QLocale& locale) {
    const QChar own = single(locale.decimalPoint());
    return c == u'.' || c == u',' || (!own.isNull() && c == own);
}

// The text with its full-width forms as the ASCII ones ("２．５" as "2.5"), the
// ideographic space as a space, and without bidirectional marks.
QString normalised(QStringView text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (is_bidi_mark(c)) continue;
        if (u >= 0xFF01 && u <= 0xFF5E) {
            out += QChar(char16_t(u - 0xFEE0));
        } else if (u == 0x3000) {
            out += QChar(u' ');
        } else {
            out += c;
        }
    }
    return out;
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

// ASCII digits for the digits of any script.
QString ascii_digits(const QString& text) {
    QString out = text;
    for (QChar& c : out) {
        if (c.isDigit()) c = QChar(char16_t(u'0' + c.digitValue()));
    }
    return out;
}

// "12,34,567" under en_IN: grouped exactly as the locale groups that number itself.
bool grouped_as_locale(const QString& mantissa, QChar separator, const QLocale& locale) {
    QString digits = mantissa;
    digits.remove(separator);
    if (digits.isEmpty() || digits.size() > 18) return false;
    bool ok = false;
    const qlonglong n = digits.toLongLong(&ok);
    if (!ok) return false;
    QString shown = ascii_digits(without_bidi_marks(locale.toString(n)));
    const QString own = without_bidi_marks(locale.groupSeparator());
    if (!own.isEmpty()) shown.replace(own, QString(separator));
    return shown == mantissa;
}

// Mantissa characters: digits as ASCII, every decimal-mark candidate kept as it is
// ('.', ',' or the locale's own mark), the locale's group separator as group_char,
// every space as ' '. Nothing else.
struct scanned {
    bool negative = false;
    QString mantissa;
    bool whole = true;    // the text was read to its end
    bool mixed = false;   // digits of more than one script
    bool digits = false;  // one digit at least
};

scanned scan(const QString& text, const QLocale& locale) {
    scanned out;
    const QChar minus = single(locale.negativeSign());
    const QChar plus = single(locale.positiveSign());
    const QChar group = group_char(locale);
    char16_t zero = 0;  // the zero of the script the digits are in
    const auto digit = [&](QChar c) {
        const char16_t z = char16_t(c.unicode() - c.digitValue());
        if (zero == 0) zero = z;
        if (z != zero) out.mixed = true;
        out.digits = true;
        return char(u'0' + c.digitValue());
    };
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
            out.mantissa += QChar(digit(c));
        } else if (is_decimal_candidate(c, locale)) {
            out.mantissa += c;
        } else if (is_space_like(c)) {
            out.mantissa += QChar(u' ');
        } else if (group == QChar(0x2019) && is_apostrophe_like(c)) {
            out.mantissa += group;
        } else if (!group.isNull() && c == group) {
            out.mantissa += c;
        } else {
            break;
        }
    }
    if (i != text.size()) out.whole = false;
    return out;
}

// How a mantissa splits into integer and fraction digits, or why it does not.
struct split {
    enum class problem { none, not_whole, group_in_decimal, ambiguous };
    problem trouble = problem::none;
    QString integer;
    QString fraction;
};

split split_mantissa(const QString& mantissa, const number_rules& rules, const QLocale& locale) {
    QList<QChar> separators;
    for (const QChar c : mantissa) {
        if (!c.isDigit() && !separators.contains(c)) separators << c;
    }
    if (separators.isEmpty()) return split{split::problem::none, mantissa, QString()};
    if (rules.decimals == 0) {
        // Whole numbers only: the locale's own grouping and nothing else.
        const QChar group = group_char(locale);
        if (separators.size() != 1 || separators.front() != group ||
            !(grouped_by_threes(mantissa, group) || grouped_as_locale(mantissa, group, locale))) {
            return split{split::problem::not_whole, {}, {}};
        }
        QString digits = mantissa;
        digits.remove(group);
        return split{split::problem::none, digits, QString()};
    }
    // "1.234,5", "1 000", "1’000,5", "1.2.3": a group separator in a decimal number, or two marks.
    const QChar separator = separators.front();
    if (separators.size() > 1 || !is_decimal_candidate(separator, locale) || mantissa.count(separator) != 1) {
        return split{split::problem::group_in_decimal, {}, {}};
    }
    const qsizetype at = mantissa.indexOf(separator);
    split out{split::problem::none, mantissa.left(at), mantissa.mid(at + 1)};
    // The locale's own mark is always the decimal one; the other could also group
    // thousands where exactly three digits follow a short leading group.
    if (separator != single(locale.decimalPoint()) && grouped_by_threes(mantissa, separator)) {
        out.trouble = split::problem::ambiguous;
    }
    return out;
}

QString say(const char* text) { return QCoreApplication::translate("sorvik::view::ui::number_field", text); }

// A number as a message quotes it: as a field shows it, with enough digits.
QString quoted_number(double value, const QLocale& locale) { return number_text(value, 15, locale); }

// The error colour of the default theme on the widget's palette.
QColor refused_colour(const QWidget* widget) {
    static const core::theme colours;
    return colours.error_text(widget->palette());
}

// Marks the text in the error colour while it is not taken, and lets the field's
// tooltip say why (its own tooltip comes back once the text is taken).
void show_taken(QLineEdit* edit, bool taken, const QString& why = QString()) {
    static const char* const key = "sorvik_number_refused";
    static const char* const own_tip = "sorvik_number_own_tooltip";
    const bool was_refused = edit->property(key).toBool();
    if (taken) {
        if (!was_refused) return;
        edit->setProperty(key, false);
        edit->setPalette(QPalette());
        edit->setToolTip(edit->property(own_tip).toString());
        return;
    }
    if (!was_refused) {
        edit->setProperty(key, true);
        edit->setProperty(own_tip, edit->toolTip());
        QPalette marked = edit->palette();
        marked.setColor(QPalette::Text, refused_colour(edit));
        edit->setPalette(marked);
    }
    edit->setToolTip(why);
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
        const number_reading r = spin->reading(edit->displayText());
        show_taken(edit, r.state == QValidator::Acceptable, r.why);
    };
    QObject::connect(edit, &QLineEdit::textChanged, spin, refresh);
    // The spin box writes its own text with the editor's signals blocked.
    QObject::connect(spin, &Spin::editingFinished, spin, refresh);
    QObject::connect(spin, &Spin::valueChanged, spin, refresh);
}

// The room a refusal balloon may take: the field's window, on the screen, a
// few pixels in from its edges.
QRect note_room(const QWidget* field) {
    const QWidget* window = field->window();
    QRect room(window->mapToGlobal(QPoint(0, 0)), window->size());
    if (const QScreen* screen = field->screen()) room &= screen->availableGeometry();
    constexpr int inset = 4;
    return room.marginsRemoved(QMargins(inset, inset, inset, inset));
}

// Whether a balloon at `rect` (global) would cover a control of the field's
// window other than the field.
bool covers_a_control(const QWidget* field, const QRect& rect) {
    for (const QWidget* w : field->window()->findChildren<QWidget*>()) {
        if (w == field || w->isWindow() || field->isAncestorOf(w) || w->isAncestorOf(field)) continue;
        if (!w->isVisible() || !w->isEnabled() || w->focusPolicy() == Qt::NoFocus) continue;
        if (QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).intersects(rect)) return true;
    }
    return false;
}

// Where a balloon of `size` goes: inside the field's window, under the field
// or above it, on the side where it covers no other control; under it when
// both sides would.
QPoint note_position(const QWidget* field, QSize size) {
    const QRect room = note_room(field);
    const QPoint top_left = field->mapToGlobal(QPoint(0, 0));
    const int x = std::clamp(top_left.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width()));
    const QList<QPoint> sides = {QPoint(x, top_left.y() + field->height() + 2),
                                 QPoint(x, top_left.y() - size.height() - 2)};
    const auto inside = [&](QPoint at) { return room.contains(QRect(at, size)); };
    for (const QPoint at : sides) {
        if (inside(at) && !covers_a_control(field, QRect(at, size))) return at;
    }
    for (const QPoint at : sides) {
        if (inside(at)) return at;
    }
    return QPoint(x, std::max(room.top(), std::min(sides.front().y(), room.bottom() + 1 - size.height())));
}

void style_refusal_note(QLabel* label, const QWidget* field, const QString& text) {
    const QPalette colours = field->palette();
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid %3; }")
                             .arg(colours.color(QPalette::Base).name(), colours.color(QPalette::Text).name(),
                                  refused_colour(field).name()));
    label->setMargin(5);
    label->setText(in_interface_direction(text));
}

// Says a refusal: in the label the field's owner laid out for it (`in_layout`),
// else in a small balloon near the field for a few seconds, inside its window;
// in the field's own text colours, framed in the error colour.
void show_refusal_note(QWidget*& note, QWidget* field, const QString& text, bool in_layout) {
    // One note at a time: the note of another field goes as this one comes.
    static QPointer<QLabel> shown;
    auto* label = qobject_cast<QLabel*>(note);
    if (in_layout && label != nullptr) {
        if (shown != nullptr && shown != label) shown->hide();
        shown = label;
        style_refusal_note(label, field, text);
        label->setWordWrap(true);
        label->show();
        // The window grows to show the note's every line.
        QWidget* window = label->window();
        if (QLayout* layout = window->layout()) {
            layout->activate();
            const int need = std::max(window->heightForWidth(window->width()), window->minimumSizeHint().height());
            if (need > window->height()) window->resize(window->width(), need);
        }
        return;
    }
    if (label == nullptr) {
        label = new QLabel(field, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        label->setObjectName(QStringLiteral("number_refusal_note"));
        label->setAttribute(Qt::WA_ShowWithoutActivating);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        auto* timer = new QTimer(label);
        timer->setObjectName(QStringLiteral("number_refusal_timer"));
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, label, &QWidget::hide);
        note = label;
    }
    style_refusal_note(label, field, text);
    if (shown != nullptr && shown != label) shown->hide();
    shown = label;
    const int wanted = std::max(field->width(), label->fontMetrics().averageCharWidth() * 48);
    const int width = std::max(1, std::min(wanted, note_room(field).width()));
    label->setFixedWidth(width);
    label->setFixedHeight(label->heightForWidth(width) + 2);  // and the border
    label->move(note_position(field, label->size()));
    label->show();
    if (auto* timer = label->findChild<QTimer*>(QStringLiteral("number_refusal_timer"))) timer->start(6000);
}

}  // namespace

number_reading read_number(QStringView text, const number_rules& rules, const QLocale& locale) {
    number_reading out;
    const QString shown = text.trimmed().toString();
    const QString trimmed = normalised(text).trimmed();
    if (trimmed.isEmpty()) {
        out.why = say("No number typed.");
        return out;
    }
    const scanned s = scan(trimmed, locale);
    if (!s.whole || !s.digits) {
        out.why = say("\"%1\" is not a number.").arg(shown);
        return out;
    }
    if (s.mixed) {
        out.why = say("\"%1\" mixes digits of different scripts.").arg(shown);
        return out;
    }
    const split parts = split_mantissa(s.mantissa, rules, locale);
    const auto to_double = [&](const QString& integer, const QString& fraction, bool* ok) {
        QByteArray ascii = s.negative ? "-" : "";
        ascii += integer.isEmpty() ? QByteArray("0") : integer.toLatin1();
        if (!fraction.isEmpty()) ascii += "." + fraction.toLatin1();
        return ascii.toDouble(ok);
    };
    switch (parts.trouble) {
    case split::problem::none: break;
    case split::problem::not_whole:
        out.why = say("\"%1\" is not a whole number: this field takes whole numbers only.").arg(shown);
        return out;
    case split::problem::group_in_decimal:
        out.why = say("\"%1\" has a group separator or more than one decimal mark: type the number with one decimal "
                      "mark and no group separator.")
                      .arg(shown);
        return out;
    case split::problem::ambiguous: {
        bool ok_decimal = false;
        bool ok_whole = false;
        const double as_decimal = to_double(parts.integer, parts.fraction, &ok_decimal);
        const double as_whole = to_double(parts.integer + parts.fraction, QString(), &ok_whole);
        out.why = (ok_decimal && ok_whole)
                      ? say("\"%1\" could be %2 or %3, so it is not taken: type %3 without a mark, or %2 with the "
                            "decimal mark \"%4\".")
                            .arg(shown, quoted_number(as_decimal, locale), quoted_number(as_whole, locale),
                                 locale.decimalPoint())
                      : say("\"%1\" is not a number.").arg(shown);
        return out;
    }
    }
    bool ok = false;
    const double value = to_double(parts.integer, parts.fraction, &ok);
    if (!ok || !std::isfinite(value)) {
        out.why = say("\"%1\" is not a number.").arg(shown);
        return out;
    }
    out.number = value;
    if (rules.decimals > 0 && parts.fraction.size() > rules.decimals) {
        out.why =
            say("\"%1\" has more decimals than the field shows (%2).").arg(shown, QString::number(rules.decimals));
        return out;
    }
    const bool low = value < rules.minimum;
    const bool high = value > rules.maximum;
    if (low || high) {
        const bool bounded = std::isfinite(rules.minimum) && std::isfinite(rules.maximum);
        if (bounded) {
            out.why = say("\"%1\" is out of range: type a number from %2 to %3.")
                          .arg(shown, quoted_number(rules.minimum, locale), quoted_number(rules.maximum, locale));
        } else if (low) {
            out.why = say("\"%1\" is below %2.").arg(shown, quoted_number(rules.minimum, locale));
        } else {
            out.why = say("\"%1\" is above %2.").arg(shown, quoted_number(rules.maximum, locale));
        }
        return out;
    }
    out.state = QValidator::Acceptable;
    out.value = value;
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
        const number_reading r = read_number(edit->text(), validator->rules(), validator->locale());
        show_taken(edit, edit->text().trimmed().isEmpty() || r.state == QValidator::Acceptable, r.why);
    };
    QObject::connect(edit, &QLineEdit::textChanged, edit, refresh);
    refresh();
}

std::optional<double> typed_number(const QLineEdit* edit) {
    const auto* validator = edit == nullptr ? nullptr : dynamic_cast<const number_validator*>(edit->validator());
    if (validator == nullptr) return std::nullopt;
    return parse_number(edit->text(), validator->rules(), validator->locale());
}

QString typed_number_refusal(const QLineEdit* edit) {
    const auto* validator = edit == nullptr ? nullptr : dynamic_cast<const number_validator*>(edit->validator());
    if (validator == nullptr || edit->text().trimmed().isEmpty()) return {};
    return read_number(edit->text(), validator->rules(), validator->locale()).why;
}

std::optional<number_reading> typed_reading(const QLineEdit* edit) {
    const auto* validator = edit == nullptr ? nullptr : dynamic_cast<const number_validator*>(edit->validator());
    if (validator == nullptr) return std::nullopt;
    return read_number(edit->text(), validator->rules(), validator->locale());
}

QString number_text(double value, int precision, const QLocale& locale) {
    QLocale plain = locale;
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    if (!std::isfinite(value)) return plain.toString(value, 'g', precision);
    // Rounded to the significant digits, then written out in full: no field
    // takes a power of ten, so a text a field shows never has one.
    const double rounded = QByteArray::number(value, 'g', std::max(precision, 1)).toDouble();
    return plain.toString(rounded, 'f', QLocale::FloatingPointShortest);
}

template <typename Spin>
number_spin_box<Spin>::number_spin_box(QWidget* parent) : Spin(parent) {
    // Nothing is taken while the text is typed: "2.5" typed is never 2, then 25.
    this->setKeyboardTracking(false);
    mark_when_refused(this, this->lineEdit());
}

template <typename Spin>
number_reading number_spin_box<Spin>::reading(const QString& text) const {
    int decimals = 0;
    if constexpr (std::is_same_v<Spin, QDoubleSpinBox>) decimals = this->decimals();
    return read_number(
        core_text(text, this->prefix(), this->suffix()),
        number_rules{decimals, static_cast<double>(this->minimum()), static_cast<double>(this->maximum())},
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
                                             number_rules{-1, this->minimum(), this->maximum()}, this->locale());
        if (r.state == QValidator::Acceptable) input = this->prefix() + this->textFromValue(r.value) + this->suffix();
    }
}

template <typename Spin>
bool number_spin_box<Spin>::typed_pending() const {
    return this->lineEdit()->displayText() != this->prefix() + this->textFromValue(this->value()) + this->suffix();
}

template <typename Spin>
std::optional<QString> number_spin_box<Spin>::pending_refusal() const {
    if (!typed_pending()) return std::nullopt;
    const QString shown = this->lineEdit()->displayText();
    const number_reading r = reading(shown);
    if (r.state == QValidator::Acceptable) return std::nullopt;
    QString mended = shown;
    fixup(mended);
    if (mended != shown && reading(mended).state == QValidator::Acceptable) return std::nullopt;
    return r.why;
}

template <typename Spin>
void number_spin_box<Spin>::record_refusal(const std::optional<QString>& refused) {
    if (!refused) {
        // Only its own: a note the field's owner has set since stays.
        if (this->accessibleDescription() == last_refusal) this->setAccessibleDescription(QString());
        last_refusal.clear();
        if (note != nullptr) note->hide();
        return;
    }
    const QString kept = (this->prefix() + this->textFromValue(this->value()) + this->suffix()).trimmed();
    last_refusal =
        QCoreApplication::translate("sorvik::view::ui::number_field", "%1 The field keeps %2.").arg(*refused, kept);
    this->setAccessibleDescription(last_refusal);
    // A field put out of view (its tab left) says it to a screen reader only.
    if (says_refusals && this->isVisible()) show_refusal_note(note, this, last_refusal, note_in_layout);
}

template <typename Spin>
bool number_spin_box<Spin>::take_typed_text() {
    if (!typed_pending()) return true;
    const std::optional<QString> refused = pending_refusal();
    this->interpretText();
    record_refusal(refused);
    return !refused;
}

template <typename Spin>
void number_spin_box<Spin>::stepBy(int steps) {
    // A typed text is taken first, and stepped from; one refused is put back, not stepped.
    const bool typed = typed_pending();
    const std::optional<QString> refused = pending_refusal();
    Spin::stepBy(steps);
    if (typed) record_refusal(refused);
}

template <typename Spin>
void number_spin_box<Spin>::keyPressEvent(QKeyEvent* event) {
    if (note != nullptr) note->hide();
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!enter) {
        Spin::keyPressEvent(event);
        return;
    }
    const bool typed = typed_pending();
    const std::optional<QString> refused = pending_refusal();
    Spin::keyPressEvent(event);
    if (typed) record_refusal(refused);
    // A refused text confirms nothing: Enter goes no further (to a dialog's default button).
    if (refused) event->accept();
}

template <typename Spin>
void number_spin_box<Spin>::focusOutEvent(QFocusEvent* event) {
    const bool typed = typed_pending();
    const std::optional<QString> refused = pending_refusal();
    Spin::focusOutEvent(event);
    if (typed) record_refusal(refused);
}

template <typename Spin>
void number_spin_box<Spin>::hideEvent(QHideEvent* event) {
    // A spin box put out of view takes or puts back what was typed, as when it is left.
    if (note != nullptr) note->hide();
    const bool typed = typed_pending();
    const std::optional<QString> refused = pending_refusal();
    Spin::hideEvent(event);
    if (typed) record_refusal(refused);
}

template class number_spin_box<QDoubleSpinBox>;
template class number_spin_box<QSpinBox>;

QString in_interface_direction(const QString& text) {
    const bool interface_rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    if (text.isEmpty() || text.isRightToLeft() == interface_rtl) return text;
    return QChar(interface_rtl ? 0x200F : 0x200E) + text;  // a right- or left-to-right mark
}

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
