#include "graph_panel_fixture.hpp"

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

// ---- panel ---------------------------------------------------------------------------

TEST_F(graph_panel_test, controls_stay_within_the_preference_ranges) {
    EXPECT_EQ(panel->sample_interval_spin()->minimum(), 100);
    EXPECT_EQ(panel->sample_interval_spin()->maximum(), 60'000);
    EXPECT_DOUBLE_EQ(panel->window_spin()->minimum(), 1);
    EXPECT_DOUBLE_EQ(panel->window_spin()->maximum(), 2'592'000);
    panel->window_spin()->setValue(0.4);
    EXPECT_GE(config->live_window_secs(), 1);
    panel->sample_interval_spin()->setValue(10);
    EXPECT_EQ(config->graph_sample_interval().count(), 100);
    EXPECT_EQ(panel->memory_text_label()->text(), QStringLiteral("~0 B"));
    EXPECT_TRUE(panel->memory_text_label()->toolTip().contains(QStringLiteral("Limit")));
}

TEST_F(graph_panel_test, intake_skips_invalid_device_readings_and_gaps_invalid_math) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t, 5}});
    panel->on_channels_updated(QString(), {snapshot(id, t + 10, 7, false)});
    panel->on_sample_tick();
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->linear.points.size(), 1u);

    core::math_channel_def def;
    def.id = QStringLiteral("MATH:1");
    def.name = QStringLiteral("Sum");
    panel->on_math_channel_defs_changed({def});
    panel->on_math_channels_updated({snapshot(def.id, t, 1)});
    panel->on_sample_tick();
    panel->on_math_channels_updated({snapshot(def.id, t + 1000, 0, false)});
    panel->on_sample_tick();
    const auto* m = panel->series_of(def.id);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->linear.points.size(), 2u);
    EXPECT_TRUE(std::isnan(m->linear.points.back().y()));

    // Values of another meaning (a new series: an input's unit or the
    // expression changed) break the curve ahead of their first point.
    const std::pair<double, std::uint64_t> values[] = {{2, 3}, {3, 3}, {30, 4}};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        auto s = snapshot(def.id, t + 2000 + 1000.0 * static_cast<double>(i), values[i].first);
        s.series = values[i].second;
        panel->on_math_channels_updated({s});
        panel->on_sample_tick();
    }
    ASSERT_EQ(m->linear.points.size(), 6u);
    const QPointF* p = m->linear.points.live_begin();
    EXPECT_DOUBLE_EQ(p[3].y(), 3.0);
    EXPECT_TRUE(std::isnan(p[4].y())) << "no break where the values changed meaning";
    EXPECT_DOUBLE_EQ(p[5].y(), 30.0);

    // While the math worker does not answer, the row's last value comes again
    // (a repeat, not current): no flat line of it, the curve breaks as the
    // row's log column does, and goes on with the worker's next value.
    for (int i = 0; i < 3; ++i) {
        auto r = snapshot(def.id, t + 6000 + 1000.0 * i, 30);
        r.repeat = true;
        r.stale = true;
        panel->on_math_channels_updated({r});
        panel->on_sample_tick();
    }
    const std::size_t held = m->linear.points.size();
    ASSERT_GT(held, 6u);
    for (std::size_t i = 6; i < held; ++i) {
        EXPECT_TRUE(std::isnan(m->linear.points.live_begin()[i].y())) << "the last value drawn on at " << i;
    }
    panel->on_math_channels_updated({snapshot(def.id, t + 9000, 20.7)});
    panel->on_sample_tick();
    EXPECT_DOUBLE_EQ(m->linear.points.live_begin()[m->linear.points.size() - 1].y(), 20.7);
}

TEST_F(graph_panel_test, showing_a_channel_again_draws_it) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    panel->on_live_view_changed(false);
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 3000, 1}, {t - 2000, 2}, {t - 1000, 3}});
    panel->set_x_range_ms(t - 10'000, t + 10'000);
    panel->on_render_tick();
    EXPECT_EQ(panel->curve_point_count(id), 3);
    panel->on_graph_channel_toggled(id, false);
    EXPECT_FALSE(panel->is_shown(id));
    panel->on_graph_channel_toggled(id, true);
    panel->on_render_tick();
    // Same window and count as before: the new curve must still be filled.
    EXPECT_EQ(panel->curve_point_count(id), 3);
}

