// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include "sorvik/view/core/settings_writer.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>
#include <QSettings>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <vector>

#include "view_test_env.hpp"

namespace {

using sorvik::view::core::math_channel_def;
using sorvik::view::core::math_row_elsewhere;
using sorvik::view::core::math_rows_seen;
using sorvik::view::core::settings_writer;
using sorvik::view::test::clear_settings;
using sorvik::view::test::wait_until;

class settings_writer_test : public ::testing::Test {
protected:
    void SetUp() override { clear_settings(); }
    void TearDown() override { clear_settings(); }

    static QVariant stored(const QString& key) {
        QSettings s;
        s.sync();
        return s.value(key);
    }
    static bool contains(const QString& key) {
        QSettings s;
        s.sync();
        return s.contains(key);
    }
    static QList<math_channel_def> stored_math() {
        QSettings s;
        QList<math_channel_def> out;
        const int n = s.beginReadArray("mathChannels");
        for (int i = 0; i < n; ++i) {
            s.setArrayIndex(i);
            out.push_back({s.value("id").toString(), s.value("name").toString(), s.value("expression").toString(),
                           s.value("unit").toString()});
        }
        s.endArray();
        return out;
    }
};

TEST_F(settings_writer_test, collapses_changes_per_key) {
    struct row {
        const char* name;
        std::vector<QVariant> values;
        bool present;
        QVariant expected;
    };
    const std::vector<row> rows = {
        {"last of ten wins", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, 10},
        {"value then removal removes", {QVariant(QByteArray("g")), QVariant()}, false, QVariant()},
        {"removal of a missing key", {QVariant()}, false, QVariant()},
    };
    for (const auto& r : rows) {
        clear_settings();
        settings_writer w;
        w.start();
        for (const auto& v : r.values) {
            w.on_setting_changed("geometry", v);
        }
        w.flush();
        EXPECT_EQ(contains("geometry"), r.present) << r.name;
        if (r.present) {
            EXPECT_EQ(stored("geometry"), r.expected) << r.name;
        }
    }
}

TEST_F(settings_writer_test, nothing_pending_touches_no_store) {
    QFile::remove(QSettings().fileName());  // an earlier test in this process may have made it
    settings_writer w;
    w.start();
    w.flush();
    w.stop();
    QSettings s;
    EXPECT_FALSE(QFileInfo::exists(s.fileName()));
}

TEST_F(settings_writer_test, math_channel_array) {
    settings_writer w;
    w.start();
    w.on_math_channels_changed({{"MATH:1", "a", "[X:00]", "arb.unit"}, {"MATH:2", "b", "1", "V"}});
    w.on_math_channels_changed({{"MATH:3", "c", "2", "A"}});
    w.flush();
    auto math = stored_math();
    ASSERT_EQ(math.size(), 1);
    EXPECT_EQ(math.at(0).id, "MATH:3");
    EXPECT_EQ(math.at(0).unit, "A");

    // An emptied list is stored as an empty array, and no entry of the old one is left.
    w.on_math_channels_changed({});
    w.flush();
    EXPECT_TRUE(stored_math().isEmpty());
    QSettings s;
    EXPECT_TRUE(s.contains("mathChannels/size"));
    EXPECT_EQ(s.value("mathChannels/size", -1).toInt(), 0);
    s.beginGroup("mathChannels");
    EXPECT_EQ(s.allKeys(), QStringList{"size"});
}

// The entries the program did not load are found among those the file holds,
// whatever its count says: each is kept after the new list with all its keys,
// and the count written is the number of entries written.
TEST_F(settings_writer_test, math_channels_beyond_the_loaded_are_kept_by_the_entries_present) {
    struct row {
        const char* name;
        QString size;
        QList<int> entries;    // entry numbers in the file (from 1)
        QStringList expected;  // the ids stored after the new list [NEW] is written
    };
    const auto numbered = [](int from, int to) {
        QList<int> out;
        for (int i = from; i <= to; ++i) {
            out.append(i);
        }
        return out;
    };
    const auto ids = [](const QList<int>& entries) {
        QStringList out;
        for (const int e : entries) {
            out.append(QStringLiteral("E%1").arg(e));
        }
        return out;
    };
    const std::vector<row> rows = {
        {"count far beyond the one entry", "1000", {1}, {"NEW"}},
        {"count far beyond 150 entries", "1000", numbered(1, 150), QStringList{"NEW"} + ids(numbered(101, 150))},
        {"count that is not a number", "abc", {1, 2}, {"NEW"}},
        {"stray entry past the count", "3", {1, 2, 3, 5}, {"NEW", "E5"}},
        {"150 entries", "150", numbered(1, 150), QStringList{"NEW"} + ids(numbered(101, 150))},
    };
    for (const auto& r : rows) {
        clear_settings();
        {
            QSettings s;
            s.setValue("mathChannels/size", r.size);
            for (const int e : r.entries) {
                s.setValue(QStringLiteral("mathChannels/%1/id").arg(e), QStringLiteral("E%1").arg(e));
                s.setValue(QStringLiteral("mathChannels/%1/own").arg(e), e);
            }
            s.sync();
        }
        settings_writer w;
        w.on_math_channels_changed({{"NEW", "n", "1", "V"}});
        w.flush();
        QSettings s;
        EXPECT_EQ(s.value("mathChannels/size").toString(), QString::number(r.expected.size())) << r.name;
        s.beginGroup("mathChannels");
        EXPECT_EQ(s.childGroups().size(), r.expected.size()) << r.name;
        for (int i = 0; i < r.expected.size(); ++i) {
            EXPECT_EQ(s.value(QStringLiteral("%1/id").arg(i + 1)).toString(), r.expected.at(i)) << r.name << " " << i;
            if (i > 0) {
                EXPECT_EQ(s.value(QStringLiteral("%1/own").arg(i + 1)).toString(), r.expected.at(i).mid(1))
                    << r.name << " " << i;
            }
        }
    }
}

TEST_F(settings_writer_test, flush_and_stop_before_start_keep_the_changes) {
    settings_writer w;
    w.on_setting_changed("data/display_digits", 5);
    w.flush();
    EXPECT_EQ(stored("data/display_digits"), QVariant(5));
    w.on_setting_changed("data/display_digits", 6);
    w.stop();
    EXPECT_EQ(stored("data/display_digits"), QVariant(6));
    settings_writer idle;
    idle.stop();
    idle.flush();
}

TEST_F(settings_writer_test, blocking_stop_on_its_own_thread_writes_the_last_change) {
    QThread thread;
    auto* w = new settings_writer;
    w->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, w, &settings_writer::start);
    QObject::connect(&thread, &QThread::finished, w, &QObject::deleteLater);
    thread.start();
    QMetaObject::invokeMethod(w, "on_setting_changed", Qt::QueuedConnection, Q_ARG(QString, "ui/dark_mode"),
                              Q_ARG(QVariant, QVariant(true)));
    QMetaObject::invokeMethod(w, "stop", Qt::BlockingQueuedConnection);
    EXPECT_EQ(stored("ui/dark_mode"), QVariant(true));
    thread.quit();
    ASSERT_TRUE(thread.wait(sorvik::view::test::scaled_ms(30000)));
}

