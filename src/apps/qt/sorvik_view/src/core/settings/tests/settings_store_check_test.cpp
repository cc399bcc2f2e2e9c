// The look at the settings file before anything reads it: a file cut inside a
// line never hands its cut value to the program, one that cannot be read whole
// is left as it is, and a folder that takes no writes is named.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include "sorvik/view/core/settings_store_check.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/settings_writer.hpp"
#include "view_test_env.hpp"

namespace {

namespace store = sorvik::view::core::settings_store;
using sorvik::view::core::app_config;
using sorvik::view::test::clear_settings;

QByteArray read_all(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_all(const QString& file, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class settings_store_check_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        clear_settings();
        file = QSettings().fileName();
        QFile::remove(file + QStringLiteral(".bak"));
    }
    void TearDown() override {
        store::end_private_store();
        QFile::remove(file + QStringLiteral(".bak"));
        // A folder or a pipe a test put in the file's place.
        QDir(file).removeRecursively();
        QFile::remove(file);
        clear_settings();
    }

    QString file;
};

const QByteArray whole_part =
    "[General]\nliveWindowSecs=120\n\n[data]\ndisplay_digits=4\n\n[logger]\ncomment=bench run\n";

// However the last line is cut, its value is never read: the file loses that
// line (the file as it was is kept beside it), the settings before it are used.
TEST_F(settings_store_check_test, a_file_cut_inside_a_line_never_hands_on_its_cut_value) {
    struct cut_case {
        const char* name;
        const char* cut_line;
        QStringList cut_keys;
    };
    const cut_case cases[] = {
        {"inside a value", "path=/tmp/t", {"logger/path"}},
        {"inside a quoted value", "path=\"/tmp/a b", {"logger/path"}},
        {"inside a key", "pa", {}},
        {"inside a group's name", "[mathChan", {}},
        {"a value of a new group", "[units]\ntemperature=fahr", {"units/temperature"}},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        store::end_private_store();
        QByteArray bytes = whole_part + c.cut_line;
        const QByteArray whole = bytes.left(bytes.lastIndexOf('\n') + 1);
        write_all(file, bytes);
        sorvik::test_support::log_capture log;
        const store::start_report report = store::check_at_start();
        EXPECT_TRUE(report.cut);
        EXPECT_EQ(report.file, file);
        EXPECT_EQ(report.cut_keys, c.cut_keys);
        EXPECT_EQ(report.cut_line, QString::fromUtf8(bytes.mid(whole.size())));
        EXPECT_EQ(report.kept_settings, 3);
        EXPECT_EQ(report.kept_groups, (QStringList{"General", "data", "logger"}));
        EXPECT_FALSE(report.private_store);
        EXPECT_TRUE(report.unwritable.isEmpty()) << report.unwritable.toStdString();
        EXPECT_EQ(read_all(file), whole) << "the cut line is taken off";
        EXPECT_EQ(report.backup, file + QStringLiteral(".bak"));
        EXPECT_EQ(read_all(report.backup), bytes) << "the file as it was is kept";
        EXPECT_TRUE(log.contains("ends inside a line")) << log.dump();

        app_config config;
        config.load();
        EXPECT_TRUE(config.logger_path().isEmpty()) << config.logger_path().toStdString();
        EXPECT_EQ(config.temperature_unit(), QStringLiteral("celsius"));
        EXPECT_EQ(config.display_digits(), 4);
        EXPECT_EQ(config.logger_comment(), QStringLiteral("bench run"));
        EXPECT_EQ(config.live_window_secs(), 120);
    }
}

// A file that ends with its line end, or is empty, or is not there, is whole:
// nothing of it changes and nothing is said.
TEST_F(settings_store_check_test, a_whole_file_is_left_as_it_is) {
    for (const QByteArray& bytes : {whole_part, QByteArray(), whole_part + "[logger]\r\npath=/tmp/x.csv\r\n"}) {
        write_all(file, bytes);
        sorvik::test_support::log_capture log;
        const store::start_report report = store::check_at_start();
        EXPECT_FALSE(report.any()) << bytes.toStdString();
        EXPECT_EQ(read_all(file), bytes);
        EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".bak")));
        EXPECT_FALSE(log.contains("settings:")) << log.dump();
    }
    QFile::remove(file);
    EXPECT_FALSE(store::check_at_start().any());
    EXPECT_FALSE(QFileInfo::exists(file)) << "the look makes no file";
}

// A folder or a pipe where the file should be: never opened (a pipe would hold
// the start), left as it is, and this run reads and writes a private store.
TEST_F(settings_store_check_test, a_file_that_cannot_be_read_is_left_alone_and_the_run_starts_from_the_defaults) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "a pipe" : "a folder");
        store::end_private_store();
        QDir(file).removeRecursively();
        QFile::remove(file);
        QDir().mkpath(QFileInfo(file).absolutePath());
        if (pipe) {
            ASSERT_EQ(::mkfifo(file.toLocal8Bit().constData(), 0600), 0);
        } else {
            ASSERT_TRUE(QDir().mkpath(file));
        }
        sorvik::test_support::log_capture log;
        const store::start_report report = store::check_at_start();
        EXPECT_EQ(report.unreadable, QStringLiteral("not a regular file"));
        EXPECT_TRUE(report.private_store);
        EXPECT_TRUE(log.contains("cannot be read whole")) << log.dump();
        // Every reader and writer of this run works on the private store.
        EXPECT_NE(QSettings().fileName(), file);
        {
            QSettings s;
            s.setValue(QStringLiteral("data/display_digits"), 5);
            s.sync();
            EXPECT_EQ(s.status(), QSettings::NoError);
        }
        app_config config;
        config.load();
        EXPECT_EQ(config.display_digits(), 5);
        const QFileInfo left(file);
        EXPECT_EQ(left.isDir(), !pipe);
        EXPECT_EQ(left.isFile(), false);
        // Given back (and the pipe gone, which a store would wait on), the
        // store is the file in its own folder again.
        store::end_private_store();
        QDir(file).removeRecursively();
        QFile::remove(file);
        EXPECT_EQ(QSettings().fileName(), file);
    }
}