TEST_F(graph_panel_test, log_y_with_values_at_or_below_zero) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 4000, 10}, {t - 3000, -5}, {t - 2000, 0}, {t - 1000, 100}});
    panel->log_y_check()->setChecked(true);
    EXPECT_GE(panel->y_lo(), 1e-10);
    EXPECT_EQ(panel->plot_widget()->yAxis->scaleType(), QCPAxis::stLogarithmic);
    panel->on_render_tick();
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->positive.points.size(), 3u);  // 10, one marker, 100
    EXPECT_EQ(panel->curve_point_count(id), 2);
    EXPECT_GT(panel->y_lo(), 0);
    EXPECT_LE(panel->y_lo(), 5.0);
    EXPECT_GE(panel->y_hi(), 200.0);
    panel->log_y_check()->setChecked(false);
    EXPECT_EQ(panel->plot_widget()->yAxis->scaleType(), QCPAxis::stLinear);
}

TEST_F(graph_panel_test, curves_stay_out_of_the_plots_hidden_legend) {
    show_channel();
    ASSERT_EQ(panel->legend_channel_ids(), QStringList{QStringLiteral("E100:00")});
    EXPECT_EQ(panel->plot_widget()->legend->itemCount(), 0);
}

// Select All on hundreds of channels, or hundreds of devices arriving with their
// stored ticks: the legend, which lists and measures every shown channel, is built
// once for the burst, on the next event-loop turn, and then holds them all.
TEST_F(graph_panel_test, a_burst_of_toggles_builds_the_legend_once) {
    QStringList ids;
    for (int d = 0; d < 40; ++d) {
        const auto info = device(QStringLiteral("E%1").arg(200 + d), 8);
        for (const auto& c : info.channels) {
            config->set_graph_checked(c.id, d % 2 == 0);
            if (d % 2 == 0) ids << c.id;
        }
        panel->on_device_added(info);
    }
    QCoreApplication::processEvents();
    const int after_arrivals = panel->legend_build_count();
    EXPECT_EQ(panel->legend_channel_ids().size(), ids.size());

    // Select All over every channel, then Select None over half of them.
    for (int d = 0; d < 40; ++d) {
        for (int c = 0; c < 8; ++c) {
            panel->on_graph_channel_toggled(QStringLiteral("E%1:%2").arg(200 + d).arg(c, 2, 10, QLatin1Char('0')),
                                            true);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->legend_build_count(), after_arrivals + 1);
    EXPECT_EQ(panel->legend_channel_ids().size(), 320);
    for (int d = 0; d < 20; ++d) {
        for (int c = 0; c < 8; ++c) {
            panel->on_graph_channel_toggled(QStringLiteral("E%1:%2").arg(200 + d).arg(c, 2, 10, QLatin1Char('0')),
                                            false);
        }
    }
    // A reader of the legend sees it as it stands, before the event loop gets to it.
    EXPECT_EQ(panel->legend_channel_ids().size(), 160);
    EXPECT_EQ(panel->legend_widget()->current_entries().size(), 160);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->legend_build_count(), after_arrivals + 2);
}

TEST_F(graph_panel_test, legend_entry_opens_line_style_and_stores_it) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    ASSERT_EQ(panel->legend_channel_ids(), QStringList{id});
    ui::graph_panel::dialogs d;
    d.run_line_style = [](ui::line_style_dialog& dialog) {
        dialog.style_combo()->setCurrentIndex(4);
        dialog.width_spin()->setValue(3.0);
        return static_cast<int>(QDialog::Accepted);
    };
    panel->set_dialogs(d);
    panel->on_legend_entry_clicked(0);
    EXPECT_EQ(panel->pen_of(id).style(), Qt::DashDotDotLine);
    EXPECT_EQ(config->graph_line_style(id), static_cast<int>(Qt::DashDotDotLine));
    EXPECT_DOUBLE_EQ(config->graph_line_width(id), 3.0);
    // Cancel keeps the pen; a stale index does nothing.
    d.run_line_style = [](ui::line_style_dialog& dialog) {
        dialog.style_combo()->setCurrentIndex(1);
        return static_cast<int>(QDialog::Rejected);
    };
    panel->set_dialogs(d);
    panel->on_legend_entry_clicked(0);
    EXPECT_EQ(panel->pen_of(id).style(), Qt::DashDotDotLine);
    panel->on_legend_entry_clicked(5);
}

