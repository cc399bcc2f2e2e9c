#pragma once
// What the math card's test files share: the fixture (the application, an
// empty settings store, a configuration read from it and a theme), rows
// stored as the program stores them, and a result as the processor sends it.

#include <memory>

#include <QList>
#include <QSettings>
#include <QStringList>
#include <gtest/gtest.h>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "view_test_env.hpp"

namespace sorvik::view::test {

// Stores these math rows, in place of any stored before: each is id, name,
// expression and unit (a missing unit stays missing).
inline void store_math_rows(const QList<QStringList>& rows) {
    QSettings settings;
    settings.remove(QStringLiteral("mathChannels"));
    settings.beginWriteArray(QStringLiteral("mathChannels"), static_cast<int>(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        settings.setArrayIndex(i);
        const QStringList& e = rows.at(i);
        settings.setValue(QStringLiteral("id"), e.value(0));
        settings.setValue(QStringLiteral("name"), e.value(1));
        settings.setValue(QStringLiteral("expression"), e.value(2));
        if (e.size() > 3) {
            settings.setValue(QStringLiteral("unit"), e.value(3));
        }
    }
    settings.endArray();
    settings.sync();
}

// A result for the first row, MATH:00, as the math processor sends it.
inline core::channel_snapshot snapshot(double v, bool valid, const QString& error = {}) {
    core::channel_snapshot s;
    s.channel_id = QStringLiteral("MATH:00");
    s.value = v;
    s.valid = valid;
    s.error = error;
    return s;
}

class math_card_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        QSettings().clear();
        config = std::make_unique<core::app_config>();
    }

    std::unique_ptr<core::app_config> config;
    core::theme colours;
};

}  // namespace sorvik::view::test
