// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/fs.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>

#include "sorvik/view/core/settings_store_check.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QVariant>

namespace sorvik::view::core::settings_store {

namespace {

std::string log_text(const QString& text) { return sorvik::common::string::clip(text.toStdString()); }

// The store is a text file of Qt's own format, which a cut can leave half written.
bool store_is_file(QSettings::Format format) {
#if defined(Q_OS_WIN) || defined(Q_OS_DARWIN)
    return format == QSettings::IniFormat;
#else
    return format == QSettings::NativeFormat || format == QSettings::IniFormat;
#endif
}

// The private store of this run, and the folder the store had before it.
struct private_state {
    std::unique_ptr<QTemporaryDir> folder;
    QString own_base;
};

private_state& private_store() {
    static private_state state;
    return state;
}

// The folder Qt keeps the user's settings files in, the organisation's folder
// and the application's file below it.
QString store_file_in(const QString& base) {
    const QString organisation = QCoreApplication::organizationName();
    const QString name = QCoreApplication::applicationName() + QStringLiteral(".conf");
    return organisation.isEmpty() ? base + QLatin1Char('/') + name
                                  : base + QLatin1Char('/') + organisation + QLatin1Char('/') + name;
}

QString base_of(const QString& file) {
    const QString folder = QFileInfo(file).absolutePath();
    return QCoreApplication::organizationName().isEmpty() ? folder : QFileInfo(folder).absolutePath();
}

// This run reads and writes a store of its own from now on, holding contents.
void move_to_private_store(const QString& own_file, const QByteArray& contents) {
    private_state& state = private_store();
    if (!state.folder) {
        state.own_base = base_of(own_file);
    }
    state.folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/sorvik-view-settings-XXXXXX"));
    const QString file = store_file_in(state.folder->path());
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        out.write(contents);
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, state.folder->path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, state.folder->path());
}

// Why the path cannot be read whole; empty when bytes hold all of it. Only a
// regular file is opened: a pipe in its place would hold the start until a
// writer came.
QString read_whole(const QString& file, QByteArray& bytes) {
    int error = 0;
    const int fd = sorvik::common::fs::open_regular_file(std::filesystem::path(file.toStdString()), error);
    if (fd < 0) {
        return QString::fromStdString(sorvik::common::fs::open_failure_reason(error));
    }
    QFile in;
    if (!in.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        return in.errorString();
    }
    const qint64 size = in.size();
    bytes = in.readAll();
    if (in.error() != QFileDevice::NoError) {
        return in.errorString();
    }
    if (bytes.size() < size) {
        return QStringLiteral("only %1 of its %2 bytes could be read").arg(bytes.size()).arg(size);
    }
    return {};
}

// The settings an INI text holds, key by key, as Qt reads it.
struct parsed {
    QStringList keys;
    QHash<QString, QVariant> values;
    QStringList groups;
};

parsed parse_ini(const QByteArray& text) {
    parsed out;
    QTemporaryDir folder;
    const QString file = folder.path() + QStringLiteral("/settings.conf");
    QFile f(file);
    if (!folder.isValid() || !f.open(QIODevice::WriteOnly)) {
        return out;
    }
    f.write(text);
    f.close();
    const QSettings s(file, QSettings::IniFormat);
    out.keys = s.allKeys();
    for (const QString& key : out.keys) {
        out.values.insert(key, s.value(key));
    }
    out.groups = s.childGroups();
    if (!s.childKeys().isEmpty()) {
        out.groups.prepend(QStringLiteral("General"));
    }
    return out;
}

// A file that ends inside a line: that line is taken off (the file as it was is
// kept beside it), or, where the folder takes no writes, this run works on a
// private copy without it.
void mend_cut_file(start_report& report, const QByteArray& bytes) {
    const qsizetype end_of_whole = bytes.lastIndexOf('\n') + 1;
    const QByteArray whole = bytes.left(end_of_whole);
    report.cut = true;
    report.cut_line = QString::fromUtf8(bytes.mid(end_of_whole).left(200));
    const parsed all = parse_ini(bytes);
    const parsed kept = parse_ini(whole);
    for (const QString& key : all.keys) {
        if (!kept.values.contains(key) || kept.values.value(key) != all.values.value(key)) {
            report.cut_keys << key;
        }
    }
    report.kept_settings = static_cast<int>(kept.keys.size());
    report.kept_groups = kept.groups;
    report.unwritable = why_unwritable(report.file);
    const std::filesystem::path file(report.file.toStdString());
    std::filesystem::path backup = sorvik::common::fs::write_target(file);
    backup += ".bak";
    if (report.unwritable.isEmpty() && sorvik::common::fs::write_file(backup, bytes.toStdString(), false, true) &&
        sorvik::common::fs::write_file(file, whole.toStdString(), false, true)) {
        report.backup = QString::fromStdString(backup.string());
    } else {
        if (report.unwritable.isEmpty()) {
            report.unwritable = QStringLiteral("the mended file could not be written");
        }
        move_to_private_store(report.file, whole);
        report.private_store = true;
    }
    SORVIK_LOG_WARNING(
        "settings: {} ends inside a line, so it was cut short: its last line '{}' ({}) is not used, the {} "
        "settings before it are; {}",
        log_text(report.file), log_text(report.cut_line),
        report.cut_keys.isEmpty() ? std::string("no whole setting")
                                  : log_text(report.cut_keys.join(QStringLiteral(", "))),
        report.kept_settings,
        report.backup.isEmpty()
            ? std::string("the file is left as it is, and this run works on a copy without that line")
            : "the file as it was is kept as " + log_text(report.backup));
}

}  // namespace