// Celsius, then Fahrenheit, then kelvin on the Configuration tab: the curve is
// one curve in kelvin, labelled kelvin; no point keeps an older unit.
TEST_F(graph_panel_test, unit_change_converts_the_history_and_shows_in_the_legend) {
    config->set_graph_y_axis_label(QStringLiteral("My sensors"));
    panel->on_config_reset();
    const QString id = QStringLiteral("E100:00");
    config->set_graph_checked(id, true);
    auto info = device(QStringLiteral("E100"), 1);
    info.channels[0].unit = QStringLiteral("\u00B0C");
    panel->on_device_added(info);
    const auto* legend = panel->legend_widget();
    ASSERT_EQ(legend->current_entries().size(), 1);
    EXPECT_TRUE(legend->current_entries()[0].label.endsWith(QStringLiteral("[\u00B0C]")))
        << legend->current_entries()[0].label.toStdString();
    // The unit is the entry's end that the legend keeps whole.
    EXPECT_EQ(legend->current_entries()[0].tail, QStringLiteral(" [\u00B0C]"));

    // 20, 21, ... 28 degC, as the poller sends them in the unit of the moment.
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000;
    for (int i = 0; i < 9; ++i) {
        const double c = 20 + i;
        const auto [v, unit] = i < 3   ? std::pair{c, QStringLiteral("\u00B0C")}
                               : i < 6 ? std::pair{c * 1.8 + 32, QStringLiteral("\u00B0F")}
                                       : std::pair{c + 273.15, QStringLiteral("K")};
        panel->on_channels_updated(QString(), {snapshot(id, t + i * 1000.0, v, true, unit)});
        panel->on_sample_tick();
    }
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->linear.points.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(s->linear.points.live_begin()[i].y(), 293.15 + static_cast<double>(i), 1e-6) << i;
    }
    panel->set_x_range_ms(t - 1000, t + 10'000);
    panel->on_render_tick();
    auto data = panel->plot_widget()->graph(0)->data();
    int breaks = 0;
    for (auto d = data->constBegin(); d != data->constEnd(); ++d) {
        breaks += std::isnan(d->value) ? 1 : 0;
        if (!std::isnan(d->value)) {
            EXPECT_GT(d->value, 290.0) << "a point in an older unit";
        }
    }
    EXPECT_EQ(breaks, 0);
    EXPECT_EQ(panel->curve_point_count(id), 9);
    EXPECT_GT(panel->y_lo(), 280.0);
    // The legend as it stands once the changes so far are in.
    legend = panel->legend_widget();
    ASSERT_EQ(legend->current_entries().size(), 1);
    EXPECT_TRUE(legend->current_entries()[0].label.endsWith(QStringLiteral("[K]")))
        << legend->current_entries()[0].label.toStdString();
    EXPECT_FALSE(panel->unit_note_label()->isVisible());
    // The user's Y-axis label stays.
    EXPECT_EQ(panel->plot_widget()->yAxis->label(), QStringLiteral("My sensors"));
}

// Readings swinging across what the chosen unit can express (below absolute zero
// in K): those out of range break the curve where they were read, and the history
// keeps every point and its unit; no note of a cleared history.
TEST_F(graph_panel_test, readings_out_of_range_break_the_curve_and_keep_the_history) {
    const QString id = QStringLiteral("E100:00");
    config->set_graph_checked(id, true);
    auto info = device(QStringLiteral("E100"), 1);
    info.channels[0].unit = QStringLiteral("\u00B0C");
    panel->on_device_added(info);
    const double t = QDateTime::currentMSecsSinceEpoch() - 20'000;
    int kept = 0;
    for (int i = 0; i < 18; ++i) {
        const bool beyond = i % 3 == 1;
        core::channel_snapshot s = snapshot(id, t + i * 1000.0, beyond ? std::nan("") : 1.0 + i, !beyond, "K");
        s.unconverted = beyond;
        if (beyond) s.error = QStringLiteral("Out Of Range");
        panel->on_channels_updated(QString(), {s});
        panel->on_sample_tick();
        kept += beyond ? 0 : 1;
    }
    const auto* s = panel->series_of(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->unit, QStringLiteral("K"));
    std::size_t values = 0;
    std::size_t breaks = 0;
    for (auto p = s->linear.points.live_begin(); p != s->linear.points.live_end(); ++p) {
        (std::isnan(p->y()) ? breaks : values) += 1;
    }
    EXPECT_EQ(values, static_cast<std::size_t>(kept)) << "the whole history";
    EXPECT_EQ(breaks, 6u) << "one break where each reading out of range was read";
    EXPECT_FALSE(panel->unit_note_label()->isVisible());
}