// A folder that takes no file: said at start, before any change is lost. The
// store's folder lies below a file here, which no one can write into.
TEST_F(settings_store_check_test, a_folder_that_takes_no_writes_is_named_at_start) {
    const QString own_base = QFileInfo(QFileInfo(file).absolutePath()).absolutePath();
    const QString blocker = own_base + QStringLiteral("/blocked");
    QDir(blocker).removeRecursively();
    write_all(blocker, "not a folder");
    const auto cleanup = qScopeGuard([&] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own_base);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, own_base);
        QFile::remove(blocker);
    });
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, blocker);
    sorvik::test_support::log_capture log;
    const store::start_report report = store::check_at_start();
    EXPECT_TRUE(report.file.startsWith(blocker + QLatin1Char('/'))) << report.file.toStdString();
    EXPECT_FALSE(report.unwritable.isEmpty());
    EXPECT_FALSE(report.private_store) << "what is there is read, and nothing can be";
    EXPECT_TRUE(report.any());
    EXPECT_TRUE(log.contains("changes cannot be saved to")) << log.dump();
    EXPECT_FALSE(QFileInfo(blocker).isDir());

    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own_base);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, own_base);
    EXPECT_TRUE(store::why_unwritable(file).isEmpty());
    // Nothing of the look changes the file it looks at.
    write_all(file, whole_part);
    EXPECT_TRUE(store::why_unwritable(file).isEmpty());
    EXPECT_EQ(read_all(file), whole_part);
    EXPECT_EQ(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// A folder on a file system mounted read-only, from the start and made so while
// the program runs: what root cannot write either. The test runs itself again
// inside a user and mount namespace of its own, where it mounts a small file
// system for the store and switches it between read-only and writable.
TEST_F(settings_store_check_test, a_read_only_folder_from_the_start_and_made_so_while_running) {
    const char* folder_variable = std::getenv("SORVIK_SETTINGS_MOUNT");
    if (folder_variable == nullptr) {
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "no user and mount namespaces here";
        }
        QTemporaryDir mount_point;
        ASSERT_TRUE(mount_point.isValid());
        QProcess child;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SORVIK_SETTINGS_MOUNT"), mount_point.path());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        child.start(
            QStringLiteral("unshare"),
            {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" || exit 9; exec \"$2\" "
                            "--gtest_filter=\"$3\""),
             QStringLiteral("sh"), mount_point.path(), QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget(),
             QString::fromUtf8(info->test_suite_name()) + "." + info->name()});
        ASSERT_TRUE(child.waitForFinished(sorvik::view::test::scaled_ms(120000)));
        const QString output = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
        return;
    }
    const QString mounted = QString::fromLocal8Bit(folder_variable);
    const auto remount = [&](const char* mode) {
        const QByteArray command = QByteArray("mount -o remount,") + mode + " \"" + mounted.toLocal8Bit() + "\"";
        ASSERT_EQ(std::system(command.constData()), 0) << command.toStdString();
    };
    const QString own_base = QFileInfo(QFileInfo(file).absolutePath()).absolutePath();
    const auto restore = qScopeGuard([&] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, own_base);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, own_base);
    });
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mounted);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, mounted);
    const QString here = QSettings().fileName();
    ASSERT_TRUE(here.startsWith(mounted)) << here.toStdString();

    // From the start, with a file cut inside a line: its cut value is never
    // read, the file is left as it is, and the run works on a private store.
    write_all(here, whole_part + "path=/tmp/t");
    remount("ro");
    {
        const store::start_report report = store::check_at_start();
        EXPECT_TRUE(report.cut);
        EXPECT_TRUE(report.private_store);
        EXPECT_EQ(report.unwritable, QStringLiteral("Read-only file system"));
        EXPECT_TRUE(report.backup.isEmpty());
        app_config config;
        config.load();
        EXPECT_TRUE(config.logger_path().isEmpty()) << config.logger_path().toStdString();
        EXPECT_EQ(config.display_digits(), 4);
        EXPECT_EQ(read_all(here), whole_part + "path=/tmp/t");
        store::end_private_store();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, mounted);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, mounted);
    }
    // A whole file in a read-only folder: named at start.
    remount("rw");
    write_all(here, whole_part);
    remount("ro");
    EXPECT_EQ(store::check_at_start().unwritable, QStringLiteral("Read-only file system"));

    // Made read-only while the program runs: the writer says so, then writes
    // what waited once the folder takes it again.
    remount("rw");
    sorvik::view::core::settings_writer w;
    QSignalSpy unwritable(&w, &sorvik::view::core::settings_writer::store_unwritable);
    QSignalSpy again(&w, &sorvik::view::core::settings_writer::store_written_again);
    w.start();
    w.on_setting_changed(QStringLiteral("a"), 1);
    w.flush();
    EXPECT_TRUE(read_all(here).contains("a=1"));
    remount("ro");
    w.on_setting_changed(QStringLiteral("b"), 2);
    w.flush();
    ASSERT_EQ(unwritable.size(), 1);
    EXPECT_EQ(unwritable.at(0).at(1).toString(), QStringLiteral("Read-only file system"));
    EXPECT_FALSE(read_all(here).contains("b=2"));
    remount("rw");
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return again.size() == 1; }));
    EXPECT_TRUE(read_all(here).contains("b=2"));
    w.stop();
}

}  // namespace
