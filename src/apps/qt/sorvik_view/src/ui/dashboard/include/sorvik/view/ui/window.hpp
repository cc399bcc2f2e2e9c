#pragma once
// The program's single main window: seven tabs, a footer with the maker's
// logo and a Quit button; keeps the window geometry in the preferences.

#include <utility>
#include <vector>

#include <QMainWindow>
#include <QString>

#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"

class QLabel;
class QRect;
class QScrollArea;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace sorvik::view {
class config;
}

namespace sorvik::view::core {
class app_config;
class test_device_poller;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class source_panel;
class test_panel;
class logging_panel;
class big_view;
class graph_panel;
class network_panel;
class config_panel;
class about_panel;

class dashboard : public QMainWindow {
    Q_OBJECT

public:
    dashboard(core::app_config* config, const sorvik::view::config* settings, const core::poller_handle& handle,
              const core::theme& theme, QWidget* parent = nullptr);
    ~dashboard() override;

    // Attaches a test source that has just been created (before its thread starts).
    void connect_test_poller(core::test_device_poller* poller);
    // Detaches a test source that has been stopped.
    void disconnect_test_poller(core::test_device_poller* poller);
    void remove_test_device(const QString& serial);

    QTabWidget* tabs() const { return tab_widget_; }
    source_panel* sources() const { return source_panel_; }
    // The test source's panel, in no tab: made when first asked for.
    test_panel* test();
    logging_panel* logging() const { return logging_panel_; }
    big_view* big() const { return big_view_; }
    graph_panel* graph() const { return graph_panel_; }
    network_panel* network() const { return network_panel_; }

signals:
    void test_start_requested(sorvik::view::core::test_config config);
    void test_stop_requested();

protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The window's build, step by step.
    void make_geometry_timer(const sorvik::view::config& settings);
    QVBoxLayout* build_frame();
    void build_pages(const sorvik::view::config& settings, const core::theme& theme);
    void add_tabs();
    void attach_pages_as_shown();
    QWidget* build_footer();
    void connect_pollers();
    void share_math_channel_defs();
    // The minimum width, then the saved geometry or the window maximised.
    void size_to_screen();
    void save_geometry();
    void apply_tab_style();
    void update_logo();
    void on_config_reset();
    void schedule_geometry_save();
    // A tab of a scroll area around the page; one with a keyboard name is a
    // stop for Tab. The page, built and fed from the start, joins the window
    // when its tab is first shown.
    QScrollArea* add_scrolling_tab(QWidget* page, const QString& name, const QString& keyboard_name, const QIcon& icon,
                                   const QString& title);
    // Puts the page of the tab at index into its scroll area, once.
    void attach_page(int index);
    // The part of the screen's available area that the window itself may take,
    // its frame left out (empty without a screen).
    QRect available_area() const;
    // The minimum width holds one device card, bounded by the screen's width.
    void fit_minimum_to_screen();
    // Keeps a restored geometry inside the screen's available area.
    void fit_geometry_to_screen();

    core::theme theme_;
    QTabWidget* tab_widget_ = nullptr;
    source_panel* source_panel_ = nullptr;
    test_panel* test_panel_ = nullptr;
    logging_panel* logging_panel_ = nullptr;
    big_view* big_view_ = nullptr;
    graph_panel* graph_panel_ = nullptr;
    network_panel* network_panel_ = nullptr;
    config_panel* config_panel_ = nullptr;
    about_panel* about_panel_ = nullptr;
    // Pages whose tab has not been shown yet, by their scroll area: no parent
    // until then, so the window deletes them itself.
    std::vector<std::pair<QScrollArea*, QWidget*>> unattached_pages_;
    // Leaves the polish of those pages' widgets to their first showing.
    QObject* unshown_polish_ = nullptr;
    core::app_config* config_ = nullptr;
    core::poller_handle handle_;
    QLabel* logo_label_ = nullptr;
    QTimer* geometry_timer_ = nullptr;
    bool geometry_ready_ = false;
    int card_width_ = 0;
};

}  // namespace sorvik::view::ui