// A math channel's unit is a name for values that stay what they were: a new
// one clears the history, with a note, instead of labelling it anew.
TEST_F(graph_panel_test, a_math_unit_that_changes_clears_its_history_with_a_note) {
    core::math_channel_def def;
    def.id = QStringLiteral("MATH:1");
    def.name = QStringLiteral("Sum");
    def.unit = QStringLiteral("arb.unit");
    config->set_graph_checked(def.id, true);
    panel->on_math_channel_defs_changed({def});
    const double t = QDateTime::currentMSecsSinceEpoch() - 5000;
    for (int i = 0; i < 3; ++i) {
        panel->on_math_channels_updated({snapshot(def.id, t + i * 1000.0, 5, true, def.unit)});
        panel->on_sample_tick();
    }
    panel->set_x_range_ms(t - 1000, t + 5000);
    panel->on_render_tick();
    EXPECT_EQ(panel->curve_point_count(def.id), 3);

    def.unit = QStringLiteral("\u00B0C");
    panel->on_math_channel_defs_changed({def});
    EXPECT_EQ(panel->series_of(def.id)->linear.live_points(), 0u);
    EXPECT_EQ(panel->curve_point_count(def.id), 0);
    QLabel* note = panel->unit_note_label();
    EXPECT_TRUE(note->isVisible());
    EXPECT_TRUE(note->text().contains(QStringLiteral("arb.unit")) && note->text().contains(def.unit))
        << note->text().toStdString();
    const auto entries = panel->legend_widget()->current_entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].label.endsWith(QStringLiteral("[\u00B0C]"))) << entries[0].label.toStdString();
    // Reset takes the note away.
    panel->on_reset_graph_clicked();
    EXPECT_FALSE(note->isVisible());
}

// Names and units come from files and devices: the note quotes each cut, so
// a unit of any length leaves the note a line a person can read.
TEST_F(graph_panel_test, the_unit_note_quotes_a_long_name_and_units_cut) {
    core::math_channel_def def;
    def.id = QStringLiteral("MATH:2");
    def.name = QString(5000, QLatin1Char('n'));
    def.unit = QString(5000, QLatin1Char('a'));
    config->set_graph_checked(def.id, true);
    panel->on_math_channel_defs_changed({def});
    const double t = QDateTime::currentMSecsSinceEpoch() - 5000;
    panel->on_math_channels_updated({snapshot(def.id, t, 5, true, def.unit)});
    panel->on_sample_tick();
    def.unit = QString(5000, QLatin1Char('b'));
    panel->on_math_channel_defs_changed({def});
    QLabel* note = panel->unit_note_label();
    ASSERT_TRUE(note->isVisible());
    const QString text = note->text();
    EXPECT_LT(text.size(), 400) << text.size();
    EXPECT_TRUE(text.contains(QStringLiteral("aaaa\u2026")) && text.contains(QStringLiteral("bbbb\u2026")) &&
                text.contains(QStringLiteral("nnnn\u2026")))
        << text.left(300).toStdString();
}

TEST_F(graph_panel_test, hint_says_a_double_click_opens_the_style_dialog) {
    QString hint;
    for (const auto* label : panel->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("legend"))) {
            hint = label->text();
        }
    }
    ASSERT_FALSE(hint.isEmpty());
    EXPECT_TRUE(hint.contains(QStringLiteral("Double-click legend entry: edit style"))) << hint.toStdString();
    EXPECT_FALSE(hint.contains(QStringLiteral("   Click legend"))) << hint.toStdString();
}

