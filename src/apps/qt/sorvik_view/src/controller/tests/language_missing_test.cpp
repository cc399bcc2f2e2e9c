/*
 * Runs the selector with no French catalogue present and checks that a toggle falls back to
 * English, still emits both signals once and logs the failure.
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

// This program links no catalogue.
TEST(language_selector_without_catalogue, stays_english_and_still_signals) {
    // A linked catalogue would let the load succeed and defeat the checks below.
    ASSERT_FALSE(QFile::exists(":/i18n/sorvik_view_fr.qm"));
    sorvik::test_support::log_capture capture;
    language_selector selector;
    QSignalSpy language(&selector, &language_selector::language_changed);
    QSignalSpy retranslate(&selector, &language_selector::retranslate_requested);
    selector.toggle();
    EXPECT_EQ(selector.language(), "en");
    EXPECT_EQ(language.count(), 1);
    EXPECT_EQ(retranslate.count(), 1);
    EXPECT_EQ(capture.count_containing("failed to load translation for: fr"), 1U);
    EXPECT_EQ(capture.count_containing("falling back to english"), 1U);
    EXPECT_EQ(capture.count_containing("loading language en"), 1U);
    // The language is still en, so this toggle asks for French again and fails a second time.
    selector.toggle();
    EXPECT_EQ(capture.count_containing("failed to load translation for: fr"), 2U);
}

}  // namespace
