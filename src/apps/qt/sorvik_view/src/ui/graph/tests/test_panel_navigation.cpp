#include "graph_panel_fixture.hpp"

#include <QTextDocumentFragment>

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

TEST_F(graph_panel_test, wheel_zoom_three_times_keeps_the_middle) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    panel->set_x_range_ms(t - 100'000, t);
    const QRect r = canvas();
    const QPoint middle(r.x() + r.width() / 2, r.center().y());
    const double fx = (middle.x() - r.x()) / static_cast<double>(r.width());
    const double under = panel->x_min_ms() + fx * 100'000;
    for (int i = 0; i < 3; ++i) {
        send_wheel(panel->plot_widget(), middle, 120);
    }
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 0.512 * 100'000, 1e-3);
    EXPECT_NEAR(panel->x_min_ms() + fx * (panel->x_max_ms() - panel->x_min_ms()), under, 1e-3);
    EXPECT_FALSE(panel->is_live_view());
    EXPECT_FALSE(panel->live_view_check()->isChecked());
    // The window box turns read-only and shows the visible width.
    EXPECT_FALSE(panel->window_spin()->isEnabled());
    EXPECT_EQ(panel->window_spin()->suffix(), QStringLiteral(" s"));
    // A zero vertical delta zooms out.
    send_wheel(panel->plot_widget(), middle, 0);
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 0.64 * 100'000, 1e-3);
}

