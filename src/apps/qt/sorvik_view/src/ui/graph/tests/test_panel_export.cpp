#include "graph_panel_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "sorvik/common/file_lock.hpp"

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

// The save dialog as a user fills it: a name typed with the PNG filter
// chosen. A name without an extension gets the filter's; one with its own
// keeps it.
TEST_F(graph_panel_test, png_export_writes_a_png_through_the_seam) {
    show_channel();
    QTemporaryDir dir;
    struct row {
        const char* typed;
        const char* written;
    };
    const std::vector<row> rows = {
        {"graph1", "graph1.png"},
        {"graph2.png", "graph2.png"},
        {"graph3.PNG", "graph3.PNG"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.typed);
        ui::graph_panel::dialogs d;
        QString filter;
        d.run_save_dialog = [&](QFileDialog& dialog) {
            filter = dialog.selectedNameFilter();
            dialog.selectFile(dir.filePath(QString::fromLatin1(r.typed)));
            static_cast<QDialog&>(dialog).accept();  // Save, as the button does
            return dialog.result();
        };
        panel->set_dialogs(d);
        panel->on_save_png_clicked();
        EXPECT_EQ(filter, QStringLiteral("PNG Images (*.png)"));
        const QString path = dir.filePath(QString::fromLatin1(r.written));
        ASSERT_TRUE(wait_until([&] { return QFile::exists(path) && QImage(path, "PNG").width() > 0; }));
        EXPECT_EQ(QImage(path, "PNG").width(), panel->plot_widget()->grab().width());
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), static_cast<qsizetype>(rows.size()));

    // A cancelled dialog starts nothing.
    ui::graph_panel::dialogs d;
    d.run_save_dialog = [](QFileDialog&) { return static_cast<int>(QDialog::Rejected); };
    panel->set_dialogs(d);
    panel->on_save_png_clicked();
    EXPECT_FALSE(panel->export_status_label()->isVisible());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), static_cast<qsizetype>(rows.size()));
}

// A save that fails says why, in the system's words, and the next save that
// succeeds takes the message away.
TEST_F(graph_panel_test, failed_export_gives_the_reason_until_a_save_succeeds) {
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/not-a-folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Each reason is what the system says when the file is opened for writing there.
    struct row {
        const char* name;
        QString path;
    };
    const std::vector<row> rows = {
        {"missing folder", dir.path() + QStringLiteral("/missing/folder/plot.png")},
        {"a file where a folder should be", blocker.fileName() + QStringLiteral("/plot.png")},
        {"a folder where the file should be", dir.path()},
    };
    QLabel* label = panel->export_status_label();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile probe(r.path);
        ASSERT_FALSE(probe.open(QIODevice::WriteOnly));
        const QString expected = probe.errorString();
        auto future = panel->export_png(r.path);
        future.waitForFinished();
        EXPECT_FALSE(future.result());
        const QString prefix = QStringLiteral("Could not save the graph to %1: ").arg(QDir::toNativeSeparators(r.path));
        ASSERT_TRUE(wait_until([&] { return label->isVisible() && label->text().startsWith(prefix); }))
            << label->text().toStdString();
        const QString reason = label->text().mid(prefix.size());
        EXPECT_FALSE(reason.trimmed().isEmpty());
        EXPECT_NE(reason, QStringLiteral("Unknown error"));
        EXPECT_EQ(reason, expected);
    }
    // Saved: the message goes.
    const QString good = dir.path() + QStringLiteral("/plot.png");
    auto future = panel->export_png(good);
    future.waitForFinished();
    EXPECT_TRUE(future.result());
    ASSERT_TRUE(wait_until([&] { return !label->isVisible(); }));
    EXPECT_TRUE(label->text().isEmpty());
    EXPECT_GT(QImage(good, "PNG").width(), 0);
}

// The message takes the theme's error colour of the palette in use, again
// when the palette changes.
TEST_F(graph_panel_test, export_message_follows_the_theme) {
    QTemporaryDir dir;
    auto future = panel->export_png(dir.path() + QStringLiteral("/missing/plot.png"));
    future.waitForFinished();
    QLabel* label = panel->export_status_label();
    ASSERT_TRUE(wait_until([&] { return label->isVisible(); }));
    const QPalette light = panel->palette();
    for (const bool dark : {true, false}) {
        QPalette p = light;
        if (dark) {
            p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
            p.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        }
        panel->setPalette(p);
        const QColor wanted = theme.error_text(panel->palette());
        EXPECT_TRUE(label->styleSheet().contains(wanted.name())) << dark << " " << label->styleSheet().toStdString();
    }
}

// A file that another open file holds locked (a running log, chosen by
// mistake) is not written over: the save says who writes it, and the file
// keeps every byte.
TEST_F(graph_panel_test, export_leaves_a_file_another_run_writes_as_it_is) {
    show_channel();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("running.csv"));
    const QByteArray lines("2026-12-25T10:00:00,21.5\r\n2026-12-25T10:00:01,21.6\r\n");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(lines), lines.size());
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sorvik::common::file_lock::holder by;
    int error = 0;
    ASSERT_EQ(sorvik::common::file_lock::try_lock(fd, by, error), sorvik::common::file_lock::outcome::taken);

    auto future = panel->export_png(path);
    future.waitForFinished();
    EXPECT_FALSE(future.result());
    QLabel* label = panel->export_status_label();
    ASSERT_TRUE(wait_until([&] { return label->isVisible(); }));
    EXPECT_TRUE(label->text().contains(QStringLiteral("is writing that file: it is left as it is")))
        << label->text().toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), lines);
    ::close(fd);

    // Once the lock is gone the same path takes the picture.
    future = panel->export_png(path);
    future.waitForFinished();
    EXPECT_TRUE(future.result());
    EXPECT_GT(QImage(path, "PNG").width(), 0);
}