TEST_F(settings_writer_test, timer_flushes_within_a_generous_bound) {
    settings_writer w;
    w.start();
    w.on_setting_changed("graphTitle", QStringLiteral("T"));
    EXPECT_TRUE(wait_until([] { return contains("graphTitle"); }));
    EXPECT_EQ(stored("graphTitle"), QVariant(QStringLiteral("T")));
}

// The store's folder stops taking writes while the program runs (here a file
// takes its place, which no one, root included, can write into): the pass
// says so once, with the reason, and keeps its changes, which the next pass
// that reaches the file writes, saying so once too. A new failure is said
// again. Nothing of a pass that did not reach the file counts as written.
TEST_F(settings_writer_test, a_pass_that_does_not_reach_the_file_is_said_once_and_written_later) {
    const QString file = QSettings().fileName();
    const QString folder = QFileInfo(file).absolutePath();
    const QString aside = folder + QStringLiteral(".aside");
    QDir(aside).removeRecursively();
    const auto block = [&] {
        ASSERT_TRUE(QDir().rename(folder, aside));
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    };
    const auto unblock = [&] {
        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().rename(aside, folder));
    };
    const auto restore = qScopeGuard([&] {
        if (QFileInfo(folder).isFile()) unblock();
    });
    settings_writer w;
    QSignalSpy unwritable(&w, &settings_writer::store_unwritable);
    QSignalSpy again(&w, &settings_writer::store_written_again);
    w.start();
    w.on_setting_changed("a", 1);
    w.flush();
    EXPECT_EQ(stored("a"), QVariant(1));
    EXPECT_EQ(unwritable.size(), 0);

    block();
    sorvik::test_support::log_capture log;
    w.on_setting_changed("b", 2);
    w.on_math_channels_changed({{"M1", "m", "1", "arb.unit"}});
    w.flush();
    ASSERT_EQ(unwritable.size(), 1);
    EXPECT_EQ(unwritable.at(0).at(0).toString(), file);
    EXPECT_FALSE(unwritable.at(0).at(1).toString().isEmpty());
    EXPECT_TRUE(log.contains("changes cannot be saved to")) << log.dump();
    w.on_setting_changed("c", 3);
    w.flush();
    EXPECT_EQ(unwritable.size(), 1) << "said once";

    unblock();
    // Tried again by the writer's own timer, without a new change.
    ASSERT_TRUE(wait_until([&] { return again.size() == 1; }));
    EXPECT_EQ(again.at(0).at(0).toString(), file);
    EXPECT_EQ(stored("a"), QVariant(1));
    EXPECT_EQ(stored("b"), QVariant(2));
    EXPECT_EQ(stored("c"), QVariant(3));
    ASSERT_EQ(stored_math().size(), 1);
    EXPECT_EQ(stored_math().at(0).id, QStringLiteral("M1"));
    EXPECT_TRUE(log.contains("again")) << log.dump();

    // A new failure is said again; the stop's last pass says what is lost.
    block();
    w.on_setting_changed("d", 4);
    w.flush();
    EXPECT_EQ(unwritable.size(), 2);
    w.stop();
    EXPECT_TRUE(log.contains(sorvik::common::log::error, "1 change(s) could not be saved")) << log.dump();
    // The file as it lies (a store of this process would show what is pending).
    QFile kept(aside + QLatin1Char('/') + QFileInfo(file).fileName());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    const QByteArray text = kept.readAll();
    EXPECT_TRUE(text.contains("c=3")) << text.toStdString();
    EXPECT_FALSE(text.contains("d=4")) << text.toStdString();
}

