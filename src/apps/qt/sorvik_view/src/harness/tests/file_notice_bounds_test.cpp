// What the "Settings and files" box says of texts and lists another copy of
// the program or a hand edit put in a file: each text it quotes is cut, and a
// list of any length is said by its first few entries and a count.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/harness.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QSettings>
#include <QTcpServer>
#include <QWidget>
#include <gtest/gtest.h>

#include "view_test_env.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/file_notice.hpp"
#include "sorvik/view/file_notice_box.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"

namespace {

using sorvik::view::file_notice;
using kind = sorvik::view::core::math_row_elsewhere::kind;

// A loaded record for direct mode without discovery or simulated devices.
sorvik::view::config direct_config() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    sorvik::view::config c;
    c.connection_port = server.serverPort();
    c.probe_timeout = std::chrono::milliseconds(2000);
    c.vareknet_enable_udp_scan = false;
    c.skip();
    return c;
}

QStringList paragraphs(const file_notice& notes) {
    return notes.box() == nullptr ? QStringList() : notes.box()->text().split(QStringLiteral("\n\n"));
}

// The longest a paragraph of the box gets with every quoted text cut: the
// longest wording, and three texts of 80 characters.
constexpr qsizetype paragraph_bound = 600;

// Thousands of math rows written into the settings file while the program
// runs, the first with an id and an expression of 100,000 characters: the box
// says the first five, each with its texts cut, and counts the others in one
// paragraph; the file keeps every row whole.
TEST(file_notice_bounds, thousands_of_math_rows_from_outside_are_said_by_the_first_few_and_a_count) {
    sorvik::view::test::clear_settings();
    const auto cleanup = qScopeGuard([] { sorvik::view::test::clear_settings(); });
    const QString file = QSettings().fileName();
    sorvik::view::harness h;
    ASSERT_TRUE(h.load(direct_config(), "log"));
    ASSERT_TRUE(h.run());
    constexpr int outside = 3000;
    const QString long_id = QStringLiteral("MATH:") + QString(100'000, QLatin1Char('7'));
    const QString long_expression = QString(100'000, QLatin1Char('1'));
    {
        // Written through a store of another file name, then put in place as a
        // copy's write does: this process has to read the file again.
        const QString other = file + QStringLiteral(".other");
        QFile::remove(other);
        QFile::copy(file, other);
        {
            QSettings theirs(other, QSettings::IniFormat);
            theirs.beginWriteArray(QStringLiteral("mathChannels"), outside);
            for (int i = 0; i < outside; ++i) {
                const QString id = i == 0 ? long_id : QStringLiteral("MATH:%1").arg(i + 1000);
                theirs.setArrayIndex(i);
                theirs.setValue(QStringLiteral("id"), id);
                theirs.setValue(QStringLiteral("name"), id);
                theirs.setValue(QStringLiteral("expression"), i == 0 ? long_expression : QString::number(i));
                theirs.setValue(QStringLiteral("unit"), QStringLiteral("V"));
            }
            theirs.endArray();
        }
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile::remove(file);
        ASSERT_TRUE(QFile::rename(other, file));
    }
    h.main_window()->sources()->math_channel_card()->add()->click();
    file_notice& notes = *h.file_notes();
    const QString count = QStringLiteral("wrote 2,995 more math channels while this one ran");
    ASSERT_TRUE(sorvik::view::test::wait_until([&] { return notes.box() != nullptr && notes.box()->text().contains(count); },
                                                30000))
        << (notes.box() != nullptr ? notes.box()->text().left(2000).toStdString() : std::string("no box"));
    const QStringList said = paragraphs(notes);
    ASSERT_EQ(said.size(), 6) << notes.box()->text().left(4000).toStdString();
    for (const QString& paragraph : said) {
        EXPECT_LE(paragraph.size(), paragraph_bound) << paragraph.left(200).toStdString();
    }
    // The paragraphs are in the order of their ids; the long one was told first.
    const QString long_one = QStringLiteral("The settings file holds the math channel MATH:") +
                             QString(74, QLatin1Char('7')) + QChar(0x2026) + QStringLiteral(" (\"") +
                             QString(79, QLatin1Char('1')) + QChar(0x2026) + QStringLiteral("\"), ");
    EXPECT_TRUE(said.at(4).startsWith(long_one)) << said.at(4).toStdString();
    EXPECT_EQ(
        said.back(),
        QStringLiteral(
            "Another copy of the program or an edit of the settings file wrote 2,995 more math "
            "channels while this one ran: 2,995 that this window does not show, kept in the file and "
            "shown at the next start. The program's log names up to 5 of them at each save and counts the others."));
    h.on_about_to_quit();
    QSettings stored(file, QSettings::IniFormat);
    EXPECT_EQ(stored.beginReadArray(QStringLiteral("mathChannels")), outside + 1);
    stored.setArrayIndex(1);
    EXPECT_EQ(stored.value(QStringLiteral("id")).toString(), long_id);
    EXPECT_EQ(stored.value(QStringLiteral("expression")).toString(), long_expression);
    stored.endArray();
}

// The count is of what one box says: it counts each kind apart, and a box
// opened after the last was closed says its first five rows again, and counts
// afresh. A row said again keeps its own paragraph.
TEST(file_notice_bounds, the_count_of_math_rows_is_per_box_and_per_kind) {
    QWidget window;
    file_notice notes(&window);
    const auto row = [&](kind what, int n) {
        const QString id = QStringLiteral("MATH:%1").arg(n);
        notes.on_math_row_elsewhere(static_cast<int>(what), id, what == kind::moved ? id + QStringLiteral("0") : "",
                                    QStringLiteral("1"));
    };
    for (int i = 0; i < 5; ++i) {
        row(kind::added, i);
    }
    EXPECT_EQ(paragraphs(notes).size(), 5);
    row(kind::added, 5);
    row(kind::changed, 6);
    row(kind::moved, 7);
    row(kind::replaced, 8);
    row(kind::replaced, 9);
    row(kind::added, 0);  // said again: its paragraph stays one
    QApplication::processEvents();
    QStringList said = paragraphs(notes);
    ASSERT_EQ(said.size(), 6);
    EXPECT_EQ(said.back(),
              QStringLiteral("Another copy of the program or an edit of the settings file wrote 5 more math channels "
                             "while this one ran: 1 that this window does not show, kept in the file and shown at the "
                             "next start; 1 added under an id this window gave its own new row, kept under another "
                             "id; 1 changed in the file, where that change is kept; 2 changed both here and in the "
                             "file, where the change made here is kept. The program's log names up to 5 of them at "
                             "each save and counts the others."));
    notes.box()->close();
    QApplication::processEvents();
    for (int i = 10; i < 16; ++i) {
        row(kind::added, i);
    }
    QApplication::processEvents();
    said = paragraphs(notes);
    ASSERT_EQ(said.size(), 6) << notes.box()->text().toStdString();
    EXPECT_TRUE(said.front().startsWith(QStringLiteral("The settings file holds the math channel MATH:10 ")))
        << said.front().toStdString();
    EXPECT_EQ(
        said.back(),
        QStringLiteral("Another copy of the program or an edit of the settings file wrote 1 more math channel "
                       "while this one ran: 1 that this window does not show, kept in the file and shown at the "
                       "next start. The program's log names up to 5 of them at each save and counts the others."));
}

// A settings file cut short after thousands of groups, its cut line long, and
// a clients file holding addresses of any length: the box names ten groups
// and counts the others, and quotes the line and each address cut.
TEST(file_notice_bounds, groups_lines_and_addresses_from_files_are_said_cut) {
    QWidget window;
    file_notice notes(&window);
    sorvik::view::start_files files;
    files.settings.file = QStringLiteral("/home/user/.config/sorvik/sorvik-view.conf");
    files.settings.cut = true;
    files.settings.kept_settings = 5000;
    for (int i = 0; i < 5000; ++i) {
        files.settings.kept_groups << QStringLiteral("group%1").arg(i) + (i == 0 ? QString(1000, QLatin1Char('g')) : "");
    }
    files.settings.cut_line = QString(200, QLatin1Char('x'));
    notes.show_start(files);
    ASSERT_NE(notes.box(), nullptr);
    const QString said = notes.box()->text();
    EXPECT_LE(said.size(), paragraph_bound) << said.left(600).toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("5000 settings (group0") + QString(73, QLatin1Char('g')) +
                              QChar(0x2026) + QStringLiteral(", group1, ")))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral(", group9 and 4990 more); the cut line \"") + QString(79, QLatin1Char('x')) +
                              QChar(0x2026) + QStringLiteral("\" is not")))
        << said.toStdString();

    sorvik::view::core::clients_file_notice others;
    others.what = sorvik::view::core::clients_file_notice::kind::others_added;
    others.file = QStringLiteral("/data/sorvik-vareknet-clients-config.json");
    others.addresses = QStringList{QString(100'000, QLatin1Char('a')), QStringLiteral("127.0.0.2:10395")};
    notes.on_clients_file(others);
    const QStringList all = paragraphs(notes);
    EXPECT_EQ(all.back(),
              QStringLiteral("The clients file sorvik-vareknet-clients-config.json holds Ostrels that another copy of "
                             "the program or an edit of the file put there while this one ran: ") +
                  QString(79, QLatin1Char('a')) + QChar(0x2026) +
                  QStringLiteral(", 127.0.0.2:10395. They are kept in the file, and dialled at the next start."));
}

// A quoted text without a space in it (a long id, a number of many digits)
// wraps inside itself: the box never gets wider than what it shows, so no
// line of it is cut at its right edge. What it says stays as it was.
TEST(file_notice_bounds, a_long_word_wraps_inside_the_box) {
    QWidget window;
    window.resize(1000, 600);
    sorvik::view::file_notice_box box(&window);
    const QString said = QStringLiteral("The settings file holds the math channel MATH:") + QString(74, QLatin1Char('7')) +
                         QChar(0x2026) + QStringLiteral(" (\"") + QString(79, QLatin1Char('1')) + QChar(0x2026) +
                         QStringLiteral("\"), which this window does not show.");
    box.say(said, QString(), false);
    box.show();
    QApplication::processEvents();
    EXPECT_EQ(box.text(), said);
    const QWidget* page = box.scroll_area()->widget();
    EXPECT_LE(page->minimumSizeHint().width(), box.scroll_area()->viewport()->width());
    EXPECT_LE(page->width(), box.scroll_area()->viewport()->width());
}

}  // namespace
