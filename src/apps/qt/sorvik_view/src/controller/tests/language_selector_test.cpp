/*
 * Switches the selector back and forth with the French catalogue embedded, and checks the reported
 * language, translated texts from several contexts, the signals and the log. Texts are looked up
 * through QCoreApplication::translate, so they show what the installed translator yields and not
 * just what the selector reports.
 */
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/controller/language_selector.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "view_test_env.hpp"

namespace {

using sorvik::view::controller::language_selector;

// The context string must match the one in the catalogue, otherwise translate returns the source
// text Quit in both languages.
QString quit_text() { return QCoreApplication::translate("sorvik::view::ui::dashboard", "Quit"); }

TEST(language_selector, toggles_between_english_and_french) {
    ASSERT_TRUE(QFile::exists(":/i18n/sorvik_view_fr.qm"));
    sorvik::test_support::log_capture capture;
    language_selector selector;
    QSignalSpy language(&selector, &language_selector::language_changed);
    QSignalSpy retranslate(&selector, &language_selector::retranslate_requested);
    EXPECT_EQ(selector.language(), "en");
    EXPECT_EQ(selector.property("language").toString(), "en");
    EXPECT_EQ(quit_text(), "Quit");

    struct step {
        const char* language;
        const char* quit;
        const char* start_failed;
    };
    // Two full rounds, so a translator that has been removed is also loaded and installed again.
    const step steps[] = {
        {"fr", "Quitter", "Échec du démarrage"},
        {"en", "Quit", "Start failed"},
        {"fr", "Quitter", "Échec du démarrage"},
        {"en", "Quit", "Start failed"},
    };
    int n = 0;
    for (const auto& s : steps) {
        // Called by name through the meta-object system; on the same thread the slot has finished
        // when this returns.
        QMetaObject::invokeMethod(&selector, "toggle");
        ++n;
        EXPECT_EQ(selector.language(), QString::fromUtf8(s.language));
        EXPECT_EQ(quit_text(), QString::fromUtf8(s.quit));
        EXPECT_EQ(QCoreApplication::translate("sorvik::view::harness", "Start failed"),
                  QString::fromUtf8(s.start_failed));
        EXPECT_EQ(QCoreApplication::translate("sorvik::view::ui::source_panel", "No Data"),
                  QString::fromUtf8(s.language) == QStringLiteral("fr") ? QStringLiteral("Aucune donnée")
                                                                        : QStringLiteral("No Data"));
        EXPECT_EQ(language.count(), n);
        EXPECT_EQ(retranslate.count(), n);
    }
    // Four toggles end twice in each language.
    EXPECT_EQ(capture.count_containing("loading language fr"), 2U);
    EXPECT_EQ(capture.count_containing("loading language en"), 2U);
    EXPECT_EQ(capture.count_containing("failed to load translation"), 0U);
}

// Both slots append to one list, which records their relative order; separate spies would give
// counts only. language_changed must come first on each toggle.
TEST(language_selector, signal_order) {
    language_selector selector;
    std::vector<std::string> order;
    QObject::connect(&selector, &language_selector::language_changed, [&] { order.push_back("language"); });
    QObject::connect(&selector, &language_selector::retranslate_requested, [&] { order.push_back("retranslate"); });
    selector.toggle();
    selector.toggle();
    EXPECT_EQ(order, (std::vector<std::string>{"language", "retranslate", "language", "retranslate"}));
}

}  // namespace