// What another copy of the program or an edit by hand does to the file: the
// file is replaced on disk by one with the rows given (this process's stores
// have to read it again to see them).
void write_rows_from_outside(const QList<math_channel_def>& rows) {
    const QString file = QSettings().fileName();
    QTemporaryDir scratch;
    const QString copy = scratch.path() + QStringLiteral("/other.conf");
    QFile::copy(file, copy);
    {
        QSettings other(copy, QSettings::IniFormat);
        other.remove(QStringLiteral("mathChannels"));
        other.beginWriteArray(QStringLiteral("mathChannels"), static_cast<int>(rows.size()));
        for (int i = 0; i < rows.size(); ++i) {
            other.setArrayIndex(i);
            other.setValue(QStringLiteral("id"), rows.at(i).id);
            other.setValue(QStringLiteral("name"), rows.at(i).name);
            other.setValue(QStringLiteral("expression"), rows.at(i).expression);
            other.setValue(QStringLiteral("unit"), rows.at(i).unit);
        }
        other.endArray();
        other.sync();
    }
    QFile in(copy);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(in.readAll());
    ASSERT_TRUE(out.commit());
}

QStringList ids_and_texts(const QList<math_channel_def>& rows) {
    QStringList out;
    for (const auto& r : rows) {
        out << r.id + QLatin1Char('=') + r.expression;
    }
    return out;
}