TEST_F(graph_panel_test, drag_pans_and_freezes_the_live_view) {
    show_channel();
    panel->auto_scale_x_check()->setChecked(true);
    const double t = QDateTime::currentMSecsSinceEpoch();
    panel->set_x_range_ms(t - 60'000, t);
    const double lo = panel->x_min_ms();
    const double ylo = panel->y_lo();
    const QRect r = canvas();
    const QPoint start = r.center();
    QWidget* w = panel->plot_widget();
    send_mouse(w, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
    EXPECT_FALSE(panel->is_live_view());
    EXPECT_FALSE(panel->auto_scale_x_check()->isChecked());
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    send_mouse(w, QEvent::MouseMove, start + QPoint(r.width() / 4, r.height() / 2), Qt::NoButton, Qt::LeftButton);
    send_mouse(w, QEvent::MouseButtonRelease, start + QPoint(r.width() / 4, r.height() / 2), Qt::LeftButton,
               Qt::NoButton);
    // A quarter of the width to the right shows times a quarter window earlier.
    EXPECT_NEAR(panel->x_min_ms(), lo - 15'000, 1.0 + 60'000.0 / r.width());
    // Dragging down raises the Y range.
    EXPECT_GT(panel->y_lo(), ylo);
    // The live view stays frozen while new samples arrive.
    const double frozen = panel->x_min_ms();
    feed(QStringLiteral("E100:00"), {{t + 5000, 1}});
    panel->on_render_tick();
    EXPECT_DOUBLE_EQ(panel->x_min_ms(), frozen);
}

TEST_F(graph_panel_test, title_and_axis_labels_through_the_prompt) {
    ui::graph_panel::dialogs d;
    QString asked;
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString& text) {
        asked = title + QLatin1Char('|') + text;
        return std::optional<QString>(QStringLiteral("  Room temperatures  "));
    };
    panel->set_dialogs(d);
    panel->edit_plot_text(0);
    EXPECT_EQ(asked, QStringLiteral("Enter graph title|Untitled Graph"));
    EXPECT_EQ(panel->plot_title(), QStringLiteral("Room temperatures"));
    EXPECT_EQ(config->graph_title(), QStringLiteral("Room temperatures"));
    panel->edit_plot_text(2);
    EXPECT_EQ(panel->plot_widget()->yAxis->label(), QStringLiteral("Room temperatures"));
    EXPECT_EQ(config->graph_y_axis_label(), QStringLiteral("Room temperatures"));
    // Cancelled: nothing changes.
    d.prompt_text = [](QWidget*, const QString&, const QString&, const QString&) { return std::optional<QString>(); };
    panel->set_dialogs(d);
    panel->edit_plot_text(1);
    EXPECT_EQ(panel->plot_widget()->xAxis->label(), QStringLiteral("Time"));
}

// A left double-click on the title or an axis opens its prompt; another button does not.
TEST_F(graph_panel_test, double_clicks_on_title_and_axes_open_their_prompts) {
    QStringList asked;
    ui::graph_panel::dialogs d;
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString&) {
        asked << title;
        return std::optional<QString>();
    };
    panel->set_dialogs(d);
    QCustomPlot* plot = panel->plot_widget();
    plot->replot(QCustomPlot::rpImmediateRefresh);
    QCPTextElement* title = nullptr;
    for (QCPLayoutElement* e : plot->plotLayout()->elements(true)) {
        if (auto* t = qobject_cast<QCPTextElement*>(e)) title = t;
    }
    ASSERT_NE(title, nullptr);
    const QRect area = canvas();
    const QPoint on_title = title->rect().center();
    const QPoint on_x_axis(area.center().x(), area.bottom() + 2);
    const QPoint on_y_axis(area.left() - 2, area.center().y());
    const auto double_click = [plot](QPoint at, Qt::MouseButton button) {
        QMouseEvent press(QEvent::MouseButtonPress, at, plot->mapToGlobal(at), button, button, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, plot->mapToGlobal(at), button, Qt::NoButton,
                            Qt::NoModifier);
        QMouseEvent twice(QEvent::MouseButtonDblClick, at, plot->mapToGlobal(at), button, button, Qt::NoModifier);
        QApplication::sendEvent(plot, &press);
        QApplication::sendEvent(plot, &release);
        QApplication::sendEvent(plot, &twice);
        QMouseEvent last(QEvent::MouseButtonRelease, at, plot->mapToGlobal(at), button, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(plot, &last);
    };
    double_click(on_title, Qt::LeftButton);
    double_click(on_x_axis, Qt::LeftButton);
    double_click(on_y_axis, Qt::LeftButton);
    EXPECT_EQ(asked, (QStringList{QStringLiteral("Enter graph title"), QStringLiteral("Enter X-axis label"),
                                  QStringLiteral("Enter Y-axis label")}));
    asked.clear();
    double_click(on_title, Qt::RightButton);
    double_click(on_x_axis, Qt::RightButton);
    EXPECT_TRUE(asked.isEmpty());
}

// Whatever greys the Window field while it holds the keyboard focus (a wheel
// zoom, a drag, Live view switched off, Auto scale X on), the focus lands on
// the plot, not in the next field with its text selected: the next key
// changes no field.
TEST_F(graph_panel_test, greying_the_window_field_keeps_the_focus_out_of_the_fields) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 1}, {t - 1000, 2}});
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    const QRect r = canvas();
    QWidget* plot = panel->plot_widget();
    const std::vector<std::pair<const char*, std::function<void()>>> causes = {
        {"wheel", [&] { send_wheel(plot, r.center(), 120); }},
        {"drag",
         [&] {
             QTest::mousePress(plot, Qt::LeftButton, Qt::NoModifier, r.center());
             QTest::mouseRelease(plot, Qt::LeftButton, Qt::NoModifier, r.center());
         }},
        {"live view off", [&] { panel->live_view_check()->setChecked(false); }},
        {"auto scale x", [&] { panel->auto_scale_x_check()->setChecked(true); }},
    };
    for (const auto& [name, cause] : causes) {
        panel->auto_scale_x_check()->setChecked(false);
        panel->live_view_check()->setChecked(true);
        ASSERT_TRUE(panel->window_spin()->isEnabled()) << name;
        panel->window_spin()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(panel->window_spin()->hasFocus()) << name;
        const int interval = panel->sample_interval_spin()->value();
        cause();
        EXPECT_FALSE(panel->window_spin()->isEnabled()) << name;
        EXPECT_EQ(QApplication::focusWidget(), plot)
            << name << ": focus in "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_5);
        EXPECT_EQ(panel->sample_interval_spin()->value(), interval) << name;
        auto* interval_edit = panel->sample_interval_spin()->findChild<QLineEdit*>();
        ASSERT_NE(interval_edit, nullptr);
        EXPECT_EQ(interval_edit->selectedText(), QString()) << name;
    }
}