TEST_F(graph_panel_test, memory_tooltip_tells_the_resident_cost) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    std::vector<std::pair<double, double>> readings;
    for (int i = 0; i < 64; ++i) {
        readings.emplace_back(t - 64'000 + i * 1000.0, i);
    }
    feed(id, readings);
    const std::size_t points = panel->series_of(id)->counted_points();
    // The label keeps 16 bytes a point; the tooltip gives the real figure.
    EXPECT_EQ(panel->memory_text_label()->text(), ui::graph::memory_text(16.0 * static_cast<double>(points)));
    const QString tip = panel->memory_text_label()->toolTip();
    EXPECT_TRUE(tip.contains(ui::graph::memory_text(ui::graph::resident_bytes_per_point * static_cast<double>(points))))
        << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("24 bytes a point"))) << tip.toStdString();
}

TEST_F(graph_panel_test, removed_device_keeps_history_ending_in_one_marker) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 1000, 1}});
    panel->on_device_removed(QStringLiteral("E100"));
    panel->on_device_added(device(QStringLiteral("E100"), 1));
    panel->on_device_removed(QStringLiteral("E100"));
    const auto* s = panel->series_of(id);
    ASSERT_EQ(s->linear.points.size(), 2u);
    EXPECT_TRUE(std::isnan(s->linear.points.back().y()));
}

TEST_F(graph_panel_test, reset_empties_stores_and_keeps_channels) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 1000, 1}, {t, 2}});
    panel->on_render_tick();
    panel->on_reset_graph_clicked();
    EXPECT_TRUE(panel->series_of(id)->linear.points.empty());
    EXPECT_TRUE(panel->is_shown(id));
    EXPECT_EQ(panel->curve_point_count(id), 0);
    EXPECT_EQ(panel->memory_text_label()->text(), QStringLiteral("~0 B"));
}

TEST_F(graph_panel_test, global_budget_bounds_all_stores) {
    show_channel(QStringLiteral("E100"), 3);
    panel->set_point_budget(3000);
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000'000;
    for (int i = 0; i < 5000; ++i) {
        QList<core::channel_snapshot> snaps;
        for (int c = 0; c < 3; ++c) {
            snaps << snapshot(core::make_channel_id(QStringLiteral("E100"), c), t + i * 1000.0, i);
        }
        panel->on_channels_updated(QStringLiteral("E100"), snaps);
        panel->on_sample_tick();
    }
    std::size_t total = 0;
    for (int c = 0; c < 3; ++c) {
        total += panel->series_of(core::make_channel_id(QStringLiteral("E100"), c))->counted_points();
    }
    EXPECT_LE(total, 3000u);
    EXPECT_GT(total, 1000u);
}

TEST_F(graph_panel_test, auto_scale_x_shows_the_history_the_levels_keep) {
    show_channel(QStringLiteral("E100"), 1);
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch() - 20'000'000;
    core::channel_points batch;
    batch.channel_id = id;
    for (int i = 0; i < 20'000; ++i) {
        batch.points << QPointF(t + i * 1000.0, i % 10);
    }
    panel->on_channel_points_batch_added({batch});
    const std::size_t levels = panel->series_of(id)->linear.level_points();
    // Room for the levels and 2,000 raw samples: the oldest raw samples go.
    panel->set_point_budget(levels + 2000);
    panel->on_sample_tick();
    const auto* s = panel->series_of(id);
    ASSERT_EQ(s->linear.points.size(), 2000u);
    ASSERT_GT(s->linear.points.front().x(), t + 17'000'000);
    panel->auto_scale_x_check()->setChecked(true);
    panel->on_render_tick();
    EXPECT_LT(panel->x_min_ms(), t + 1000);
}

