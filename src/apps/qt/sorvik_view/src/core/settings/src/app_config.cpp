// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/stored_array.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <QColor>
#include <QGuiApplication>
#include <QJsonValue>
#include <QLocale>
#include <QPalette>
#include <QSettings>
#include <QStringList>

#include <sorvik/common/string.hpp>

namespace sorvik::view::core {

namespace {

// These prefixes join a channel id to its group in the store: the setters write prefix + id, and
// load() cuts the same prefix off again, so "graphChecked/T1" gives the id "T1". Changing one
// leaves the entries stored under the old text unread. None of them begins with another, so the
// order of the tests in load() does not decide which map an entry goes to.
const QString alias_prefix = QStringLiteral("sourcesAliases/");
const QString bigview_prefix = QStringLiteral("bigviewChecked/");
const QString graph_prefix = QStringLiteral("graphChecked/");
const QString calibration_prefix = QStringLiteral("applyCalibration/");
const QString source_prefix = QStringLiteral("sourcesChecked/");
const QString ostrel_prefix = QStringLiteral("hiddenOstrels/");
const QString color_prefix = QStringLiteral("graphLineColor/");
const QString width_prefix = QStringLiteral("graphLineWidth/");
const QString style_prefix = QStringLiteral("graphLineStyle/");

// The same pressure in two units: 101325.0 Pa / 1000 = 101.325 kPa. The Pa value goes through
// pa_to_kpa() like a server's value does; the kPa value is the fallback of load_ref_slp().
constexpr double default_slp_pa = 101325.0;
constexpr double default_ref_slp_kpa = 101.325;

// Pa to kPa: the one pressure conversion these preferences need.
double pa_to_kpa(double pa) { return pa / 1000.0; }

// The stored text of a value, for the log.
std::string stored_text(const QVariant& value) {
    // A list and a point get their own cases so that the log shows their contents, such as "(10,
    // 20)"; a type that cannot be turned into text is shown by its type name.
    QString text;
    switch (value.typeId()) {
    case QMetaType::QStringList: text = value.toStringList().join(QStringLiteral(", ")); break;
    case QMetaType::QPoint: text = QStringLiteral("(%1, %2)").arg(value.toPoint().x()).arg(value.toPoint().y()); break;
    default: text = value.canConvert<QString>() ? value.toString() : QString::fromLatin1(value.typeName()); break;
    }
    return sorvik::common::string::clip(text.toStdString());
}

// Reads one stored value of a known type. A value that is not of the type, or
// out of its range, is refused with one warning that names the key and the
// value, and the default (for a per-channel entry: no entry) stands instead.
// The store's text format holds numbers and switches as text, so text that
// reads as the type counts as it.
class store_reader {
public:
    // A quiet reader refuses the same values without a warning (for a second
    // reader of what the program has already read and warned about).
    explicit store_reader(const QSettings& store, bool quiet = false) : s(store), quiet_(quiet) {}