QString folder_of(const QString& file) { return QDir::toNativeSeparators(QFileInfo(file).absolutePath()); }

start_report check_at_start() {
    start_report report;
    // The file is looked at before any QSettings opens it (a pipe in its place
    // would hold the start): its folder is learnt from a store of another name.
    const QSettings probe(QSettings::defaultFormat(), QSettings::UserScope, QCoreApplication::organizationName(),
                          QStringLiteral("sorvik-view-settings-probe-%1").arg(QCoreApplication::applicationPid()));
    if (!store_is_file(probe.format())) {
        return report;
    }
    const QFileInfo probe_file(probe.fileName());
    report.file = probe_file.absolutePath() + QLatin1Char('/') + QCoreApplication::applicationName() +
                  QLatin1Char('.') + probe_file.suffix();
    const QFileInfo info(report.file);
    if (!info.exists() && !info.isSymLink()) {
        report.unwritable = why_unwritable(report.file);
    } else {
        QByteArray bytes;
        report.unreadable = read_whole(report.file, bytes);
        if (!report.unreadable.isEmpty()) {
            move_to_private_store(report.file, QByteArray());
            report.private_store = true;
            SORVIK_LOG_WARNING(
                "settings: {} cannot be read whole ({}): it is left as it is, this run starts from the default "
                "settings, and its changes are lost at quit",
                log_text(report.file), log_text(report.unreadable));
            return report;
        }
        if (!bytes.isEmpty() && !bytes.endsWith('\n') && !bytes.endsWith('\r')) {
            mend_cut_file(report, bytes);
        } else {
            report.unwritable = why_unwritable(report.file);
        }
    }
    if (!report.unwritable.isEmpty()) {
        SORVIK_LOG_WARNING("settings: changes cannot be saved to {} ({}): they are lost at quit",
                           log_text(folder_of(report.file)), log_text(report.unwritable));
    }
    return report;
}

QString why_unwritable(const QString& file) {
    const QFileInfo info(file);
    if (info.exists()) {
        if (!info.isFile()) {
            return QStringLiteral("%1 is not a regular file").arg(QDir::toNativeSeparators(file));
        }
        // Opened to write, not emptied: nothing of it changes.
        QFile existing(file);
        if (!existing.open(QIODevice::ReadWrite)) {
            return existing.errorString();
        }
    }
    // The store is written to a new file beside it, which then takes its place:
    // its folder (or the nearest one there is, when it is still to be made)
    // must take a new file.
    QString folder = QFileInfo(info.exists() ? info.canonicalFilePath() : info.absoluteFilePath()).absolutePath();
    while (!QFileInfo::exists(folder) && !QDir(folder).isRoot()) {
        folder = QFileInfo(folder).absolutePath();
    }
    if (!QFileInfo(folder).isDir()) {
        return QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(folder));
    }
    QTemporaryFile probe(folder + QStringLiteral("/.sorvik-settings-XXXXXX"));
    if (!probe.open()) {
        return probe.errorString();
    }
    return {};
}

std::optional<QString> check_written(const QSettings& store) {
    // A format error is of the file as it was read; the write went through.
    if (store.status() != QSettings::AccessError) {
        return std::nullopt;
    }
    const QString why = store_is_file(store.format()) ? why_unwritable(store.fileName()) : QString();
    return why.isEmpty() ? QStringLiteral("the settings store did not take the write") : why;
}

void end_private_store() {
    private_state& state = private_store();
    if (!state.folder) {
        return;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, state.own_base);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, state.own_base);
    state.folder.reset();
}

}  // namespace sorvik::view::core::settings_store
