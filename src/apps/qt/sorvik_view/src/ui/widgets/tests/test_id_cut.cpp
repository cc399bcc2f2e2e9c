// The one rule for cutting ids: by characters (Big View, the Logging list) and by
// pixels (the Sources tab).

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QSet>

#include "sorvik/view/ui/id_cut.hpp"
#include "view_test_env.hpp"

namespace ui = sorvik::view::ui;

namespace {

const QChar ellipsis(0x2026);

// The first three ids are 58 units long and end alike. The first two differ at units 22 to 26, the
// second and third at unit 49 alone, so five or six units kept at each end would make the three
// look the same. The last id has 9 units and fits whole at the lengths tried below.
QStringList alike_serials() {
    const QString filler(23, QLatin1Char('0'));
    return {
        QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99:00"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99:00"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler.chopped(1) + QStringLiteral("1XYZ99:00"),
        QStringLiteral("OTHERMAKERSOMEWHATLONGSERIAL0001:00"),
        QStringLiteral("E01234:00"),
    };
}

TEST(id_cut, ids_alike_keep_the_part_where_they_differ_at_every_length) {
    const QStringList ids = alike_serials();
    for (const int chars : {12, 16, 20, 30}) {
        SCOPED_TRACE(chars);
        const QHash<QString, int> places = ui::distinct_places(ids, chars);
        QSet<QString> shown;
        for (const QString& id : ids) {
            // An id that distinct_places left out is passed with -1, meaning no place to keep; the
            // short id takes this path.
            const QString cut = ui::cut_id(id, chars, places.value(id, -1));
            EXPECT_LE(cut.size(), chars) << cut.toStdString();
            EXPECT_TRUE(cut.endsWith(id.right(3))) << cut.toStdString();
            shown.insert(cut);
        }
        // The set merges equal cuts, so a smaller size means that two ids became
        // indistinguishable.
        EXPECT_EQ(shown.size(), ids.size());
        EXPECT_FALSE(places.contains(QStringLiteral("E01234:00")));
    }
    EXPECT_EQ(ui::cut_id(QStringLiteral("E01234:00"), 20, -1), QStringLiteral("E01234:00"));
    // The ellipsis counts towards the length: 5 leaves two letters on each side, and 4 in the next
    // line leaves three before it.
    EXPECT_EQ(ui::cut_middle(QStringLiteral("ABCDEFGHIJ"), 5), QStringLiteral("AB") + ellipsis + QStringLiteral("IJ"));
    EXPECT_EQ(ui::cut_end(QStringLiteral("Temperature"), 4), QStringLiteral("Tem") + ellipsis);
}

TEST(id_cut, ids_cut_to_a_width_fit_it_and_read_apart) {
    // Fonts and their metrics need a running application, unlike the cuts by characters above.
    sorvik::view::test::app();
    const QFontMetrics metrics(QApplication::font());
    const QStringList ids = alike_serials();
    for (const int width : {120, 180, 254}) {
        SCOPED_TRACE(width);
        const QHash<QString, QString> cuts = ui::cut_ids_to_width(ids, metrics, width);
        EXPECT_FALSE(cuts.contains(QStringLiteral("E01234:00"))) << "fits whole";
        QSet<QString> shown;
        for (const QString& id : ids) {
            // An id missing from the result stands for itself, so the width check below also
            // proves that leaving it out was right.
            const QString text = cuts.value(id, id);
            EXPECT_LE(metrics.horizontalAdvance(text), width) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral(":00"))) << text.toStdString();
            shown.insert(text);
        }
        EXPECT_EQ(shown.size(), ids.size()) << QStringList(shown.values()).join(" / ").toStdString();
    }
}

}  // namespace

namespace {

// A text is whole when no pair of UTF-16 units is split and no mark stands
// without the letter it belongs to.
bool whole(const QString& text) {
    // Pairs are checked from both sides: a high surrogate needs a low one after it, and a low one
    // needs a high one before it. A cut that drops either half is caught by the half that remains.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && (i + 1 >= text.size() || !text[i + 1].isLowSurrogate())) return false;
        if (text[i].isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate())) return false;
        // A combining mark at the start, or right after the ellipsis or a space, has lost its
        // letter.
        if (text[i].category() == QChar::Mark_NonSpacing &&
            (i == 0 || text[i - 1] == ellipsis || text[i - 1].isSpace())) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Labels, aliases and expressions may hold characters of two UTF-16 units
// (emoji) and letters with marks: every cut, at every length, keeps them whole
// and stays within its length.
TEST(id_cut, cuts_never_split_a_character) {
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA");  // two regional indicators
    const QString e_acute = QStringLiteral("e") + QChar(0x0301);
    // The texts mix the ways a cut can go wrong: emoji next to precomposed and combined accents, a
    // run of 30 emoji where each odd offset falls inside a pair, and letters with marks
    // alternating with flags of four units.
    const QStringList texts = {
        QString::fromUtf8("Temp \xF0\x9F\x8C\xA1\xF0\x9F\x8C\xA1\xF0\x9F\x8C\xA1 r\xC3\xA9sum\xC3\xA9 ") + e_acute + e_acute +
            e_acute + QStringLiteral(" end"),
        QString::fromUtf8("\xF0\x9F\x98\x80").repeated(30),
        (e_acute + flag).repeated(12) + QStringLiteral(":00"),
    };
    for (const QString& text : texts) {
        // The input must pass first, or a failure below would say nothing about the cuts.
        ASSERT_TRUE(whole(text));
        // Starts at 0, where nothing may remain, and goes one past the full size, where no cut is
        // needed.
        for (int most = 0; most <= text.size() + 1; ++most) {
            const QString end = ui::cut_end(text, most);
            const QString middle = ui::cut_middle(text, most);
            EXPECT_TRUE(whole(end)) << most << ": " << end.toStdString();
            EXPECT_TRUE(whole(middle)) << most << ": " << middle.toStdString();
            EXPECT_LE(end.size(), std::max(most, 0));
            EXPECT_LE(middle.size(), std::max(most, 0));
            // Fixed places instead of those from distinct_places, so that some fall inside a
            // character: 3, 7 and 11 are second halves in the emoji run.
            for (const int at : {0, 3, 7, 11, 20}) {
                const QString id = ui::cut_id(text, most, at);
                EXPECT_TRUE(whole(id)) << most << " at " << at << ": " << id.toStdString();
                EXPECT_LE(id.size(), std::max<qsizetype>(most, 0)) << most << " at " << at;
            }
        }
        // Uncut text stays as it is.
        EXPECT_EQ(ui::cut_end(text, static_cast<int>(text.size())), text);
    }
}
