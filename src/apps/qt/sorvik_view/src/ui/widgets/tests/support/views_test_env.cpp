/*
 * Prepares the process in which the widget tests run. The order inside app() matters: folders and
 * environment variables are set first, because Qt reads them when the application is built or a
 * path is looked up. Tests call app() before they use widgets or fonts; load_embedded_fonts does
 * not do so itself.
 */
#include "views_test_env.hpp"

#include <cstdlib>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFontDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

namespace sorvik::view::test {

namespace {

// Created on first use and shared by temp_home and app, so both name the same folder;
// QTemporaryDir removes it when the static is destroyed.
QTemporaryDir& home_dir() {
    static QTemporaryDir dir;
    return dir;
}

}  // namespace

QString temp_home() {
    return home_dir().path();
}

QApplication& app() {
    // Never destroyed: tearing Qt down in static destructors crashes at exit.
    static QApplication* instance = [] {
        const QByteArray home = home_dir().path().toUtf8();
        QDir(home_dir().path()).mkpath(QStringLiteral("config"));
        QDir(home_dir().path()).mkpath(QStringLiteral("data"));
        const QByteArray config = (home_dir().path() + QStringLiteral("/config")).toUtf8();
        const QByteArray data = (home_dir().path() + QStringLiteral("/data")).toUtf8();
        ::setenv("HOME", home.constData(), 1);
        ::setenv("XDG_CONFIG_HOME", config.constData(), 1);
        ::setenv("XDG_DATA_HOME", data.constData(), 1);
        ::setenv("APPDATA", data.constData(), 1);
        ::setenv("PROGRAMDATA", data.constData(), 1);
        // A platform chosen by the caller stays; otherwise offscreen lets the tests run without a
        // display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QStandardPaths::setTestModeEnabled(true);
        // QApplication keeps references to argc and argv for its whole life, so they must outlive
        // this lambda.
        static int argc = 1;
        static char name[] = "sorvik-view-test";
        static char* argv[] = {name, nullptr};
        QCoreApplication::setOrganizationName(QStringLiteral("SorvikTest"));
        QCoreApplication::setApplicationName(QStringLiteral("sorvik-view-test"));
        return new QApplication(argc, argv);
    }();
    return *instance;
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

bool wait_until(const std::function<bool()>& done, int bound_ms) {
    QDeadlineTimer deadline(bound_ms);
    while (!done()) {
        // Asks once more, since the condition may have come true between the loop's test and the
        // expiry.
        if (deadline.hasExpired()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending; the short sleep keeps the wait
        // from spinning.
        QThread::msleep(1);
    }
    return true;
}

}  // namespace sorvik::view::test