    // An absent key gives the fallback without a word; only a key that is present and refused is
    // logged. The fallback itself is not checked against lo and hi, so the caller must pass one
    // that fits.
    int integer(const QString& key, int fallback, int lo, int hi) {
        return s.contains(key) ? read_integer(key, lo, hi, default_text(QString::number(fallback))).value_or(fallback)
                               : fallback;
    }
    double number(const QString& key, double fallback, double lo, double hi) {
        return s.contains(key) ? read_number(key, lo, hi, default_text(QString::number(fallback))).value_or(fallback)
                               : fallback;
    }
    // The fallback is spelled out as "true" or "false" for the log line only; the value returned
    // is the bool itself.
    bool flag(const QString& key, bool fallback) {
        return s.contains(key)
                   ? read_flag(key, default_text(fallback ? QStringLiteral("true") : QStringLiteral("false")))
                         .value_or(fallback)
                   : fallback;
    }
    // Text; when choices are given, only one of them.
    QString text(const QString& key, const QString& fallback, const QStringList& choices = {}) {
        // The quotes around the fallback keep an empty default visible in the warning, as ''.
        return s.contains(key) ? read_text(key, choices, default_text(QLatin1Char('\'') + fallback + QLatin1Char('\'')))
                                     .value_or(fallback)
                               : fallback;
    }
    // Bytes the program stored itself; an empty text reads as none.
    QByteArray bytes(const QString& key) {
        if (!s.contains(key)) {
            return {};
        }
        const QVariant v = s.value(key);
        // Only a value that comes back as a byte array counts. Other text would convert to bytes
        // just as readily, so the type is tested rather than the conversion.
        if (v.typeId() == QMetaType::QByteArray) {
            return v.toByteArray();
        }
        if (v.typeId() == QMetaType::QString && v.toString().isEmpty()) {
            return {};
        }
        refuse(key, v, QStringLiteral("stored bytes"), default_text(QStringLiteral("(none)")));
        return {};
    }
    // A splitter's stored state. Its list of sizes starts with a count, and Qt
    // reserves room for that many sizes before it reads one: a count beyond
    // the bytes that follow it is refused before the state reaches a splitter.
    QByteArray splitter_state(const QString& key) {
        // An absent or refused key gives empty bytes here, which leave at the length test below,
        // so it is not reported twice.
        const QByteArray b = bytes(key);
        constexpr qsizetype count_at = 8;  // after the marker and the version
        // The count takes bytes 8 to 11, so it can be read only from 12 bytes on. Anything shorter
        // holds no complete count and is handed back as it is.
        if (b.size() < count_at + 4) {
            return b;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(b.constData()) + count_at;
        // The count is stored with its highest byte first, the default order of QDataStream: 00 00
        // 00 02 is 2. Each byte is widened to quint32 before the shift, since a top byte of 0x80
        // or more shifted by 24 would not fit in an int.
        const quint32 count = (quint32{p[0]} << 24) | (quint32{p[1]} << 16) | (quint32{p[2]} << 8) | quint32{p[3]};
        // Each size takes 4 bytes. A state of 20 bytes has 20 - 8 - 4 = 8 left, so a count of 2
        // passes and 3 is refused. The length test above keeps the subtraction from going below
        // zero before the cast to unsigned, and dividing the bytes avoids multiplying a huge
        // count.
        if (count <= static_cast<quint64>(b.size() - count_at - 4) / 4) {
            return b;
        }
        refuse(key, s.value(key),
               QStringLiteral("a splitter state (it counts %1 sizes in %2 bytes)").arg(count).arg(b.size()),
               default_text(QStringLiteral("(none)")));
        return {};
    }
    // Both an absent and a refused point give no value, so the caller can tell "no position" from
    // a stored (0, 0). Text such as "10,20" is not parsed.
    std::optional<QPoint> point(const QString& key) {
        if (!s.contains(key)) {
            return std::nullopt;
        }
        const QVariant v = s.value(key);
        if (v.typeId() == QMetaType::QPoint) {
            return v.toPoint();
        }
        refuse(key, v, QStringLiteral("a point"), default_text(QStringLiteral("(none)")));
        return std::nullopt;
    }

    // A count from lo to hi; fallback, named by fallback_text, stands for a refused one.
    int count(const QString& key, int fallback, int lo, int hi, const QString& fallback_text) {
        // Works like integer(), but the caller words the fallback, because "the default" would be
        // wrong for a number worked out from the store itself.
        return s.contains(key) ? read_integer(key, lo, hi, fallback_text).value_or(fallback) : fallback;
    }

    // Entries of the per-channel maps.
    std::optional<int> entry_integer(const QString& key, int lo, int hi) {
        // The entry readers do not ask whether the key exists: load() takes the keys from
        // allKeys(). They must pass entry_left_out itself and not a copy of its text, because
        // refuse() recognises an entry by the address of that string.
        return read_integer(key, lo, hi, entry_left_out);
    }
    std::optional<double> entry_number(const QString& key, double lo, double hi) {
        return read_number(key, lo, hi, entry_left_out);
    }
    std::optional<bool> entry_flag(const QString& key) { return read_flag(key, entry_left_out); }
    std::optional<QString> entry_text(const QString& key) { return read_text(key, {}, entry_left_out); }
    std::optional<QColor> entry_color(const QString& key) {
        const QVariant v = s.value(key);
        // A QColor can be stored and still be invalid; such a value also fails the text test below
        // and ends up refused.
        if (v.typeId() == QMetaType::QColor && v.value<QColor>().isValid()) {
            return v.value<QColor>();
        }
        if (v.typeId() == QMetaType::QString && QColor::isValidColorName(v.toString())) {
            return QColor::fromString(v.toString());
        }
        refuse(key, v, QStringLiteral("a colour"), entry_left_out);
        return std::nullopt;
    }

    // The per-channel entries can be thousands (a file edited by hand, or by
    // another program): past the first few refused, one line counts the others.
    void say_entries_refused() const {
        // Call this once, after the last entry has been read. With 8 entries refused, 5 have been
        // named and this line reports 3 more; with 5 or fewer there is nothing left to say.
        if (quiet_ || entries_refused_ <= entries_named) {
            return;
        }
        SORVIK_LOG_WARNING(
            "settings: ... and {} more per-channel entries are not of their key's type or out of its "
            "range: each is left out",
            QLocale(QLocale::English).toString(entries_refused_ - entries_named).toStdString());
    }

private:
    // Serves as a mark as well as a text: refuse() compares addresses with it to tell a
    // per-channel entry from a single setting.
    static inline const QString entry_left_out = QStringLiteral("the entry is left out");
    static constexpr qsizetype max_text_length = 32767;  // a QLineEdit's own maximum

    static QString default_text(const QString& value) { return QStringLiteral("the default %1 is used").arg(value); }

    std::optional<int> read_integer(const QString& key, int lo, int hi, const QString& instead) {
        const QVariant v = s.value(key);
        bool ok = false;
        qlonglong n = 0;
        // The type is tested before the conversion because QVariant would also turn a bool or a
        // fraction into a whole number; here both leave ok false and are refused.
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong: n = v.toLongLong(&ok); break;
        // Surrounding blanks are tolerated, but the rest must be a whole number: "3.0", an empty
        // text or a number too large for 64 bits leaves ok false.
        case QMetaType::QString: n = v.toString().trimmed().toLongLong(&ok); break;
        default: break;
        }
        if (!ok) {
            refuse(key, v, QStringLiteral("a whole number"), instead);
            return std::nullopt;
        }
        // The range is tested on the 64-bit value, before the cast. 4294967299 cut down to 32 bits
        // would become 3 and pass as a valid number of digits. Since lo and hi are ints, the cast
        // below cannot lose anything.
        if (n < lo || n > hi) {
            refuse(key, v, QStringLiteral("within %1 to %2").arg(lo).arg(hi), instead);
            return std::nullopt;
        }
        return static_cast<int>(n);
    }

    std::optional<double> read_number(const QString& key, double lo, double hi, const QString& instead) {
        const QVariant v = s.value(key);
        bool ok = false;
        double x = 0.0;
        // Whole numbers are accepted as well, so an interval stored as 2 reads as 2.0. A bool is
        // not among the cases and is refused.
        switch (v.typeId()) {
        case QMetaType::Double:
        case QMetaType::Float:
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong: x = v.toDouble(&ok); break;
        case QMetaType::QString: x = v.toString().trimmed().toDouble(&ok); break;
        default: break;
        }
        // Text such as "nan" or "inf" can convert with ok set. NaN has to be stopped here, because
        // both comparisons of the range test below are false for it and it would pass.
        if (!ok || !std::isfinite(x)) {
            refuse(key, v, QStringLiteral("a number"), instead);
            return std::nullopt;
        }
        if (x < lo || x > hi) {
            refuse(key, v, QStringLiteral("within %1 to %2").arg(lo).arg(hi), instead);
            return std::nullopt;
        }
        return x;
    }

