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
            const QString cut = ui::cut_id(id, chars, places.value(id, -1));
            EXPECT_LE(cut.size(), chars) << cut.toStdString();
            EXPECT_TRUE(cut.endsWith(id.right(3))) << cut.toStdString();
            shown.insert(cut);
        }
        EXPECT_EQ(shown.size(), ids.size());
        EXPECT_FALSE(places.contains(QStringLiteral("E01234:00")));
    }
    EXPECT_EQ(ui::cut_id(QStringLiteral("E01234:00"), 20, -1), QStringLiteral("E01234:00"));
    EXPECT_EQ(ui::cut_middle(QStringLiteral("ABCDEFGHIJ"), 5), QStringLiteral("AB") + ellipsis + QStringLiteral("IJ"));
    EXPECT_EQ(ui::cut_end(QStringLiteral("Temperature"), 4), QStringLiteral("Tem") + ellipsis);
}

TEST(id_cut, ids_cut_to_a_width_fit_it_and_read_apart) {
    sorvik::view::test::app();
    const QFontMetrics metrics(QApplication::font());
    const QStringList ids = alike_serials();
    for (const int width : {120, 180, 254}) {
        SCOPED_TRACE(width);
        const QHash<QString, QString> cuts = ui::cut_ids_to_width(ids, metrics, width);
        EXPECT_FALSE(cuts.contains(QStringLiteral("E01234:00"))) << "fits whole";
        QSet<QString> shown;
        for (const QString& id : ids) {
            const QString text = cuts.value(id, id);
            EXPECT_LE(metrics.horizontalAdvance(text), width) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QStringLiteral(":00"))) << text.toStdString();
            shown.insert(text);
        }
        EXPECT_EQ(shown.size(), ids.size()) << QStringList(shown.values()).join(" / ").toStdString();
    }
}

}  // namespace
