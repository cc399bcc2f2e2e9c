// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/window.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/duration_limits.hpp"
#include "sorvik/view/ui/about_panel.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"

namespace sorvik::view::ui {

dashboard::dashboard(core::app_config* config, const sorvik::view::config* settings, const core::poller_handle& handle,
                     const core::theme& theme, QWidget* parent)
    : QMainWindow(parent), theme_(theme), config_(config), handle_(handle) {
    setWindowTitle(QStringLiteral("SorvikView v%1").arg(about::version_text()));
    setWindowIcon(QIcon(QStringLiteral(":/svg/icon_sorvik_view_carree.svg")));

    geometry_timer_ = new QTimer(this);
    geometry_timer_->setSingleShot(true);
    geometry_timer_->setInterval(
        static_cast<int>(checked_ms(settings->ui_resize_save_debounce, "/ui/resize_save_debounce").count()));
    connect(geometry_timer_, &QTimer::timeout, this, &dashboard::save_geometry);

    auto* central = new QWidget(this);
    auto* central_layout = new QVBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    setCentralWidget(central);

    tab_widget_ = new QTabWidget;
    apply_tab_style();

    const auto repeat = config_->direct_mode()
                            ? checked_ms(settings->direct_repeat_interval, "/direct/service/repeat_interval")
                            : checked_ms(settings->repeat_interval, "/connection/repeat_interval");
    const auto confirm = checked_ms(settings->ui_calibration_confirm_timeout, "/ui/calibration_confirm_timeout");

    source_panel_ = new source_panel(
        config_, confirm, checked_ms(settings->ui_expression_validate_debounce, "/ui/expression_validate_debounce"),
        theme);
    test_panel_ = new test_panel;
    logging_panel_ =
        new logging_panel(config_, checked_ms(settings->ui_logging_counter_interval, "/ui/logging/counter_interval"),
                          checked_ms(settings->ui_logging_follow_interval, "/ui/logging/follow_interval"),
                          settings->ui_logging_write_bom, repeat, theme);
    big_view_ = new big_view(config_);
    graph_panel_ = new graph_panel(config_, checked_ms(settings->ui_render_interval, "/ui/render_interval"), theme);
    network_panel_ = new network_panel(
        config_,
        static_cast<int>(
            checked_ms(settings->ui_ostrel_admin_reenable_delay, "/ui/ostrel_admin_reenable_delay").count()),
        settings->ui_logging_write_bom, &theme_);
    config_panel_ = new config_panel(config_, QString::fromStdString(settings->connection_url),
                                     static_cast<int>(settings->connection_port), &theme, nullptr,
                                     /*build_now=*/false);
    about_panel_ = new about_panel(config_, theme);

    tab_widget_->addTab(source_panel_, QIcon(QStringLiteral(":/assets/svg/icon_sources.svg")), tr("Sources"));
    tab_widget_->addTab(logging_panel_, QIcon(QStringLiteral(":/assets/svg/icon_logging.svg")), tr("Logging"));
    // Many rows scroll at a legible size instead of forcing the window taller than the screen.
    auto* big_view_scroll = new QScrollArea;
    big_view_scroll->setObjectName(QStringLiteral("big_view_scroll"));
    big_view_scroll->setFrameShape(QFrame::NoFrame);
    big_view_scroll->setWidgetResizable(true);
    big_view_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    big_view_scroll->setWidget(big_view_);
    tab_widget_->addTab(big_view_scroll, QIcon(QStringLiteral(":/assets/svg/icon_big_view.svg")), tr("Big View"));
    tab_widget_->addTab(graph_panel_, QIcon(QStringLiteral(":/assets/svg/icon_graph_view.svg")), tr("Graph View"));
    tab_widget_->addTab(network_panel_, QIcon(QStringLiteral(":/assets/svg/icon_network.svg")), tr("Network"));
    tab_widget_->addTab(config_panel_, QIcon(QStringLiteral(":/assets/svg/icon_configuration.svg")),
                        tr("Configuration"));
    tab_widget_->addTab(about_panel_, QIcon(QStringLiteral(":/assets/svg/icon_about.svg")), tr("About..."));

    connect(source_panel_, &source_panel::bigview_channel_toggled, big_view_, &big_view::on_bigview_channel_toggled);
    connect(source_panel_, &source_panel::graph_channel_toggled, graph_panel_, &graph_panel::on_graph_channel_toggled);
    connect(test_panel_, &test_panel::start_requested, this, &dashboard::test_start_requested);
    connect(test_panel_, &test_panel::stop_requested, this, &dashboard::test_stop_requested);

    auto* header = new QWidget;
    header->setContentsMargins(6, 4, 6, 4);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(6, 4, 6, 4);
    central_layout->addWidget(header);
    central_layout->addWidget(tab_widget_);

    auto* footer = new QWidget;
    footer->setContentsMargins(6, 4, 6, 4);
    auto* footer_layout = new QHBoxLayout(footer);
    footer_layout->setContentsMargins(6, 4, 6, 4);
    logo_label_ = new QLabel;
    update_logo();
    auto* quit_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_application_exit.svg")), tr("Quit"));
    quit_button->setIconSize(QSize(24, 24));
    quit_button->setObjectName(QStringLiteral("quit_button"));
    connect(quit_button, &QPushButton::clicked, this, &QWidget::close);
    footer_layout->addWidget(logo_label_);
    footer_layout->addStretch();
    footer_layout->addWidget(quit_button);
    central_layout->addWidget(footer);

    source_panel_->connect_poller(handle_);
    logging_panel_->connect_poller(handle_);
    big_view_->connect_poller(handle_);
    graph_panel_->connect_poller(handle_);
    network_panel_->connect_poller(handle_);

    // Big View, the graph and the log read each channel's calibration choice from
    // the preferences with every reading: no signal of a change is needed.
    connect(source_panel_, &source_panel::math_channel_defs_changed, big_view_,
            &big_view::on_math_channel_defs_changed);
    connect(source_panel_, &source_panel::math_channel_defs_changed, graph_panel_,
            &graph_panel::on_math_channel_defs_changed);
    connect(source_panel_, &source_panel::math_channel_defs_changed, logging_panel_,
            &logging_panel::on_math_channel_defs_changed);

    setMinimumWidth(source_card::minimum_width(config_, confirm, theme_) + 40);

    const QByteArray geometry = config_->geometry();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);
    } else {
        // The size to come back to from maximised, and the size where no
        // window manager maximises (a virtual display).
        if (const QScreen* s = screen()) {
            resize(s->availableSize().boundedTo(QSize(1280, 800)));
        }
        setWindowState(Qt::WindowMaximized);
    }
    geometry_ready_ = true;

    connect(config_, &core::app_config::config_reset, this, &dashboard::on_config_reset);
}

