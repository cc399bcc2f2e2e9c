// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/window.hpp"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/duration_limits.hpp"
#include "sorvik/view/ui/about_panel.hpp"
#include "sorvik/view/ui/accessible_names.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"

namespace sorvik::view::ui {

namespace {

// Keeps every dialog that the program opens inside the available area of its
// screen: one larger than the area is cut to it before it shows (its contents
// scroll or wrap); a dialog then places itself inside the area. The margins
// are those of the main window's frame, the best guess of a dialog's own
// before it shows.
// At a scale such as 1.5 the window system is told that a window grows in
// steps of two of its pixels (one logical pixel, rounded up), counted from a
// base size; a window manager that keeps to such steps rounds a dialog whose
// least size is an odd number of its pixels down below that size, and cuts a
// frame or a line of the dialog by a pixel. The steps are counted from the
// dialog's least size instead, and a dialog the window manager gave less
// than that before it knew is given its least size again, once.
class dialog_fit_filter : public QObject {
public:
    explicit dialog_fit_filter(QWidget* main_window) : QObject(main_window), main_window_(main_window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Show && type != QEvent::Resize) || !watched->isWidgetType()) {
            return false;
        }
        auto* widget = static_cast<QWidget*>(watched);
        if (widget == main_window_ || !widget->isWindow() ||
            (widget->windowType() != Qt::Dialog && widget->windowType() != Qt::Window)) {
            return false;
        }
        if (type == QEvent::Show) {
            fit(widget);
            widget->setBaseSize(widget->minimumSize());
        } else if (widget->isVisible() && widget->baseSize() != widget->minimumSize()) {
            // The least size changed (a note shown in the dialog, say).
            widget->setBaseSize(widget->minimumSize());
            const QSize least = widget->size().expandedTo(widget->minimumSize());
            if (least != widget->size()) {
                widget->resize(least);
            }
        }
        return false;
    }

private:
    void fit(QWidget* window) const {
        const QScreen* s = window->screen();
        if (s == nullptr) {
            return;
        }
        const QRect outer = main_window_->frameGeometry();
        const QRect inner = main_window_->geometry();
        const QSize frame = outer.size() - inner.size();
        const QSize room = s->availableGeometry().size() - frame;
        const QSize fitted = window->size().boundedTo(room).expandedTo(window->minimumSize());
        if (fitted != window->size()) {
            window->resize(fitted);
        }
    }

    QWidget* main_window_;
};

// Pages not shown yet are polished when they are first shown. Qt asks every
// new widget to polish itself on the next event-loop turn: for the pages out
// of view (and every row they keep for each channel and math row) that was
// most of the work between the window's build and its first picture, and
// was done again when the page joined the window.
class unshown_page_polish_filter : public QObject {
public:
    unshown_page_polish_filter(const std::vector<std::pair<QScrollArea*, QWidget*>>* pages, QObject* parent)
        : QObject(parent), pages_(pages) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::PolishRequest || !watched->isWidgetType()) {
            return false;
        }
        const QWidget* top = static_cast<QWidget*>(watched)->window();
        return std::any_of(pages_->begin(), pages_->end(), [top](const auto& entry) { return entry.second == top; });
    }

private:
    const std::vector<std::pair<QScrollArea*, QWidget*>>* pages_;
};

}  // namespace