// Each write of the rows reads the file first: a row this copy did not load
// is kept, and told once; this copy's own rows are written as it holds them.
// The rows at start (loaded), what the file holds when this copy writes
// (outside), this copy's list, and what the file then holds and what is told.
TEST_F(settings_writer_test, a_write_of_the_math_rows_keeps_what_another_copy_or_a_hand_edit_put_there) {
    const math_channel_def theirs{"MATH:00", "MATH:00", "'Theirs'.length", "arb.unit"};
    const math_channel_def mine{"MATH:01", "MATH:01", "[SIM0001:00] + 1", "arb.unit"};
    const math_channel_def mine_as_00{"MATH:00", "MATH:00", "[SIM0001:00] + 1", "arb.unit"};
    const math_channel_def kept{"MATH:05", "MATH:05", "2", "V"};
    const math_channel_def kept_changed{"MATH:05", "MATH:05", "3", "V"};
    const math_channel_def kept_changed_here{"MATH:05", "MATH:05", "4", "V"};
    using kind = math_row_elsewhere::kind;
    struct row {
        const char* name;
        QList<math_channel_def> loaded;
        QList<math_channel_def> outside;
        QList<math_channel_def> ours;
        QStringList stored;       // id=expression, in order
        QList<QStringList> told;  // kind, id, moved_to
    };
    const std::vector<row> rows = {
        {"nothing from outside", {}, {}, {mine_as_00}, {"MATH:00=[SIM0001:00] + 1"}, {}},
        {"a row another copy wrote before this one's first",
         {},
         {theirs},
         {mine},
         {"MATH:01=[SIM0001:00] + 1", "MATH:00='Theirs'.length"},
         {{QString::number(int(kind::added)), "MATH:00", ""}}},
        {"a row another copy wrote under the id of this one's new row",
         {},
         {theirs},
         {mine_as_00},
         {"MATH:00=[SIM0001:00] + 1", "MATH:01='Theirs'.length"},
         {{QString::number(int(kind::moved)), "MATH:00", "MATH:01"}}},
        {"a loaded row changed outside, not here",
         {kept},
         {kept_changed},
         {kept, mine},
         {"MATH:05=3", "MATH:01=[SIM0001:00] + 1"},
         {{QString::number(int(kind::changed)), "MATH:05", ""}}},
        {"a loaded row changed both outside and here",
         {kept},
         {kept_changed},
         {kept_changed_here},
         {"MATH:05=4"},
         {{QString::number(int(kind::replaced)), "MATH:05", ""}}},
        {"a loaded row deleted here", {kept}, {kept}, {mine}, {"MATH:01=[SIM0001:00] + 1"}, {}},
        {"a loaded row deleted here and changed outside",
         {kept},
         {kept_changed},
         {mine},
         {"MATH:01=[SIM0001:00] + 1", "MATH:05=3"},
         {{QString::number(int(kind::added)), "MATH:05", ""}}},
    };
    for (const auto& r : rows) {
        clear_settings();
        write_rows_from_outside(r.loaded);
        settings_writer w;
        QSignalSpy told(&w, &settings_writer::math_row_elsewhere_found);
        w.start();
        w.on_math_rows_seen(math_rows_seen{r.loaded, {}});
        write_rows_from_outside(r.outside);
        w.on_math_channels_changed(r.ours);
        w.flush();
        EXPECT_EQ(ids_and_texts(stored_math()), r.stored) << r.name;
        QList<QStringList> said;
        for (const auto& args : told) {
            said << QStringList{QString::number(args.at(0).toInt()), args.at(1).toString(), args.at(2).toString()};
        }
        EXPECT_EQ(said, r.told) << r.name;
        // Told once: the next write keeps the same and tells nothing more.
        w.on_math_channels_changed(r.ours);
        w.flush();
        EXPECT_EQ(ids_and_texts(stored_math()), r.stored) << r.name << " (second write)";
        EXPECT_EQ(told.size(), r.told.size()) << r.name << " (second write)";
    }
}

// The rows left in the file at start (past the program's limit) are kept as
// they are and told of never; a row another copy adds beside them is.
TEST_F(settings_writer_test, rows_left_in_the_file_at_start_are_kept_untold) {
    clear_settings();
    QList<math_channel_def> stored;
    for (int i = 0; i < 102; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        stored.append({id, id, QString::number(i), "arb.unit"});
    }
    write_rows_from_outside(stored);
    settings_writer w;
    QSignalSpy told(&w, &settings_writer::math_row_elsewhere_found);
    w.start();
    w.on_math_rows_seen(math_rows_seen{stored.mid(0, 100), {"MATH:100", "MATH:101"}});
    QList<math_channel_def> outside = stored;
    outside.append({"MATH:102", "MATH:102", "'Theirs'.length", "arb.unit"});
    write_rows_from_outside(outside);
    w.on_math_channels_changed(stored.mid(0, 99));
    w.flush();
    const QStringList written = ids_and_texts(stored_math());
    ASSERT_EQ(written.size(), 102);
    EXPECT_EQ(written.at(98), "MATH:98=98");
    EXPECT_EQ(written.mid(99), (QStringList{"MATH:100=100", "MATH:101=101", "MATH:102='Theirs'.length"}));
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(told.at(0).at(1).toString(), "MATH:102");
}