// A wheel over the plot, with Ctrl or without, leaves the keyboard focus on
// the plot, whether or not it greys the field that held it: Up twice then
// changes the Window field neither by typing nor by stepping.
TEST_F(graph_panel_test, a_wheel_over_the_plot_takes_the_focus_from_the_fields) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 1}, {t - 1000, 2}});
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    const QRect r = canvas();
    QWidget* plot = panel->plot_widget();
    struct wheel_case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        bool live;
        QWidget* field;
    };
    const wheel_case cases[] = {
        {"ctrl+wheel, live", Qt::ControlModifier, true, panel->window_spin()},
        {"ctrl+wheel, frozen", Qt::ControlModifier, false, panel->sample_interval_spin()},
        {"wheel, frozen", Qt::NoModifier, false, panel->sample_interval_spin()},
    };
    for (const wheel_case& c : cases) {
        panel->auto_scale_x_check()->setChecked(false);
        panel->live_view_check()->setChecked(c.live);
        c.field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(c.field->hasFocus()) << c.name;
        const int window = config->live_window_secs();
        const int interval = panel->sample_interval_spin()->value();
        QWheelEvent e(QPointF(r.center()), plot->mapToGlobal(QPointF(r.center())), QPoint(), QPoint(0, 120),
                      Qt::NoButton, c.modifiers, Qt::NoScrollPhase, false);
        QApplication::sendEvent(plot, &e);
        EXPECT_EQ(QApplication::focusWidget(), plot)
            << c.name << ": focus in "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        // The keys move the plot (the greyed Window field shows its width):
        // no field takes them, nothing is stored.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
        EXPECT_EQ(config->live_window_secs(), window) << c.name;
        EXPECT_EQ(panel->sample_interval_spin()->value(), interval) << c.name;
    }
}

// 200 wheel steps in stop where the time labels still tell milliseconds
// apart; 200 out stop at the buffer's length. Ctrl with plus or minus does the
// same for the values: in to where their labels are told apart, out to where
// the values in view fill ten pixel rows. No tick label repeats at either end.
TEST_F(graph_panel_test, zoom_stops_where_labels_stay_distinct_and_at_the_buffer) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 20.0}, {t - 1000, 20.5}});
    panel->on_render_tick();
    const QRect r = canvas();
    QCustomPlot* plot = panel->plot_widget();
    for (int i = 0; i < 200; ++i) {
        send_wheel(plot, QPoint(r.x() + r.width() / 3, r.center().y()), 120);
    }
    EXPECT_GE(panel->x_max_ms() - panel->x_min_ms(), 50.0 - 1e-6);
    EXPECT_LE(panel->x_max_ms() - panel->x_min_ms(), 100.0);
    plot->replot();
    expect_distinct_labels(plot->xAxis, "zoomed in");
    for (int i = 0; i < 200; ++i) {
        send_wheel(plot, r.center(), -120);
    }
    const double buffer_ms = panel->buffer_days_spin()->value() * 86'400'000.0;
    EXPECT_LE(panel->x_max_ms() - panel->x_min_ms(), buffer_ms + 1.0);
    EXPECT_GE(panel->x_max_ms() - panel->x_min_ms(), 0.8 * buffer_ms);
    plot->replot();
    expect_distinct_labels(plot->xAxis, "zoomed out");

    plot->setFocus();
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(plot, Qt::Key_Plus, Qt::ControlModifier);
    }
    const double m = std::max(std::abs(panel->y_lo()), std::abs(panel->y_hi()));
    EXPECT_GE(panel->y_hi() - panel->y_lo(), m * 1e-4 * (1 - 1e-9));
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    plot->replot();
    expect_distinct_labels(plot->yAxis, "values zoomed in");

    // 200 steps out stop where the values in view (20 to 20.5, shown as auto
    // scale shows them) would fill ten pixel rows; the curve stays there.
    for (int i = 0; i < 200; ++i) {
        QTest::keyClick(plot, Qt::Key_Minus, Qt::ControlModifier);
    }
    const double fit = 0.5 * 1.2;
    EXPECT_LE(panel->y_hi() - panel->y_lo(), fit * r.height() / 10 * (1 + 1e-9));
    EXPECT_GE(panel->y_hi() - panel->y_lo(), 0.8 * fit * r.height() / 10);
    EXPECT_LT(panel->y_lo(), 20.0);
    EXPECT_GT(panel->y_hi(), 20.5);
    // The wheel with Ctrl, out at the pointer, stops there too.
    for (int i = 0; i < 200; ++i) {
        QWheelEvent e(QPointF(r.center()), plot->mapToGlobal(QPointF(r.center())), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(plot, &e);
    }
    EXPECT_LE(panel->y_hi() - panel->y_lo(), fit * r.height() / 10 * (1 + 1e-9));
    plot->replot();
    expect_distinct_labels(plot->yAxis, "values zoomed out");
}