    std::optional<bool> read_flag(const QString& key, const QString& instead) {
        const QVariant v = s.value(key);
        if (v.typeId() == QMetaType::Bool) {
            return v.toBool();
        }
        // Text is compared without regard to case or surrounding blanks, so " True " counts.
        // Numbers and words such as "1" or "yes" do not.
        if (v.typeId() == QMetaType::QString) {
            const QString t = v.toString().trimmed().toLower();
            if (t == QLatin1String("true") || t == QLatin1String("false")) {
                return t == QLatin1String("true");
            }
        }
        refuse(key, v, QStringLiteral("true or false"), instead);
        return std::nullopt;
    }

    std::optional<QString> read_text(const QString& key, const QStringList& choices, const QString& instead) {
        const QVariant v = s.value(key);
        // No conversion is tried, so a number or a list is not taken as text. In an INI store, a
        // hand-typed line with commas outside quotes comes back as a list and is refused here.
        if (v.typeId() != QMetaType::QString) {
            refuse(key, v, QStringLiteral("a text"), instead);
            return std::nullopt;
        }
        // The match is exact, in case and blanks too: "kpa" is not "kPa". An empty list of choices
        // means that any text will do.
        if (!choices.isEmpty() && !choices.contains(v.toString())) {
            refuse(key, v, QStringLiteral("one of ") + choices.join(QStringLiteral(", ")), instead);
            return std::nullopt;
        }
        // Every stored text is typed in a one-line field, which holds at most
        // this many characters; a longer one did not come from the program,
        // and a label or title of megabytes takes seconds to lay out.
        if (v.toString().size() > max_text_length) {
            refuse(key, v, QStringLiteral("a text of at most %1 characters").arg(max_text_length), instead);
            return std::nullopt;
        }
        return v.toString();
    }

    // The limit holds for all the per-channel maps together, since one reader, and so one counter,
    // serves the whole of load().
    static constexpr qsizetype entries_named = 5;

    void refuse(const QString& key, const QVariant& v, const QString& wanted, const QString& instead) {
        // A quiet reader leaves before counting, so its count stays at 0.
        if (quiet_) {
            return;
        }
        // The address test comes first, so a single setting neither raises the counter nor falls
        // silent once many entries have been refused. The counter goes up before it is compared:
        // the fifth refused entry gives 5 > 5, false, and is logged; the sixth is only counted.
        if (&instead == &entry_left_out && ++entries_refused_ > entries_named) {
            return;
        }
        SORVIK_LOG_WARNING("settings: '{}' holds '{}', which is not {}: {}",
                           sorvik::common::string::clip(key.toStdString()), stored_text(v), wanted.toStdString(),
                           instead.toStdString());
    }