dashboard::dashboard(core::app_config* config, const sorvik::view::config* settings, const core::poller_handle& handle,
                     const core::theme& theme, QWidget* parent)
    : QMainWindow(parent), theme_(theme), config_(config), handle_(handle) {
    // Before any combo box is asked for: screen readers hear each box by its name.
    install_accessible_names();
    setWindowTitle(QStringLiteral("SorvikView v%1").arg(about::version_text()));
    setWindowIcon(QIcon(QStringLiteral(":/svg/icon_sorvik_view_carree.svg")));
    make_geometry_timer(*settings);
    QVBoxLayout* central_layout = build_frame();
    build_pages(*settings, theme);
    add_tabs();
    attach_pages_as_shown();
    connect(source_panel_, &source_panel::bigview_channel_toggled, big_view_, &big_view::on_bigview_channel_toggled);
    connect(source_panel_, &source_panel::graph_channel_toggled, graph_panel_, &graph_panel::on_graph_channel_toggled);
    central_layout->addWidget(build_footer());
    connect_pollers();
    share_math_channel_defs();
    size_to_screen();
    connect(config_, &core::app_config::config_reset, this, &dashboard::on_config_reset);
    qApp->installEventFilter(new dialog_fit_filter(this));
}

// The window's place and size are saved a while after they last changed.
void dashboard::make_geometry_timer(const sorvik::view::config& settings) {
    geometry_timer_ = new QTimer(this);
    geometry_timer_->setSingleShot(true);
    geometry_timer_->setInterval(
        static_cast<int>(checked_ms(settings.ui_resize_save_debounce, "/ui/resize_save_debounce").count()));
    connect(geometry_timer_, &QTimer::timeout, this, &dashboard::save_geometry);
}

// The central widget with its header and the tab widget; returns its layout.
QVBoxLayout* dashboard::build_frame() {
    auto* central = new QWidget(this);
    auto* central_layout = new QVBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);
    central_layout->setSpacing(0);
    setCentralWidget(central);

    auto* header = new QWidget;
    header->setContentsMargins(6, 4, 6, 4);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(6, 4, 6, 4);
    central_layout->addWidget(header);
    // In the window before its pages (see build_pages).
    tab_widget_ = new QTabWidget;
    central_layout->addWidget(tab_widget_);
    apply_tab_style();
    return central_layout;
}

// Every tab's page, with the intervals and limits it takes from the settings.
void dashboard::build_pages(const sorvik::view::config& settings, const core::theme& theme) {
    const auto repeat = config_->direct_mode()
                            ? checked_ms(settings.direct_repeat_interval, "/direct/service/repeat_interval")
                            : checked_ms(settings.repeat_interval, "/connection/repeat_interval");
    const auto confirm = checked_ms(settings.ui_calibration_confirm_timeout, "/ui/calibration_confirm_timeout");

    // The Sources page, shown first, is built where it stays: in the tab
    // widget's page stack. Built apart and then moved in, every widget of it
    // was restyled and polished again, and each one laid out the math card's
    // rows anew (the cost grew with the square of the stored rows).
    auto* page_stack = tab_widget_->findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly);
    source_panel_ = new source_panel(
        config_, confirm, checked_ms(settings.ui_expression_validate_debounce, "/ui/expression_validate_debounce"),
        theme, page_stack != nullptr ? static_cast<QWidget*>(page_stack) : tab_widget_);
    logging_panel_ =
        new logging_panel(config_, checked_ms(settings.ui_logging_counter_interval, "/ui/logging/counter_interval"),
                          checked_ms(settings.ui_logging_follow_interval, "/ui/logging/follow_interval"),
                          settings.ui_logging_write_bom, repeat, theme);
    big_view_ = new big_view(config_);
    graph_panel_ = new graph_panel(config_, checked_ms(settings.ui_render_interval, "/ui/render_interval"), theme);
    network_panel_ = new network_panel(
        config_,
        static_cast<int>(
            checked_ms(settings.ui_ostrel_admin_reenable_delay, "/ui/ostrel_admin_reenable_delay").count()),
        settings.ui_logging_write_bom, &theme_);
    config_panel_ = new config_panel(config_, QString::fromStdString(settings.connection_url),
                                     static_cast<int>(settings.connection_port), &theme, nullptr,
                                     /*build_now=*/false);
    about_panel_ = new about_panel(config_, theme);
}