// With the keyboard focus on the plot: plus and minus zoom the time about the
// middle, the arrows pan, Home goes back to the live view with the values
// scaled to fit. The plot is a Tab stop with a name and shows its focus.
TEST_F(graph_panel_test, keys_zoom_pan_and_reset_the_plot) {
    show_channel();
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(QStringLiteral("E100:00"), {{t - 2000, 20.0}, {t - 1000, 21.0}});
    QCustomPlot* plot = panel->plot_widget();
    EXPECT_TRUE(plot->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(plot->accessibleName().isEmpty());
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    plot->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(plot->hasFocus());
    // The focus mark: a frame around the plot in the colour of every focus
    // mark, which stands out 3:1 from the window around it in both themes.
    auto frame_pixel = [&] {
        QWidget* frame = panel->plot_focus_mark();
        return frame->grab().toImage().pixelColor(frame->width() / 2, 1);
    };
    const QPalette shown = panel->palette();
    for (const bool dark : {false, true}) {
        const QPalette pal = dark ? theme.dark_palette() : theme.light_palette();
        panel->setPalette(pal);
        const QColor mark = frame_pixel();
        EXPECT_EQ(mark, core::theme::focus_mark(pal)) << (dark ? "dark" : "light");
        EXPECT_GE(core::theme::contrast(mark, pal.color(QPalette::Window)), core::theme::mark_contrast)
            << (dark ? "dark " : "light ") << mark.name().toStdString();
    }
    panel->setPalette(shown);
    const QColor highlight = frame_pixel();
    panel->set_x_range_ms(t - 100'000, t);
    const double mid = t - 50'000;
    QTest::keyClick(plot, Qt::Key_Plus);
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 80'000, 1e-3);
    EXPECT_NEAR((panel->x_min_ms() + panel->x_max_ms()) / 2, mid, 1.0);
    EXPECT_FALSE(panel->is_live_view());
    QTest::keyClick(plot, Qt::Key_Minus);
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), 100'000, 1e-3);
    QTest::keyClick(plot, Qt::Key_Left);
    EXPECT_NEAR(panel->x_min_ms(), t - 110'000, 1.0);
    QTest::keyClick(plot, Qt::Key_Right);
    QTest::keyClick(plot, Qt::Key_Right);
    EXPECT_NEAR(panel->x_min_ms(), t - 90'000, 1.0);
    const double ylo = panel->y_lo();
    QTest::keyClick(plot, Qt::Key_Up);
    EXPECT_GT(panel->y_lo(), ylo);
    EXPECT_FALSE(panel->auto_scale_y_check()->isChecked());
    QTest::keyClick(plot, Qt::Key_Down);
    EXPECT_NEAR(panel->y_lo(), ylo, 1e-9 * std::max(1.0, std::abs(ylo)));
    QTest::keyClick(plot, Qt::Key_Home);
    EXPECT_TRUE(panel->is_live_view());
    EXPECT_TRUE(panel->live_view_check()->isChecked());
    EXPECT_TRUE(panel->auto_scale_y_check()->isChecked());
    EXPECT_NEAR(panel->x_max_ms() - panel->x_min_ms(), config->live_window_secs() * 1000.0, 1.0);
    // Tab goes on from the plot.
    QTest::keyClick(plot, Qt::Key_Tab);
    EXPECT_FALSE(plot->hasFocus());
    EXPECT_NE(frame_pixel(), highlight);
}

// The menu key on the plot opens the graph's menu: the title and each axis
// label are edited from it, each channel's line style opens with the
// channel named, and the zoom is reset.
TEST_F(graph_panel_test, the_graph_menu_reaches_titles_line_styles_and_the_zoom) {
    show_channel(QStringLiteral("E100"), 2);
    config->set_graph_checked(QStringLiteral("E100:01"), true);
    panel->on_graph_channel_toggled(QStringLiteral("E100:01"), true);
    ASSERT_EQ(panel->legend_channel_ids().size(), 2);
    QString pick;
    QStringList offered;
    std::vector<QString> prompts;
    QString styled;
    ui::graph_panel::dialogs d;
    d.run_menu = [&](QMenu& menu, QPoint) -> QAction* {
        offered.clear();
        for (QAction* a : menu.actions()) {
            if (!a->isSeparator()) {
                offered << a->text();
            }
        }
        for (QAction* a : menu.actions()) {
            if (a->text().startsWith(pick)) {
                return a;
            }
        }
        return nullptr;
    };
    d.prompt_text = [&](QWidget*, const QString& title, const QString&, const QString&) -> std::optional<QString> {
        prompts.push_back(title);
        return QStringLiteral("New %1").arg(prompts.size());
    };
    d.run_line_style = [&](ui::line_style_dialog& dialog) {
        styled = dialog.channel_name_label()->text();
        EXPECT_TRUE(dialog.channel_name_label()->isVisibleTo(&dialog));
        dialog.width_spin()->setValue(3.0);
        return int(QDialog::Accepted);
    };
    panel->set_dialogs(std::move(d));
    QCustomPlot* plot = panel->plot_widget();
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    plot->setFocus(Qt::TabFocusReason);

    pick = QStringLiteral("Edit graph title");
    QTest::keyClick(plot, Qt::Key_Menu);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], QStringLiteral("Enter graph title"));
    EXPECT_EQ(panel->plot_title(), QStringLiteral("New 1"));
    pick = QStringLiteral("Edit X-axis label");
    QTest::keyClick(plot, Qt::Key_F10, Qt::ShiftModifier);
    pick = QStringLiteral("Edit Y-axis label");
    QTest::keyClick(plot, Qt::Key_Menu);
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(plot->xAxis->label(), QStringLiteral("New 2"));
    EXPECT_EQ(plot->yAxis->label(), QStringLiteral("New 3"));
    EXPECT_EQ(offered.size(), 6) << offered.join(QStringLiteral(" | ")).toStdString();

    const QString second = panel->legend_channel_ids()[1];
    pick = QStringLiteral("Line style of %1").arg(panel->name_of(second));
    QTest::keyClick(plot, Qt::Key_Menu);
    EXPECT_TRUE(styled.contains(panel->name_of(second))) << styled.toStdString();
    EXPECT_DOUBLE_EQ(panel->pen_of(second).widthF(), 3.0);
    EXPECT_DOUBLE_EQ(config->graph_line_width(second), 3.0);
    EXPECT_NE(panel->pen_of(panel->legend_channel_ids()[0]).widthF(), 3.0);

    panel->set_x_range_ms(QDateTime::currentMSecsSinceEpoch() - 5000.0, QDateTime::currentMSecsSinceEpoch());
    panel->live_view_check()->setChecked(false);
    pick = QStringLiteral("Reset zoom");
    QTest::keyClick(plot, Qt::Key_Menu);
    EXPECT_TRUE(panel->is_live_view());
}

// However long a channel's alias, the graph's menu stays well inside a
// 1024 px wide screen: its entry shows the start of the name (an ampersand as
// itself), its tooltip and
// status tip give the whole name (literally, markup and all), and the line
// style dialog it opens, as narrow, shows the start of the name and gives it
// whole as its tooltip. A short name stays whole.
TEST_F(graph_panel_test, the_graph_menu_fits_the_screen_with_a_long_alias) {
    show_channel(QStringLiteral("E100"), 3);
    for (const char* id : {"E100:01", "E100:02"}) {
        config->set_graph_checked(QString::fromLatin1(id), true);
        panel->on_graph_channel_toggled(QString::fromLatin1(id), true);
    }
    const QStringList ids = panel->legend_channel_ids();
    ASSERT_EQ(ids.size(), 3);
    const QString unbroken(32767, QLatin1Char('W'));
    const QString marked = QStringLiteral("<b>Boiler</b> & room ").repeated(400).trimmed();
    const QString short_name = QStringLiteral("Inlet");
    const QStringList aliases = {unbroken, marked, short_name};
    for (int i = 0; i < 3; ++i) {
        config->set_alias(ids[i], aliases[i]);
    }
    QList<QString> entry_texts, tips, status_tips;
    int menu_width = 0;
    int pick = -1;
    QString styled;
    ui::graph_panel::dialogs d;
    d.run_menu = [&](QMenu& menu, QPoint) -> QAction* {
        menu_width = menu.sizeHint().width();
        QList<QAction*> styles;
        for (QAction* a : menu.actions()) {
            if (a->text().startsWith(QStringLiteral("Line style of "))) {
                styles << a;
            }
        }
        entry_texts.clear();
        tips.clear();
        status_tips.clear();
        for (QAction* a : styles) {
            entry_texts << a->text();
            tips << a->toolTip();
            status_tips << a->statusTip();
        }
        EXPECT_TRUE(menu.toolTipsVisible());
        return pick >= 0 && pick < styles.size() ? styles[pick] : nullptr;
    };
    QString styled_tip;
    int dialog_width = 0;
    d.run_line_style = [&](ui::line_style_dialog& dialog) {
        styled = dialog.channel_name_label()->text();
        styled_tip = dialog.channel_name_label()->toolTip();
        dialog_width = dialog.minimumSizeHint().width();
        return int(QDialog::Rejected);
    };
    panel->set_dialogs(std::move(d));
    QCustomPlot* plot = panel->plot_widget();
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    plot->setFocus(Qt::TabFocusReason);

    QTest::keyClick(plot, Qt::Key_Menu);
    ASSERT_EQ(entry_texts.size(), 3);
    EXPECT_GT(menu_width, 0);
    EXPECT_LE(menu_width, 1016);
    for (int i = 0; i < 2; ++i) {
        const QString whole = QStringLiteral("Line style of %1...").arg(aliases[i]);
        SCOPED_TRACE(i);
        EXPECT_LT(entry_texts[i].size(), 200);
        EXPECT_TRUE(entry_texts[i].startsWith(QStringLiteral("Line style of ") + aliases[i].left(3)));
        EXPECT_EQ(status_tips[i], whole);
        EXPECT_EQ(QTextDocumentFragment::fromHtml(tips[i]).toPlainText(), whole);
    }
    EXPECT_TRUE(Qt::mightBeRichText(tips[1]));
    // The ampersands of the name are shown, none marks a key.
    EXPECT_TRUE(entry_texts[1].contains(QStringLiteral("&& room")));
    EXPECT_FALSE(QString(entry_texts[1]).remove(QStringLiteral("&&")).contains(QLatin1Char('&')));
    EXPECT_EQ(entry_texts[2], QStringLiteral("Line style of Inlet..."));
    EXPECT_TRUE(status_tips[2].isEmpty());

    pick = 0;
    QTest::keyClick(plot, Qt::Key_Menu);
    EXPECT_TRUE(styled.startsWith(QStringLiteral("Channel: WWW"))) << styled.left(100).toStdString();
    EXPECT_EQ(styled_tip, QStringLiteral("Channel: %1").arg(unbroken));
    EXPECT_GT(dialog_width, 0);
    EXPECT_LE(dialog_width, 1016);
}