// A row another copy or a hand edit wrote holds texts of any length (here an
// id and an expression of 100,000 characters, with a line break): the log line
// that tells of it quotes each cut, with the ellipsis the window's box cuts
// with, and stays on its line; the file keeps the row whole.
TEST_F(settings_writer_test, a_row_of_another_is_told_in_the_log_with_its_texts_cut) {
    const QString id = QStringLiteral("MATH:") + QString(100'000, QLatin1Char('9'));
    const QString expression = QStringLiteral("1 +\n") + QString(100'000, QLatin1Char('2'));
    settings_writer w;
    QSignalSpy told(&w, &settings_writer::math_row_elsewhere_found);
    w.start();
    w.on_math_rows_seen(math_rows_seen{});
    write_rows_from_outside({{id, id, expression, "V"}});
    sorvik::test_support::log_capture logs;
    w.on_math_channels_changed({});
    w.flush();
    ASSERT_EQ(told.size(), 1);
    std::vector<std::string> said;
    for (const std::string& message : logs.messages()) {
        if (message.find("was written by another copy or by hand") != std::string::npos) {
            said.push_back(message);
        }
    }
    ASSERT_EQ(said.size(), 1U) << logs.dump();
    const std::string& line = said.front();
    EXPECT_LT(line.size(), 400U) << line.substr(0, 400);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::string ellipsis = "\u2026";
    EXPECT_NE(line.find("MATH:" + std::string(74, '9') + ellipsis + " "), std::string::npos) << line;
    EXPECT_NE(line.find("(1 +\\n" + std::string(75, '2') + ellipsis + ")"), std::string::npos) << line;
    const QList<math_channel_def> kept = stored_math();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(kept.front().id, id);
    EXPECT_EQ(kept.front().expression, expression);
}

// Thousands of rows another copy or a hand edit wrote: the log names the first
// few, each on its line as a single row is, and one line counts the others by
// kind, so that it stays bounded and loses no count; the window is told of each.
TEST_F(settings_writer_test, thousands_of_rows_of_another_are_named_a_few_and_counted_in_the_log) {
    QList<math_channel_def> loaded;
    QList<math_channel_def> outside;
    for (int i = 0; i < 3; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        loaded.append({id, id, QString::number(i), "V"});
        outside.append({id, id, QString::number(i + 10), "V"});  // changed in the file
    }
    constexpr int added = 3000;
    for (int i = 0; i < added; ++i) {
        const QString id = QStringLiteral("MATH:%1").arg(1000 + i);
        outside.append({id, id, QStringLiteral("'Theirs'.length + %1").arg(i), "V"});
    }
    write_rows_from_outside(loaded);
    settings_writer w;
    QSignalSpy told(&w, &settings_writer::math_row_elsewhere_found);
    w.start();
    w.on_math_rows_seen(math_rows_seen{loaded, {}});
    write_rows_from_outside(outside);
    sorvik::test_support::log_capture logs;
    w.on_math_channels_changed(loaded);
    w.flush();
    ASSERT_EQ(told.size(), added + 3);
    EXPECT_EQ(stored_math().size(), added + 3);
    const std::string one_row = "in the settings file was written by another copy or by hand";
    const std::string the_rest = "in the settings file written by another copy or by hand";
    EXPECT_EQ(logs.count_containing(one_row), 5U) << logs.dump().substr(0, 4000);
    ASSERT_EQ(logs.count_containing(the_rest), 1U) << logs.dump().substr(0, 4000);
    // The rows past the first five, by kind, as the window was told of them.
    int more_added = 0;
    int more_changed = 0;
    for (int i = 5; i < told.size(); ++i) {
        const int what = told.at(i).at(0).toInt();
        if (what == int(math_row_elsewhere::kind::added)) ++more_added;
        if (what == int(math_row_elsewhere::kind::changed)) ++more_changed;
    }
    ASSERT_EQ(more_added + more_changed, added + 3 - 5);
    std::string parts;
    const QLocale english(QLocale::English);
    if (more_added > 0) {
        parts += english.toString(more_added).toStdString() +
                 " that this copy does not show, kept in the file and shown at the next start";
    }
    if (more_changed > 0) {
        parts += (parts.empty() ? "" : "; ") + english.toString(more_changed).toStdString() +
                 " changed in the file, where that change is kept";
    }
    const std::string counted = "settings: ... and 2,998 more math channels " + the_rest + ": kept (" + parts + ")";
    EXPECT_EQ(logs.count(counted), 1U) << counted << "\n" << logs.dump().substr(0, 4000);
    std::size_t bytes = 0;
    for (const std::string& message : logs.messages()) bytes += message.size();
    EXPECT_LT(bytes, 4000U);
    // A single row more at the next write is named, as any first few are.
    QList<math_channel_def> again = outside;
    again.append({"MATH:9999", "MATH:9999", "1", "V"});
    write_rows_from_outside(again);
    logs.clear();
    w.on_math_channels_changed(loaded);
    w.flush();
    EXPECT_EQ(logs.count_containing(one_row), 1U) << logs.dump().substr(0, 4000);
    EXPECT_EQ(logs.count_containing(the_rest), 0U) << logs.dump().substr(0, 4000);
}

}  // namespace
