/*
 * Pins the default values of the core records, the text form of channel ids and the lookup of meta
 * types by name. The tests share no state, and only the last one needs an application object and a
 * registration call before its checks.
 */
#include <gtest/gtest.h>

#include <QMetaType>

#include "sorvik/view/core/records.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;

TEST(records, defaults) {
    // A const object without an initialiser compiles only if the type gives its members defaults
    // or has a constructor of its own, so the declaration is already part of the check.
    const core::channel_snapshot snap;
    EXPECT_TRUE(snap.channel_id.isEmpty());
    EXPECT_EQ(snap.value, 0.0);
    EXPECT_TRUE(snap.timestamp.isNull());
    EXPECT_FALSE(snap.valid);

    const core::channel_info channel;
    EXPECT_FALSE(channel.asc_known);
    EXPECT_TRUE(channel.calibration_points.isEmpty());

    const core::math_channel_def math;
    EXPECT_EQ(math.unit, QStringLiteral("arb.unit"));

    const core::test_config config;
    // A fatal check, because the lines below index the list up to 2.
    ASSERT_EQ(config.channels.size(), 3);
    EXPECT_EQ(config.channels[0].name, QStringLiteral("temperature"));
    EXPECT_EQ(config.channels[0].unit, QString::fromUtf8("°C"));
    EXPECT_EQ(config.channels[1].unit, QStringLiteral("%RH"));
    EXPECT_EQ(config.channels[2].max, 1030.0);
    EXPECT_EQ(config.sample_interval_ms, 1000);
    EXPECT_EQ(config.emit_interval_ms, 33);
    EXPECT_EQ(config.history_days, 2);
}

TEST(records, channel_ids) {
    const QString serial = QStringLiteral("E01234");
    // The number is padded to two digits but not cut: 9 gives "09", while 123 keeps its three
    // digits.
    EXPECT_EQ(core::make_channel_id(serial, 0), QStringLiteral("E01234:00"));
    EXPECT_EQ(core::make_channel_id(serial, 9), QStringLiteral("E01234:09"));
    EXPECT_EQ(core::make_channel_id(serial, 10), QStringLiteral("E01234:10"));
    EXPECT_EQ(core::make_channel_id(serial, 123), QStringLiteral("E01234:123"));
}

TEST(records, meta_types_are_registered_by_name) {
    core::testing::ensure_app();
    // A custom type can be found by name only after it is registered, so this must run before the
    // loop.
    core::register_meta_types();
    for (const char* name : {"sorvik::view::core::device_info", "sorvik::view::core::ostrel_device_info",
                             "QList<sorvik::view::core::channel_snapshot>", "QList<QPointF>",
                             "sorvik::view::core::channel_points", "QList<sorvik::view::core::channel_points>",
                             "sorvik::view::core::math_channel_def", "QList<sorvik::view::core::math_channel_def>"}) {
        EXPECT_TRUE(QMetaType::fromName(name).isValid()) << name;
    }
}
