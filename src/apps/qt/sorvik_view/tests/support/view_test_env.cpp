/*
 * Gives the widget tests one shared QApplication whose home, settings and data folders lie in a
 * temporary folder, so that a run neither reads nor changes the user's own files. app() does the
 * redirection and must be the first call, since the settings and font helpers rely on the names
 * and the application it sets up. The waiting helpers run the event loop by hand, with time limits
 * stretched by a common scale.
 */
#include "view_test_env.hpp"

#include <sorvik/test_support/time_scale.hpp>

#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFontDatabase>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace sorvik::view::test {

namespace {

// Made at the first call and removed with its contents when the process ends. The X's become
// random characters, so parallel test runs do not share a folder.
QTemporaryDir& home_dir() {
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/sorvik-view-test-XXXXXX"));
    return dir;
}

// Makes the sub-folder and points the variable at it.
QString redirect(const char* variable, const QString& name) {
    const QString path = home_dir().path() + QLatin1Char('/') + name;
    QDir().mkpath(path);
    ::setenv(variable, path.toUtf8().constData(), 1);
    return path;
}

}  // namespace

QString temp_home() { return home_dir().path(); }

// Linux keeps one folder per thread there. On a system without /proc the list is empty and the
// result is 0.
int process_threads() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

QApplication& app() {
    // Runs once. The environment is set before the QApplication is built, because the platform
    // plugin is chosen in its constructor. argc and argv are static since QApplication keeps
    // references to them, and the instance is never deleted.
    static QApplication* instance = [] {
        redirect("HOME", QStringLiteral("home"));
        const QString config = redirect("XDG_CONFIG_HOME", QStringLiteral("config"));
        redirect("XDG_DATA_HOME", QStringLiteral("data"));
        redirect("XDG_CACHE_HOME", QStringLiteral("cache"));
        redirect("APPDATA", QStringLiteral("appdata"));
        redirect("PROGRAMDATA", QStringLiteral("programdata"));
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("SorvikTest"));
        QCoreApplication::setApplicationName(QStringLiteral("sorvik-view-test"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config);
        static int argc = 1;
        static char name[] = "sorvik-view-test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Acts on the organization and application names set in app(), so that must have run before.
void clear_settings() {
    QSettings s;
    s.clear();
    s.sync();
}

bool load_embedded_fonts() {
    static const bool loaded = [] {
        QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) QFontDatabase::addApplicationFont(it.next());
        return QFontDatabase::families().contains(QStringLiteral("Overpass Mono"));
    }();
    return loaded;
}

int scaled_ms(int bound_ms) { return sorvik::test_support::scaled_ms(bound_ms); }

bool wait_until(const std::function<bool()>& done, int bound_ms) {
    QDeadlineTimer deadline(scaled_ms(bound_ms));
    while (!done()) {
        // Asks once more, as the condition may have come true during the last round.
        if (deadline.hasExpired()) return done();
        // Returns early when no events are left; the short sleep after it keeps the loop from
        // using a whole core.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace sorvik::view::test