    // Held by reference, so the store must outlive the reader; load() declares them in that order.
    const QSettings& s;
    bool quiet_ = false;
    qsizetype entries_refused_ = 0;
};

// load() accepts only these exact texts, and each fallback it passes is itself in its list. A unit
// added to the program has to be added here as well, or a stored choice of it is replaced by the
// default at the next load.
const QStringList temperature_units{QStringLiteral("celsius"), QStringLiteral("fahrenheit"), QStringLiteral("kelvin")};
const QStringList pressure_units{QStringLiteral("kPa"),  QStringLiteral("hPa"), QStringLiteral("Pa"),
                                 QStringLiteral("bar"),  QStringLiteral("at"),  QStringLiteral("atm"),
                                 QStringLiteral("Torr"), QStringLiteral("psi"), QStringLiteral("inHg")};
const QStringList frequency_units{QStringLiteral("mHz"), QStringLiteral("Hz"), QStringLiteral("kHz"),
                                  QStringLiteral("MHz"), QStringLiteral("rpm")};
const QStringList voltage_units{QStringLiteral("V"), QStringLiteral("mV")};
const QStringList current_units{QStringLiteral("A"), QStringLiteral("mA")};
const QStringList power_units{QStringLiteral("W"), QStringLiteral("mW")};
const QStringList length_units{QStringLiteral("mm"),  QStringLiteral("cm"), QStringLiteral("dm"), QStringLiteral("m"),
                               QStringLiteral("mil"), QStringLiteral("in"), QStringLiteral("ft"), QStringLiteral("yd")};
const QStringList concentration_units{QStringLiteral("default"), QStringLiteral("ppb"), QStringLiteral("ppm"),
                                      QStringLiteral("%")};

}  // namespace

stored_array read_stored_array(QSettings& s, const QString& group, bool warn) {
    stored_array out;
    // The group is closed again before the size is read, because the key below is spelled with the
    // group in front; with the group still open it would be looked up as group/group/size.
    s.beginGroup(group);
    const QStringList groups = s.childGroups();
    s.endGroup();
    for (const QString& name : groups) {
        // Only the names Qt gives an index: 1, 2, ... (no sign, no leading zero).
        bool ok = false;
        // toInt() fails on text that is not a number or does not fit in an int. It accepts "+1"
        // and "01", which the comparison with the number's own text then rules out.
        const int n = name.toInt(&ok);
        if (ok && n >= 1 && name == QString::number(n)) {
            // Qt numbers array groups from 1, while the indices handed out start at 0.
            out.indices.append(n - 1);
        }
    }
    // Sorted by number so that last() is the highest index; names in text order would put "10"
    // before "2".
    std::sort(out.indices.begin(), out.indices.end());
    // This is the highest index plus one, not the number of groups: groups 1 and 4 give the
    // indices 0 and 3 and a present of 4.
    const int present = out.indices.isEmpty() ? 0 : out.indices.last() + 1;
    store_reader r(s, !warn);
    // The stored size may be smaller than present but not larger. With present at 4, a size of 2
    // is taken as it is, while 9 is refused and 4 used. An absent size also gives present, without
    // a warning. The indices are not trimmed to a smaller size.
    out.size = r.count(group + QStringLiteral("/size"), present, 0, present,
                       QStringLiteral("the count of the entries present, %1, is used").arg(present));
    return out;
}

// Starts at the value on_server_disconnected() goes back to, so a disconnect with no earlier
// server pressure reports no change. The constructor does not read the store, and
// restore_defaults() relies on that to get an object holding plain defaults.
app_config::app_config(QObject* parent) : QObject(parent) { server_sea_level_pressure_ = pa_to_kpa(default_slp_pa); }

bool app_config::platform_dark() {
    // The palette belongs to QGuiApplication. With no application object, or one without a GUI,
    // there is none to judge by and the answer is light.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    // Qt 6.4 has no colour-scheme hint: judge by the platform palette. Once
    // the program sets a palette of its own (the theme), the application
    // palette is that one and says nothing about the platform, so the answer
    // from before is kept (Restore Defaults asks after Dark mode was applied).
    static std::atomic<int> platform_answer{-1};
    if (!QCoreApplication::testAttribute(Qt::AA_SetPalette)) {
        // Lightness runs from 0 to 255, so a window colour in the darker half counts as dark. As
        // long as the program has set no palette, each call judges afresh and follows the
        // platform.
        platform_answer = QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? 1 : 0;
    } else if (platform_answer < 0) {
        // The program set its palette before anyone asked: that palette is all there is to judge
        // by. The answer is not kept, since it may describe the theme and not the platform.
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    return platform_answer == 1;
}

bool app_config::same_double(double a, double b) {
    // NaN equals nothing, itself included, so a caller that compares to detect a change always
    // sees one.
    if (std::isnan(a) || std::isnan(b)) {
        return false;
    }
    // The difference is taken for finite values only: infinity minus infinity is NaN, and two
    // equal infinities would come out as different. The tolerance is absolute. Near 101
    // neighbouring doubles lie about 1.4e-14 apart, so for pressures in kPa this amounts to exact
    // equality.
    if (std::isfinite(a) && std::isfinite(b)) {
        return std::fabs(a - b) <= 2.220446049250313e-16;
    }
    return a == b;
}

void app_config::load() {
    // A QSettings made without arguments finds its store by the organization and application
    // names, so these must be set before load() is called. The members are assigned directly and
    // no signal is emitted: whoever shows a setting has to read it after load().
    QSettings s;
    store_reader r(s);
    display_digits_ = r.integer(QStringLiteral("data/display_digits"), 3, 0, 6);
    // The reference has its own range and a note on the Configuration tab.
    load_ref_slp(s.value(QStringLiteral("data/ref_slp")));
    show_cal_buttons_ = r.flag(QStringLiteral("ui/show_cal_buttons"), true);
    // Without a stored choice the program follows the platform, the same rule restore_defaults()
    // applies.
    dark_mode_ = r.flag(QStringLiteral("ui/dark_mode"), platform_dark());
    bigview_show_aliases_ = r.flag(QStringLiteral("bigview/show_aliases"), true);
    bigview_show_units_ = r.flag(QStringLiteral("bigview/show_units"), true);
    temperature_unit_ = r.text(QStringLiteral("units/temperature"), QStringLiteral("celsius"), temperature_units);
    pressure_unit_ = r.text(QStringLiteral("units/pressure"), QStringLiteral("kPa"), pressure_units);
    frequency_unit_ = r.text(QStringLiteral("units/frequency"), QStringLiteral("mHz"), frequency_units);
    voltage_unit_ = r.text(QStringLiteral("units/voltage"), QStringLiteral("V"), voltage_units);
    current_unit_ = r.text(QStringLiteral("units/current"), QStringLiteral("A"), current_units);
    power_unit_ = r.text(QStringLiteral("units/power"), QStringLiteral("W"), power_units);
    length_unit_ = r.text(QStringLiteral("units/length"), QStringLiteral("m"), length_units);
    concentration_unit_ = r.text(QStringLiteral("units/concentration"), QStringLiteral("default"), concentration_units);
    thermocouple_color_system_ = r.integer(QStringLiteral("data/thermocouple_color_system"), 0, 0, 1);
    // Values that panels use as timer intervals stay in the ranges those panels
    // allow: a stored 0 or negative count would make a busy or broken timer.
    live_window_secs_ = r.integer(QStringLiteral("liveWindowSecs"), 60, min_live_window_secs, max_live_window_secs);
    // The limits are durations whose count may be wider than int, hence the casts to what
    // integer() takes.
    graph_sample_interval_ = milliseconds(r.integer(QStringLiteral("sampleIntervalMs"), 1000,
                                                    static_cast<int>(min_graph_sample_interval.count()),
                                                    static_cast<int>(max_graph_sample_interval.count())));
    source_ui_refresh_interval_ = milliseconds(r.integer(QStringLiteral("sourceUiRefreshIntervalMs"), 1000,
                                                         static_cast<int>(min_source_ui_refresh_interval.count()),
                                                         static_cast<int>(max_source_ui_refresh_interval.count())));
    const std::optional<QPoint> legend_pos = r.point(QStringLiteral("graphLegendPos"));
    // The flag is kept beside the point because (0, 0) is a position a legend can really have; the
    // point alone could not say that none was stored.
    has_graph_legend_pos_ = legend_pos.has_value();
    graph_legend_pos_ = legend_pos.value_or(QPoint());
    graph_legend_visible_ = r.flag(QStringLiteral("graphLegendVisible"), true);
    graph_title_ = r.text(QStringLiteral("graphTitle"), QStringLiteral("Untitled Graph"));
    graph_x_axis_label_ = r.text(QStringLiteral("graphXAxisLabel"), QStringLiteral("Time"));
    graph_y_axis_label_ = r.text(QStringLiteral("graphYAxisLabel"), QStringLiteral("Value"));
    logger_path_ = r.text(QStringLiteral("logger/path"), QString());
    logger_interval_s_ = r.number(QStringLiteral("logger/interval_s"), 1.0, 0.1, 3600.0);
    logger_separator_ = r.integer(QStringLiteral("logger/separator"), 0, 0, 2);
    // The lowest value here is 1, unlike the neighbouring logger choices, so a stored 0 is
    // refused.
    logger_decimal_point_ = r.integer(QStringLiteral("logger/decimal_point"), 1, 1, 2);
    logger_timestamp_ = r.integer(QStringLiteral("logger/timestamp"), 1, 0, 5);
    logger_error_policy_ = r.integer(QStringLiteral("logger/error_policy"), 0, 0, 4);
    logger_file_exists_ = r.integer(QStringLiteral("logger/file_exists"), 2, 0, 3);
    logger_comment_ = r.text(QStringLiteral("logger/comment"), QString());
    logger_splitter_state_ = r.splitter_state(QStringLiteral("logger/splitter_state"));
    geometry_ = r.bytes(QStringLiteral("geometry"));

    // Per-channel entries: one that is not of its type is left out.
    const auto keep = [](auto& map, const QString& id, const auto& value) {
        if (value) {
            map.insert(id, *value);
        }
    };
    // No group is open at this point, so the keys come with their full path, which is what the
    // prefix tests below and the entry readers need.
    const QStringList keys = s.allKeys();
    for (const QString& key : keys) {
        // Only the prefix is cut off, so an id that contains a slash stays whole. Keys that match
        // no prefix, among them the single settings read above, pass through the chain untouched.
        if (key.startsWith(alias_prefix)) {
            keep(aliases_, key.mid(alias_prefix.size()), r.entry_text(key));
        } else if (key.startsWith(bigview_prefix)) {
            keep(bigview_checked_, key.mid(bigview_prefix.size()), r.entry_flag(key));
        } else if (key.startsWith(graph_prefix)) {
            keep(graph_checked_, key.mid(graph_prefix.size()), r.entry_flag(key));
        } else if (key.startsWith(calibration_prefix)) {
            keep(*apply_calibration_, key.mid(calibration_prefix.size()), r.entry_flag(key));
        } else if (key.startsWith(source_prefix)) {
            keep(source_checked_, key.mid(source_prefix.size()), r.entry_flag(key));
        } else if (key.startsWith(ostrel_prefix)) {
            keep(hidden_ostrels_, key.mid(ostrel_prefix.size()), r.entry_flag(key));
        } else if (key.startsWith(color_prefix)) {
            keep(graph_line_colors_, key.mid(color_prefix.size()), r.entry_color(key));
        } else if (key.startsWith(width_prefix)) {
            // The range also keeps out -1.0, which graph_line_width() returns for a channel
            // without an entry.
            keep(graph_line_widths_, key.mid(width_prefix.size()), r.entry_number(key, 0.5, 5.0));
        } else if (key.startsWith(style_prefix)) {
            // The bounds are Qt's own pen styles, 1 to 5. "No pen" (0) and the custom dash style
            // (6) lie outside and are refused.
            keep(graph_line_styles_, key.mid(style_prefix.size()),
                 r.entry_integer(key, static_cast<int>(Qt::SolidLine), static_cast<int>(Qt::DashDotDotLine)));
        }
    }
    // Has to follow the loop: the count of refused entries is complete only now.
    r.say_entries_refused();
}

// A level that is missing or not an object reads as an empty object, so the chain ends in -1 ms
// without a test at each step. Callers must take a negative interval as "the server named none";
// that is also the answer after a disconnect, which empties the configuration.
app_config::milliseconds app_config::server_client_polling_interval() const {
    const QJsonObject service = server_config_.value(QStringLiteral("service")).toObject();
    const QJsonObject usb = service.value(QStringLiteral("usb")).toObject();
    return milliseconds(usb.value(QStringLiteral("client_polling_interval")).toInt(-1));
}

// Change-detecting setters.

#define SORVIK_SET_CHANGED(member, key, signal_name)    \
    if (member == v) {                                  \
        return;                                         \
    }                                                   \
    member = v;                                         \
    emit has_changes(QStringLiteral(key), QVariant(v)); \
    emit signal_name(v);

// How the setters built on the macro work: an unchanged value returns before any signal, which
// also stops two widgets that echo each other's changes. Otherwise the member is assigned first,
// so a slot that calls the getter sees the new value, then has_changes carries the store key and
// the value, and the setting's own signal comes last. The macro expects the parameter to be named
// v, and the key must be the one load() reads.
void app_config::set_display_digits(int v) {
    SORVIK_SET_CHANGED(display_digits_, "data/display_digits", display_digits_changed)
}
void app_config::load_ref_slp(const QVariant& stored) {
    // The default is set and the old note cleared first, so each way out leaves a usable reference
    // and a note that belongs to this load.
    ref_slp_ = default_ref_slp_kpa;
    refused_stored_ref_slp_.clear();
    // An absent key arrives as an invalid QVariant: the default stands, with no warning and no
    // note.
    if (!stored.isValid()) return;
    bool ok = false;
    const double kpa = stored.toDouble(&ok);
    if (ok && ref_slp_in_range(kpa)) {
        ref_slp_ = kpa;
        return;
    }
    // Shown and used alike: the default, with the refused text kept for the Configuration tab.
    refused_stored_ref_slp_ = stored.toString();
    SORVIK_LOG_WARNING(
        "settings: 'data/ref_slp' holds '{}', which is not a reference pressure from {} to {} kPa: "
        "the default {} kPa is used",
        sorvik::common::string::clip(refused_stored_ref_slp_.toStdString()), min_ref_slp_kpa, max_ref_slp_kpa,
        default_ref_slp_kpa);
}

// The range is checked before anything is touched, so a refused call leaves the reference, and the
// note on a refused stored text, as they were.
void app_config::set_ref_slp(double v) {
    // Every reference that reaches the pollers and the store is one altitudes can be re-based to.
    if (!ref_slp_in_range(v)) {
        SORVIK_LOG_WARNING("settings: reference pressure {} kPa refused: outside {} to {} kPa", v, min_ref_slp_kpa,
                           max_ref_slp_kpa);
        return;
    }
    // Cleared before the comparison: when the default stands in for a refused text and the user
    // confirms that same default, the value does not change but the note must still go.
    refused_stored_ref_slp_.clear();
    if (same_double(ref_slp_, v)) {
        return;
    }
    ref_slp_ = v;
    emit has_changes(QStringLiteral("data/ref_slp"), QVariant(v));
    emit ref_slp_changed(v);
}
void app_config::set_show_cal_buttons(bool v) {
    SORVIK_SET_CHANGED(show_cal_buttons_, "ui/show_cal_buttons", show_cal_buttons_changed)
}
void app_config::set_dark_mode(bool v) { SORVIK_SET_CHANGED(dark_mode_, "ui/dark_mode", dark_mode_changed) }
void app_config::set_bigview_show_aliases(bool v) {
    SORVIK_SET_CHANGED(bigview_show_aliases_, "bigview/show_aliases", bigview_show_aliases_changed)
}
void app_config::set_bigview_show_units(bool v) {
    SORVIK_SET_CHANGED(bigview_show_units_, "bigview/show_units", bigview_show_units_changed)
}
// The unit setters take the text as it comes. The lists of units are applied only in load(), so
// callers must pass one of the listed spellings.
void app_config::set_temperature_unit(QString v) {
    SORVIK_SET_CHANGED(temperature_unit_, "units/temperature", temperature_unit_changed)
}
void app_config::set_pressure_unit(QString v) {
    SORVIK_SET_CHANGED(pressure_unit_, "units/pressure", pressure_unit_changed)
}
void app_config::set_frequency_unit(QString v) {
    SORVIK_SET_CHANGED(frequency_unit_, "units/frequency", frequency_unit_changed)
}
void app_config::set_voltage_unit(QString v) {
    SORVIK_SET_CHANGED(voltage_unit_, "units/voltage", voltage_unit_changed)
}
void app_config::set_current_unit(QString v) {
    SORVIK_SET_CHANGED(current_unit_, "units/current", current_unit_changed)
}
void app_config::set_power_unit(QString v) { SORVIK_SET_CHANGED(power_unit_, "units/power", power_unit_changed) }
void app_config::set_length_unit(QString v) { SORVIK_SET_CHANGED(length_unit_, "units/length", length_unit_changed) }
void app_config::set_concentration_unit(QString v) {
    SORVIK_SET_CHANGED(concentration_unit_, "units/concentration", concentration_unit_changed)
}
void app_config::set_thermocouple_color_system(int v) {
    SORVIK_SET_CHANGED(thermocouple_color_system_, "data/thermocouple_color_system", thermocouple_color_system_changed)
}

#undef SORVIK_SET_CHANGED

// Setters without change detection.

void app_config::set_source_ui_refresh_interval(milliseconds v) {
    // From here on the setters store and announce each call, even with an equal value, and do not
    // check the range; load() alone applies the limits. The interval goes out as an int because
    // read_integer() accepts whole numbers in that form.
    source_ui_refresh_interval_ = v;
    emit has_changes(QStringLiteral("sourceUiRefreshIntervalMs"), QVariant(static_cast<int>(v.count())));
    emit source_ui_refresh_interval_changed(v);
}
void app_config::set_graph_sample_interval(milliseconds v) {
    graph_sample_interval_ = v;
    emit has_changes(QStringLiteral("sampleIntervalMs"), QVariant(static_cast<int>(v.count())));
    emit graph_sample_interval_changed(v);
}
void app_config::set_live_window_secs(int v) {
    live_window_secs_ = v;
    emit has_changes(QStringLiteral("liveWindowSecs"), QVariant(v));
}
void app_config::set_graph_legend_visible(bool v) {
    graph_legend_visible_ = v;
    emit has_changes(QStringLiteral("graphLegendVisible"), QVariant(v));
}
void app_config::set_graph_title(const QString& v) {
    graph_title_ = v;
    emit has_changes(QStringLiteral("graphTitle"), QVariant(v));
}
void app_config::set_graph_x_axis_label(const QString& v) {
    graph_x_axis_label_ = v;
    emit has_changes(QStringLiteral("graphXAxisLabel"), QVariant(v));
}
void app_config::set_graph_y_axis_label(const QString& v) {
    graph_y_axis_label_ = v;
    emit has_changes(QStringLiteral("graphYAxisLabel"), QVariant(v));
}
void app_config::set_graph_legend_pos(const QPoint& v) {
    // Position and flag change together; load() and restore_defaults() keep the same pairing.
    graph_legend_pos_ = v;
    has_graph_legend_pos_ = true;
    emit has_changes(QStringLiteral("graphLegendPos"), QVariant(v));
}
void app_config::set_logger_path(const QString& v) {
    logger_path_ = v;
    emit has_changes(QStringLiteral("logger/path"), QVariant(v));
}
void app_config::set_logger_comment(const QString& v) {
    logger_comment_ = v;
    emit has_changes(QStringLiteral("logger/comment"), QVariant(v));
}
void app_config::set_logger_interval_s(double v) {
    logger_interval_s_ = v;
    emit has_changes(QStringLiteral("logger/interval_s"), QVariant(v));
}
void app_config::set_logger_separator(int v) {
    logger_separator_ = v;
    emit has_changes(QStringLiteral("logger/separator"), QVariant(v));
}
void app_config::set_logger_decimal_point(int v) {
    logger_decimal_point_ = v;
    emit has_changes(QStringLiteral("logger/decimal_point"), QVariant(v));
}
void app_config::set_logger_timestamp(int v) {
    logger_timestamp_ = v;
    emit has_changes(QStringLiteral("logger/timestamp"), QVariant(v));
}
void app_config::set_logger_error_policy(int v) {
    logger_error_policy_ = v;
    emit has_changes(QStringLiteral("logger/error_policy"), QVariant(v));
}
void app_config::set_logger_file_exists(int v) {
    logger_file_exists_ = v;
    emit has_changes(QStringLiteral("logger/file_exists"), QVariant(v));
}
void app_config::set_logger_splitter_state(const QByteArray& v) {
    // The variant keeps the type QByteArray, the type bytes() looks for when the state is read
    // back.
    logger_splitter_state_ = v;
    emit has_changes(QStringLiteral("logger/splitter_state"), QVariant(v));
}
void app_config::set_geometry(const QByteArray& v) {
    geometry_ = v;
    emit has_changes(QStringLiteral("geometry"), QVariant(v));
}

// Per-channel maps.

bool app_config::bigview_checked(const QString& id) const { return bigview_checked_.value(id, false); }
bool app_config::graph_checked(const QString& id) const { return graph_checked_.value(id, false); }
// The map is reached through a pointer and asked without a fallback, unlike the other flags: for a
// channel without an entry the answer is the map's own default.
bool app_config::apply_calibration(const QString& id) const { return apply_calibration_->value(id); }
bool app_config::source_checked(const QString& id) const { return source_checked_.value(id, false); }
bool app_config::ostrel_hidden(const QString& serial) const { return hidden_ostrels_.value(serial, false); }
// Something without a serial cannot have been hidden, so it counts as visible without a look at
// the map.
bool app_config::ostrel_visible(const QString& serial) const { return serial.isEmpty() || !ostrel_hidden(serial); }
// An invalid colour means that none was chosen; entry_color() never lets an invalid one into the
// map, so the two cannot be confused. Width and style use -1 in the same way, which lies outside
// the ranges load() accepts.
QColor app_config::graph_line_color(const QString& id) const { return graph_line_colors_.value(id, QColor()); }
double app_config::graph_line_width(const QString& id) const { return graph_line_widths_.value(id, -1.0); }
int app_config::graph_line_style(const QString& id) const { return graph_line_styles_.value(id, -1); }

void app_config::set_bigview_checked(const QString& id, bool v) {
    bigview_checked_.insert(id, v);
    emit has_changes(bigview_prefix + id, QVariant(v));
}
void app_config::set_graph_checked(const QString& id, bool v) {
    graph_checked_.insert(id, v);
    emit has_changes(graph_prefix + id, QVariant(v));
}
void app_config::set_graph_checked_default(const QString& id, bool v) {
    // contains() and not the value decides, so a channel the user switched off (stored false) is
    // not switched on again by a default. A default that does apply goes through the normal setter
    // and is announced like a choice.
    if (graph_checked_.contains(id)) {
        return;
    }
    set_graph_checked(id, v);
}
void app_config::set_apply_calibration(const QString& id, bool v) {
    // Read before the insert, and through the map's default when there is no entry. An explicit
    // flag equal to that default is therefore still announced for storing, while
    // apply_calibration_changed goes out only when the answer for the channel really differs.
    const bool before = apply_calibration_->value(id);
    apply_calibration_->insert(id, v);
    emit has_changes(calibration_prefix + id, QVariant(v));
    if (before != v) emit apply_calibration_changed(id, v);
}
void app_config::set_source_checked(const QString& id, bool v) {
    source_checked_.insert(id, v);
    emit has_changes(source_prefix + id, QVariant(v));
}
void app_config::set_ostrel_hidden(const QString& serial, bool hidden) {
    hidden_ostrels_.insert(serial, hidden);
    emit has_changes(ostrel_prefix + serial, QVariant(hidden));
    emit ostrel_hidden_changed(serial, hidden);
}
void app_config::set_graph_line_color(const QString& id, const QColor& v) {
    graph_line_colors_.insert(id, v);
    emit has_changes(color_prefix + id, QVariant(v));
}
void app_config::set_graph_line_width(const QString& id, double v) {
    graph_line_widths_.insert(id, v);
    emit has_changes(width_prefix + id, QVariant(v));
}
void app_config::set_graph_line_style(const QString& id, int v) {
    graph_line_styles_.insert(id, v);
    emit has_changes(style_prefix + id, QVariant(v));
}

// Aliases.

QString app_config::alias(const QString& id) const { return aliases_.value(id); }

void app_config::set_alias(const QString& id, const QString& alias) {
    const QString trimmed = alias.trimmed();
    // An id without an alias reads as empty text, so clearing an alias that does not exist ends
    // here without signals. Blanks at the ends do not count: "  Inlet " equals a stored "Inlet".
    if (trimmed == aliases_.value(id)) {
        return;
    }
    // Stays invalid when the alias is removed. Throughout this class an invalid value in
    // has_changes stands for "no entry any more", as distinct from an empty text.
    QVariant value;
    if (!trimmed.isEmpty()) {
        aliases_.insert(id, trimmed);
        value = QVariant(trimmed);
    } else {
        aliases_.remove(id);
    }
    emit has_changes(alias_prefix + id, value);
    emit alias_changed(id, trimmed);
}

QString app_config::default_label(const QString& id, const QString& description) {
    return id + QStringLiteral(" -- ") + description;
}

bool app_config::has_custom_alias(const QString& id, const QString& description) const {
    const auto it = aliases_.constFind(id);
    // An alias that merely repeats the default label, such as "T1 -- Inlet" for id "T1" and
    // description "Inlet", does not count as custom. The test for empty text is needed because
    // load() takes an empty stored alias into the map.
    return it != aliases_.constEnd() && !it->isEmpty() && *it != default_label(id, description);
}

QString app_config::padded_label(const QString& id, const QString& description, int width, const QString& separator) {
    // The last argument, false, means that an id longer than width is not cut: "T1" at width 4
    // with the separator "|" gives "T1  |Inlet", while "T10023" keeps all its characters and only
    // pushes the column out.
    return id.leftJustified(width, QLatin1Char(' '), false) + separator + description;
}

QString app_config::display_label(const QString& id, const QString& description, int width,
                                  const QString& separator) const {
    // A custom alias is shown bare: id, description, width and separator play no part in it.
    return has_custom_alias(id, description) ? alias(id) : padded_label(id, description, width, separator);
}

// Data source.

void app_config::on_server_connected(QJsonObject config, QJsonObject info, QJsonObject features) {
    // All three objects are stored before the first signal, so a slot on either signal already
    // finds the new server's data in the getters.
    server_config_ = config;
    server_info_ = info;
    server_features_ = features;
    // A missing level reads as an empty object and a missing or non-numeric pressure as 0.0, which
    // the test below takes as "not given"; the pressure known so far then stays.
    const double pa = config.value(QStringLiteral("service"))
                          .toObject()
                          .value(QStringLiteral("units"))
                          .toObject()
                          .value(QStringLiteral("default"))
                          .toObject()
                          .value(QStringLiteral("sea_level_pressure"))
                          .toDouble(0.0);
    if (pa > 0.0) {
        const double kpa = pa_to_kpa(pa);
        // The server speaks in Pa and the comparison is made in kPa: 100000 Pa becomes 100.0 and
        // is announced if 101.325 stood before. A reconnect with the same pressure stays quiet.
        if (!same_double(kpa, server_sea_level_pressure_)) {
            server_sea_level_pressure_ = kpa;
            emit server_sea_level_pressure_changed(kpa);
        }
    }
    // Sent at each connect, whether or not the pressure changed, and after it, so a listener that
    // reads both sees them agree.
    emit server_info_changed();
}

void app_config::on_server_disconnected() {
    // The objects are emptied before the signals, so slots see no remains of the lost server.
    server_config_ = QJsonObject();
    server_info_ = QJsonObject();
    server_features_ = QJsonObject();
    const double kpa = pa_to_kpa(default_slp_pa);
    if (!same_double(kpa, server_sea_level_pressure_)) {
        server_sea_level_pressure_ = kpa;
        emit server_sea_level_pressure_changed(kpa);
    }
    emit server_info_changed();
}

// Restore Defaults.

namespace {
// A template because the maps differ in their value types; it needs only keys() and clear(). The
// keys are copied first, so a slot that changes the map does not disturb the loop. During the
// signals the map still holds the old entries, and an entry a slot adds meanwhile is dropped with
// the rest. Only has_changes is sent; signals of a single setting are the caller's task.
template <typename Map>
void drop_all(app_config& self, Map& map, const QString& prefix) {
    const auto ids = map.keys();
    for (const QString& id : ids) {
        emit self.has_changes(prefix + id, QVariant());
    }
    map.clear();
}
}  // namespace

void app_config::restore_defaults() {
    // Works on a copy of the ids, since each set_alias() call removes its entry from the map.
    // Aliases go through their setter and not drop_all() because alias_changed must go out too.
    const QStringList alias_ids = aliases_.keys();
    for (const QString& id : alias_ids) {
        set_alias(id, QString());
    }
    drop_all(*this, bigview_checked_, bigview_prefix);
    drop_all(*this, graph_checked_, graph_prefix);
    // Channels shown uncalibrated until now are calibrated again: said once the flags are dropped.
    QStringList uncalibrated_ids;
    // Collected now because drop_all() empties the map, after which nothing tells which channels
    // had been switched off. Channels whose flag was on are left out: nothing changes for them.
    for (const QString& id : apply_calibration_->keys()) {
        if (!apply_calibration_->value(id)) uncalibrated_ids.append(id);
    }
    drop_all(*this, *apply_calibration_, calibration_prefix);
    // Follows the drop, so a slot that asks apply_calibration() gets the answer of a channel
    // without an entry and not the old flag.
    for (const QString& id : std::as_const(uncalibrated_ids)) emit apply_calibration_changed(id, true);
    drop_all(*this, source_checked_, source_prefix);
    drop_all(*this, hidden_ostrels_, ostrel_prefix);
    drop_all(*this, graph_line_colors_, color_prefix);
    drop_all(*this, graph_line_widths_, width_prefix);
    drop_all(*this, graph_line_styles_, style_prefix);

    // A fresh object on which load() was never called supplies the defaults, so they need not be
    // repeated here. A new setting needs its line below as well, or Restore Defaults passes it by.
    const app_config d;
    set_display_digits(d.display_digits());
    set_ref_slp(d.ref_slp());
    set_show_cal_buttons(d.show_cal_buttons());
    // Not taken from d: the default for dark mode is the platform's, as in load(), and a new
    // object has not asked for it.
    set_dark_mode(platform_dark());
    set_bigview_show_aliases(d.bigview_show_aliases());
    set_bigview_show_units(d.bigview_show_units());
    set_temperature_unit(d.temperature_unit());
    set_pressure_unit(d.pressure_unit());
    set_frequency_unit(d.frequency_unit());
    set_voltage_unit(d.voltage_unit());
    set_current_unit(d.current_unit());
    set_power_unit(d.power_unit());
    set_length_unit(d.length_unit());
    set_concentration_unit(d.concentration_unit());
    set_thermocouple_color_system(d.thermocouple_color_system());
    set_source_ui_refresh_interval(d.source_ui_refresh_interval());
    set_graph_sample_interval(d.graph_sample_interval());
    set_live_window_secs(d.live_window_secs());

    // Done by hand, as set_graph_legend_pos() would mark the legend as placed. The invalid value
    // announces that no position is stored, so the next load() finds none.
    has_graph_legend_pos_ = false;
    graph_legend_pos_ = QPoint(0, 0);
    emit has_changes(QStringLiteral("graphLegendPos"), QVariant());

    set_graph_legend_visible(d.graph_legend_visible());
    set_graph_title(d.graph_title());
    set_graph_x_axis_label(d.graph_x_axis_label());
    set_graph_y_axis_label(d.graph_y_axis_label());
    set_logger_path(d.logger_path());
    set_logger_interval_s(d.logger_interval_s());
    set_logger_separator(d.logger_separator());
    set_logger_decimal_point(d.logger_decimal_point());
    set_logger_timestamp(d.logger_timestamp());
    set_logger_error_policy(d.logger_error_policy());
    set_logger_file_exists(d.logger_file_exists());
    set_logger_comment(d.logger_comment());
    set_logger_splitter_state(QByteArray(""));
    set_geometry(QByteArray(""));
    // Comes last, when all settings hold their defaults, so a listener that rereads everything on
    // this signal does not catch a half-reset state.
    emit config_reset();
}

}  // namespace sorvik::view::core