// The test panel has no parent; it goes with the window.
dashboard::~dashboard() { delete test_panel_; }

void dashboard::connect_test_poller(core::test_device_poller* poller) {
    source_panel_->set_test_poller(poller);
    {
        const core::poller_handle test_handle(poller);
        source_panel_->connect_poller(test_handle);
        logging_panel_->connect_poller(test_handle);
        big_view_->connect_poller(test_handle);
    }
    connect(poller, &core::test_device_poller::device_added, graph_panel_, &graph_panel::on_device_added);
    connect(poller, &core::test_device_poller::device_removed, graph_panel_, &graph_panel::on_device_removed);
    connect(poller, &core::test_device_poller::channel_points_batch_added, graph_panel_,
            &graph_panel::on_channel_points_batch_added);
    connect(poller, &core::test_device_poller::fill_complete, test_panel_, &test_panel::on_fill_complete);
    graph_panel_->set_test_serial(poller->serial);
}

void dashboard::disconnect_test_poller(core::test_device_poller* poller) {
    source_panel_->disconnect_poller(poller);
    QObject::disconnect(poller, nullptr, graph_panel_, nullptr);
    QObject::disconnect(poller, nullptr, logging_panel_, nullptr);
    QObject::disconnect(poller, nullptr, big_view_, nullptr);
    QObject::disconnect(poller, nullptr, test_panel_, nullptr);
    const QString serial = poller->serial;
    QMetaObject::invokeMethod(
        graph_panel_, [panel = graph_panel_, serial] { panel->on_device_removed(serial); }, Qt::QueuedConnection);
}

void dashboard::remove_test_device(const QString& serial) {
    // Stopping the test source is its device going away, in every tab. Queued,
    // so that readings it posted before it stopped are taken first and none
    // is drawn after the removal.
    const QPointer<source_panel> sources = source_panel_;
    const QPointer<big_view> big = big_view_;
    const QPointer<logging_panel> logging = logging_panel_;
    QMetaObject::invokeMethod(
        this,
        [sources, big, logging, serial] {
            if (sources) sources->on_device_removed(serial);
            if (big) big->on_device_removed(serial);
            if (logging) logging->on_device_removed(serial);
        },
        Qt::QueuedConnection);
}

void dashboard::schedule_geometry_save() {
    if (geometry_ready_) {
        geometry_timer_->start();
    }
}

void dashboard::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    schedule_geometry_save();
}

void dashboard::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    schedule_geometry_save();
}

void dashboard::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        schedule_geometry_save();
    } else if (event->type() == QEvent::PaletteChange) {
        apply_tab_style();
        update_logo();
    }
}

void dashboard::closeEvent(QCloseEvent* event) {
    SORVIK_LOG_INFO("closing event received");
    if (geometry_timer_->isActive()) {
        geometry_timer_->stop();
        config_->set_geometry(saveGeometry());
    }
    event->accept();
}

void dashboard::save_geometry() { config_->set_geometry(saveGeometry()); }

void dashboard::apply_tab_style() {
    if (tab_widget_ == nullptr) {
        return;
    }
    const QPalette p = palette();
    tab_widget_->setStyleSheet(
        QStringLiteral("QTabBar::tab { background-color: %1; color: %2; padding: 6px 12px; }"
                       "QTabBar::tab:selected { background-color: %3; border-bottom: 2px solid %4; color: %4; }")
            .arg(theme_.tab_bar_background(p).name(), theme_.tab_title_inactive(p).name(),
                 p.color(QPalette::Current, QPalette::Window).name(),
                 p.color(QPalette::Current, QPalette::Highlight).name()));
}

void dashboard::update_logo() {
    if (logo_label_ == nullptr) {
        return;
    }
    const QString path = core::theme::is_dark(palette()) ? QStringLiteral(":/svg/logo_sorvik_techno_white.svg")
                                                         : QStringLiteral(":/svg/logo_sorvik_techno.svg");
    logo_label_->setPixmap(QIcon(path).pixmap(QSize(92, 24), QIcon::Normal, QIcon::Off));
}

void dashboard::on_config_reset() { setWindowState(Qt::WindowMaximized); }

}  // namespace sorvik::view::ui