// The poller's repeats of a still-fresh value, and a reading carried along
// with a sibling's update, are no new points: only readings are.
TEST_F(graph_panel_test, repeats_and_readings_sent_again_add_no_points) {
    show_channel(QStringLiteral("E100"), 2);
    const QString id = QStringLiteral("E100:00");
    const QString sibling = QStringLiteral("E100:01");
    const double t = QDateTime::currentMSecsSinceEpoch() - 10'000;
    auto repeat_of = [](core::channel_snapshot s, double at) {
        s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(at), QTimeZone::utc());
        s.repeat = true;
        return s;
    };
    const core::channel_snapshot first = snapshot(id, t, 5);
    panel->on_channels_updated(QStringLiteral("E100"), {first, snapshot(sibling, t, 1)});
    panel->on_sample_tick();
    for (int i = 1; i <= 5; ++i) {
        // Repeats on the following ticks, then the sibling updates alone.
        panel->on_channels_updated(QStringLiteral("E100"), {repeat_of(first, t + 33 * i)});
        panel->on_sample_tick();
    }
    panel->on_channels_updated(QStringLiteral("E100"), {first, snapshot(sibling, t + 500, 2)});
    panel->on_sample_tick();
    // In one delivery: a repeat after a new reading keeps the reading.
    const core::channel_snapshot second = snapshot(id, t + 1000, 6);
    panel->on_channels_updated(QStringLiteral("E100"), {second, repeat_of(second, t + 1033)});
    panel->on_sample_tick();
    const auto& q = panel->series_of(id)->linear.points;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.live_begin()[0], QPointF(t, 5));
    EXPECT_EQ(q.live_begin()[1], QPointF(t + 1000, 6));
    EXPECT_EQ(panel->series_of(sibling)->linear.points.size(), 2u);
}

TEST_F(graph_panel_test, poller_wiring_runs_intake_on_the_emitting_thread) {
    core::poller_handle handle;
    std::function<void(const core::device_info&)> added;
    std::function<void(const QString&)> removed;
    core::poller_handle::channels_updated_fn updated;
    Qt::ConnectionType type = Qt::AutoConnection;
    handle.bind_device_added = [&](QObject* ctx, core::poller_handle::device_added_fn fn) {
        EXPECT_EQ(ctx, panel.get());
        added = std::move(fn);
    };
    handle.bind_device_removed = [&](QObject*, core::poller_handle::serial_fn fn) { removed = std::move(fn); };
    handle.bind_channels_updated = [&](QObject*, core::poller_handle::channels_updated_fn fn, Qt::ConnectionType t) {
        updated = std::move(fn);
        type = t;
    };
    panel->connect_poller(handle);
    ASSERT_TRUE(added && removed && updated);
    EXPECT_EQ(type, Qt::DirectConnection);

    config->set_graph_checked(QStringLiteral("E7:00"), true);
    added(device(QStringLiteral("E7"), 1));
    EXPECT_TRUE(panel->is_shown(QStringLiteral("E7:00")));
    const double t = QDateTime::currentMSecsSinceEpoch();
    // Readings from another thread: the two of one list, the later one wins.
    std::thread poller([&] {
        updated(QStringLiteral("E7"),
                {snapshot(QStringLiteral("E7:00"), t, 1), snapshot(QStringLiteral("E7:00"), t + 1, 2),
                 snapshot(QStringLiteral("E7:00"), t + 2, 3, false)});
    });
    poller.join();
    panel->on_sample_tick();
    const auto* s = panel->series_of(QStringLiteral("E7:00"));
    ASSERT_EQ(s->linear.points.size(), 1u);
    EXPECT_DOUBLE_EQ(s->linear.points.back().y(), 2);
    removed(QStringLiteral("E7"));
    EXPECT_TRUE(std::isnan(s->linear.points.back().y()));
}

TEST_F(graph_panel_test, calibration_choice_picks_the_uncalibrated_twin) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    config->set_apply_calibration(id, false);
    panel->on_channels_updated(QString(), {snapshot(id, t, 1), snapshot(id + QStringLiteral("_nc"), t, 9)});
    panel->on_sample_tick();
    EXPECT_DOUBLE_EQ(panel->series_of(id)->linear.points.back().y(), 9);
    // A reading for an id without a record is dropped.
    EXPECT_EQ(panel->series_of(id + QStringLiteral("_nc")), nullptr);
}

