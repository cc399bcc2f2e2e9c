// sorvik-view: the SorvikView program. Opens its log, loads its configuration,
// lets the harness choose the data source and build the main window, and runs
// the event loop until the window closes or SIGINT/SIGTERM arrives.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <memory>
#include <string>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>

#include "program_log.hpp"
#include "qt_message_log.hpp"
#include "start_hooks.hpp"
#include "stop_signals.hpp"
#include "sorvik/common/config.hpp"
#include "sorvik/common/crash.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/view/config.hpp"
#include "sorvik/view/core/process_memory.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/stop_request.hpp"

#ifdef SORVIK_VIEW_MEASUREMENT_COPY
#include "measurement_hooks.hpp"
#endif

namespace {

namespace program = sorvik::view::program;
using sorvik::view::stop_request;

// The organisation and application names key the user's settings.
void set_identity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Sorvik technologies inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("sorvik.com"));
    QCoreApplication::setApplicationName(QStringLiteral("SorvikView"));
    QGuiApplication::setDesktopFileName(QStringLiteral("sorvikview"));
}

// For every widget it repaints, Qt takes the opaque siblings above it out of what
// it paints, walking the siblings of the widget and of each of its ancestors: a page
// of thousands of widgets in long sibling lists (the Logging tab's rows of a large
// Ostrel, its cards, the Big View's labels), all repainted when the page is shown,
// spent most of a second of each tab click in that walk. Without it a covered part
// is painted twice, of which the pages here have next to none. A value the user set
// for the variable is kept.
void paint_without_sibling_subtraction() {
    if (!qEnvironmentVariableIsSet("QT_NO_SUBTRACTOPAQUESIBLINGS")) {
        qputenv("QT_NO_SUBTRACTOPAQUESIBLINGS", "1");
    }
}

// The stop's watch, the window icon and the fonts.
void prepare(QApplication& app) {
    stop_request::attach();
    // Closing the window or Quit: the stop's deadline begins and is watched
    // (before the harness's own stop, connected later).
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { stop_request::watch(); });
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/svg/icon_sorvik_view_carree.svg")));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/OverpassMono-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/OverpassMono-Bold.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Overpass-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Overpass-Bold.ttf"));
    QApplication::setFont(QFont(QStringLiteral("Overpass")));
}

// The configuration file, with the log switches it sets.
bool load_configuration(sorvik::view::config& config, sorvik::common::config::load_report& report) {
    if (!sorvik::common::config::load(sorvik::common::config::folder(false), "sorvik-view", true, config, &report)) {
        SORVIK_LOG_ERROR("unable to load config");
        return false;
    }
    SORVIK_LOG_INFO("loaded config: {}", config.to_string());
    sorvik::common::log::set_debug(config.logs_enable_debug);
    sorvik::common::log::set_trace(config.logs_enable_trace);
    return true;
}

// The end of a run. A thread that did not stop may still call objects that
// returning from main would free: the process then ends at once, code 1.
int end_run(int result, const sorvik::view::harness* harness) {
    if (harness != nullptr && harness->stalled()) {
        stop_request::end_at_once(1, "application exited with error: a thread did not stop");
    }
    stop_request::finish();
    if (result == 0) {
        SORVIK_LOG_INFO("application gracefully exited");
    } else {
        SORVIK_LOG_ERROR("application exited with error");
    }
    return result;
}

// Builds the window, shows it and runs the event loop; the exit code.
int run_window(const sorvik::view::config& config, const sorvik::common::config::load_report& config_report,
               const program::log_place& log, QApplication& app) {
    auto hooks = std::make_unique<program::start_hooks>();
#ifdef SORVIK_VIEW_MEASUREMENT_COPY
    hooks = program::measurement_hooks();
#endif
    hooks->before_harness();
    sorvik::view::harness harness;
    // Said in the window once it is shown: the log has them already.
    harness.set_config_report(sorvik::view::config_file_report::from(config_report));
    harness.set_log_report(sorvik::view::log_file_report::from(log.refused, log.file));
    if (!harness.load(config, log.file)) {
        SORVIK_LOG_ERROR("unable to load config into harness");
        return 1;
    }
    // From here on no inner event loop runs before the main one, which a
    // request ends: this is the last look.
    if (stop_request::requested()) {
        SORVIK_LOG_INFO("stop requested during start-up: the window is not shown");
        harness.on_about_to_quit();
        return end_run(0, &harness);
    }
    hooks->loaded(harness);
    if (!harness.run()) {
        SORVIK_LOG_ERROR("harness run has finished with error");
        return 1;
    }
    hooks->running(harness, app);
    int result = app.exec();
    hooks->ended();
    if (result == 0 && harness.start_failed()) {
        // The sensor stack never started: say so to whoever started us.
        result = 1;
    }
    return end_run(result, &harness);
}

}  // namespace

int main(int argc, char** argv) {
    sorvik::view::core::process_memory::hold_allocator_steady();
    // From the first line on, nothing of Qt writes to the console by itself.
    program::route_qt_messages_to_the_log();
    program::hold_stop_signals(true);
    const std::string name = sorvik::common::string::program_name(argc > 0 ? argv[0] : "sorvik-view");
    program::log_place log;
    if (!program::open_log(name, log)) {
        return 1;
    }
    program::log_is_open_for_qt_messages();
    program::write_banner(name, log);
    program::log_when_stop_signals_were_held();
    sorvik::common::crash::install_handler(name, log.crash_beside());
    // Read now: a bad value is warned about here, never while a stop acts.
    (void)sorvik::view::core::shutdown::wait_bound();
    // Until main ends; the signal thread is joined after the application is gone.
    const program::stop_signal_listener stop_signals;

    set_identity();
    paint_without_sibling_subtraction();
    QApplication app(argc, argv);
    prepare(app);

    sorvik::view::config config;
    sorvik::common::config::load_report config_report;
    if (!load_configuration(config, config_report)) {
        return 1;
    }
    if (stop_request::requested()) {
        stop_request::take_up();
        SORVIK_LOG_INFO("stop requested during start-up: the window is not built");
        return end_run(0, nullptr);
    }
    return run_window(config, config_report, log, app);
}