// The tabs in their order. A page that needs more room than the window has
// scrolls inside its tab, so that no page's minimum size makes the window
// larger than the screen.
void dashboard::add_tabs() {
    tab_widget_->addTab(source_panel_, QIcon(QStringLiteral(":/assets/svg/icon_sources.svg")), tr("Sources"));
    add_scrolling_tab(logging_panel_, QStringLiteral("logging_scroll"), QString(),
                      QIcon(QStringLiteral(":/assets/svg/icon_logging.svg")), tr("Logging"));
    // Many rows scroll at a legible size; the rows themselves fit any width.
    add_scrolling_tab(big_view_, QStringLiteral("big_view_scroll"), tr("Big View"),
                      QIcon(QStringLiteral(":/assets/svg/icon_big_view.svg")), tr("Big View"))
        ->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    add_scrolling_tab(graph_panel_, QStringLiteral("graph_scroll"), QString(),
                      QIcon(QStringLiteral(":/assets/svg/icon_graph_view.svg")), tr("Graph View"));
    add_scrolling_tab(network_panel_, QStringLiteral("network_scroll"), QString(),
                      QIcon(QStringLiteral(":/assets/svg/icon_network.svg")), tr("Network"));
    add_scrolling_tab(config_panel_, QStringLiteral("config_scroll"), QString(),
                      QIcon(QStringLiteral(":/assets/svg/icon_configuration.svg")), tr("Configuration"));
    add_scrolling_tab(about_panel_, QStringLiteral("about_scroll"), tr("About"),
                      QIcon(QStringLiteral(":/assets/svg/icon_about.svg")), tr("About..."));
}

// Moving a built page into the window polishes its whole tree against the
// style sheets, most of the window's build time: each page goes in once,
// into a tab already in place, when that tab is first shown.
void dashboard::attach_pages_as_shown() {
    unshown_polish_ = new unshown_page_polish_filter(&unattached_pages_, this);
    qApp->installEventFilter(unshown_polish_);
    connect(tab_widget_, &QTabWidget::currentChanged, this, &dashboard::attach_page);
    attach_page(tab_widget_->currentIndex());
}

// The maker's logo and the Quit button.
QWidget* dashboard::build_footer() {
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
    return footer;
}

void dashboard::connect_pollers() {
    source_panel_->connect_poller(handle_);
    logging_panel_->connect_poller(handle_);
    big_view_->connect_poller(handle_);
    graph_panel_->connect_poller(handle_);
    network_panel_->connect_poller(handle_);
}

// Big View, the graph and the log read each channel's calibration choice from
// the preferences with every reading: no signal of a change is needed.
void dashboard::share_math_channel_defs() {
    connect(source_panel_, &source_panel::math_channel_defs_changed, big_view_,
            &big_view::on_math_channel_defs_changed);
    connect(source_panel_, &source_panel::math_channel_defs_changed, graph_panel_,
            &graph_panel::on_math_channel_defs_changed);
    connect(source_panel_, &source_panel::math_channel_defs_changed, logging_panel_,
            &logging_panel::on_math_channel_defs_changed);
}

// Room for one whole device card, as far as the screen allows: on a narrower
// screen the cards scroll sideways inside the Sources tab. (The panel measured
// it with a card of its own: one card less to build.) Then the saved geometry,
// or the window maximised.
void dashboard::size_to_screen() {
    card_width_ = source_panel_->card_minimum_width() + 40;
    fit_minimum_to_screen();

    const QByteArray geometry = config_->geometry();
    if (!geometry.isEmpty()) {
        restoreGeometry(geometry);
        fit_geometry_to_screen();
    } else {
        // The size to come back to from maximised, and the size where no
        // window manager maximises (a virtual display).
        if (const QRect area = available_area(); !area.isEmpty()) {
            resize(area.size().boundedTo(QSize(1280, 800)));
        }
        setWindowState(Qt::WindowMaximized);
    }
    geometry_ready_ = true;
}