TEST_F(graph_panel_test, legend_order_and_math_channels) {
    config->set_graph_checked(QStringLiteral("E2:00"), true);
    config->set_graph_checked(QStringLiteral("E10:00"), true);
    config->set_graph_checked(QStringLiteral("MATH:2"), true);
    config->set_graph_checked(QStringLiteral("MATH:10"), true);
    panel->on_device_added(device(QStringLiteral("E2"), 1));
    panel->on_device_added(device(QStringLiteral("E10"), 1));
    core::math_channel_def a;
    a.id = QStringLiteral("MATH:2");
    a.name = QStringLiteral("Two");
    core::math_channel_def b;
    b.id = QStringLiteral("MATH:10");
    b.name = QStringLiteral("Ten");
    panel->on_math_channel_defs_changed({a, b});
    EXPECT_EQ(panel->legend_channel_ids(), (QStringList{"E10:00", "E2:00", "MATH:10", "MATH:2"}));
    // A definition that disappears takes its record and curve with it.
    panel->on_math_channel_defs_changed({b});
    EXPECT_EQ(panel->series_of(QStringLiteral("MATH:2")), nullptr);
    EXPECT_EQ(panel->legend_channel_ids(), (QStringList{"E10:00", "E2:00", "MATH:10"}));
    // Labels: the id padded to the longest shown id, then the description.
    const auto entries = panel->legend_widget()->current_entries();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[1].label, QStringLiteral("E2:00   -- Channel 0"));
}

TEST_F(graph_panel_test, hidden_gateway_hides_its_channels) {
    config->set_graph_checked(QStringLiteral("R1:00"), true);
    panel->on_device_added(device(QStringLiteral("R1"), 1, QStringLiteral("OST9")));
    EXPECT_TRUE(panel->is_shown(QStringLiteral("R1:00")));
    config->set_ostrel_hidden(QStringLiteral("OST9"), true);
    EXPECT_FALSE(panel->is_shown(QStringLiteral("R1:00")));
    config->set_ostrel_hidden(QStringLiteral("OST9"), false);
    EXPECT_TRUE(panel->is_shown(QStringLiteral("R1:00")));
}

// On a window 1024 pixels wide (the smallest the program is made for) the tab
// needs no sideways scrolling: its controls wrap onto more lines, the hint
// too, and the plot takes the width it is given. 700 pixels stand for that
// window with larger text (scale 1.5).
TEST_F(graph_panel_test, the_tab_fits_a_small_window_and_its_controls_wrap) {
    show_channel();
    for (const int width : {990, 700}) {
        panel->resize(width, 560);
        QApplication::processEvents();
        EXPECT_LE(panel->minimumSizeHint().width(), width);
        EXPECT_LE(panel->minimumSizeHint().height(), 560) << width;
        // Every control lies inside the panel, and the plot keeps its height.
        for (QWidget* w : panel->findChildren<QWidget*>()) {
            if (!w->isVisible() || w->parentWidget() == panel->plot_widget()) {
                continue;
            }
            const QRect r(w->mapTo(panel.get(), QPoint(0, 0)), w->size());
            EXPECT_TRUE(panel->rect().contains(r))
                << w->metaObject()->className() << " " << w->accessibleName().toStdString() << " at " << r.x() << ","
                << r.y() << " " << r.width() << "x" << r.height() << " in " << width;
        }
        EXPECT_GE(panel->plot_widget()->height(), 200) << width;
        EXPECT_LE(panel->plot_widget()->width(), width);
    }
}

// The time axis asks for as many ticks as its widest label leaves room for,
// measured again when the labels' font changes.
TEST_F(graph_panel_test, time_tick_count_follows_the_label_font) {
    QCustomPlot* plot = panel->plot_widget();
    plot->replot();
    const int wide = plot->xAxis->ticker()->tickCount();
    EXPECT_GT(wide, 2);
    QFont big = plot->xAxis->tickLabelFont();
    big.setPointSizeF(big.pointSizeF() * 3.0);
    plot->xAxis->setTickLabelFont(big);
    plot->replot();
    EXPECT_LT(plot->xAxis->ticker()->tickCount(), wide);
    plot->xAxis->setTickLabelFont(QFont(big.family(), big.pointSize() / 3));
    plot->replot();
    EXPECT_EQ(plot->xAxis->ticker()->tickCount(), wide);
}