QScrollArea* dashboard::add_scrolling_tab(QWidget* page, const QString& name, const QString& keyboard_name,
                                          const QIcon& icon, const QString& title) {
    auto* scroll = new QScrollArea;
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    if (keyboard_name.isEmpty()) {
        // No stop of its own for Tab: focus goes to the page's controls, and
        // the area scrolls to show the one that has it.
        scroll->setFocusPolicy(Qt::NoFocus);
    } else {
        // A page without controls: Tab stops on the area, whose arrow keys scroll.
        scroll->setAccessibleName(keyboard_name);
    }
    tab_widget_->addTab(scroll, icon, title);
    unattached_pages_.emplace_back(scroll, page);
    return scroll;
}

void dashboard::attach_page(int index) {
    auto* scroll = qobject_cast<QScrollArea*>(tab_widget_->widget(index));
    const auto it = std::find_if(unattached_pages_.begin(), unattached_pages_.end(),
                                 [scroll](const auto& entry) { return entry.first == scroll; });
    if (scroll == nullptr || it == unattached_pages_.end()) {
        return;
    }
    QWidget* page = it->second;
    unattached_pages_.erase(it);
    scroll->setWidget(page);
    if (unattached_pages_.empty() && unshown_polish_ != nullptr) {
        delete std::exchange(unshown_polish_, nullptr);
    }
}

QRect dashboard::available_area() const {
    const QScreen* s = screen();
    if (s == nullptr) {
        return {};
    }
    // The window manager's frame goes around the window: the real one once
    // the window has been shown, else a title bar's height above and a few
    // pixels on the other sides.
    QMargins frame(4, style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this) + 4, 4, 4);
    if (const QWindow* handle = windowHandle(); handle != nullptr && !handle->frameMargins().isNull()) {
        frame = handle->frameMargins();
    }
    return s->availableGeometry().marginsRemoved(frame);
}

void dashboard::fit_minimum_to_screen() {
    const QRect area = available_area();
    setMinimumWidth(area.isEmpty() ? card_width_ : std::min(card_width_, area.width()));
}

void dashboard::fit_geometry_to_screen() {
    const QRect area = available_area();
    if (area.isEmpty()) {
        return;
    }
    // A stored size from a larger screen (or a larger scale) is cut to this
    // one, and the window is moved back onto it.
    QRect g = geometry();
    g.setSize(g.size().boundedTo(area.size()));
    g.moveLeft(std::clamp(g.left(), area.left(), area.right() - g.width() + 1));
    g.moveTop(std::clamp(g.top(), area.top(), area.bottom() - g.height() + 1));
    if (g != geometry()) {
        setGeometry(g);
    }
}

test_panel* dashboard::test() {
    if (test_panel_ == nullptr) {
        test_panel_ = new test_panel;
        connect(test_panel_, &test_panel::start_requested, this, &dashboard::test_start_requested);
        connect(test_panel_, &test_panel::stop_requested, this, &dashboard::test_stop_requested);
    }
    return test_panel_;
}

// The test panel and the pages never shown have no parent; they go with the window.
dashboard::~dashboard() {
    delete std::exchange(unshown_polish_, nullptr);
    for (const auto& [scroll, page] : unattached_pages_) {
        delete page;
    }
    delete test_panel_;
}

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
    connect(poller, &core::test_device_poller::fill_complete, test(), &test_panel::on_fill_complete);
    graph_panel_->set_test_serial(poller->serial);
}

void dashboard::disconnect_test_poller(core::test_device_poller* poller) {
    source_panel_->disconnect_poller(poller);
    QObject::disconnect(poller, nullptr, graph_panel_, nullptr);
    QObject::disconnect(poller, nullptr, logging_panel_, nullptr);
    QObject::disconnect(poller, nullptr, big_view_, nullptr);
    if (test_panel_ != nullptr) {
        QObject::disconnect(poller, nullptr, test_panel_, nullptr);
    }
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
                 p.color(QPalette::Current, QPalette::Window).name(), core::theme::accent_text(p).name()));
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
