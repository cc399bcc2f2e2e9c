// sorvik-view: the SorvikView program. Opens its log, loads its configuration,
// lets the harness choose the data source and build the main window, and runs
// the event loop until the window closes or SIGINT/SIGTERM arrives.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaObject>

#include "sorvik/common/build_info.hpp"
#include "sorvik/common/config.hpp"
#include "sorvik/common/crash.hpp"
#include "sorvik/common/lock.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/view/config.hpp"
#include "sorvik/view/core/process_memory.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/harness.hpp"
#include "sorvik/view/stop_request.hpp"

#ifdef SORVIK_VIEW_STARTUP_PROBE
#include "first_paint_probe.hpp"
#include "math_computed_probe.hpp"
#endif
#ifdef SORVIK_VIEW_MATH_ROWS_PROBE
#include "math_rows_probe.hpp"
#endif
#ifdef SORVIK_VIEW_BIGVIEW_PROBE
#include <QSettings>

#include "bigview_arrival_probe.hpp"
#endif
#ifdef SORVIK_VIEW_SHUTDOWN_DRIVER
#include "shutdown_driver.hpp"
#endif
#ifdef SORVIK_VIEW_LATENESS_PROBE
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>

#include "gui_lateness_probe.hpp"
#include "tab_click_probe.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/window.hpp"
#endif

namespace {

void stop_signal_set(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
}

// Whether both stop signals were held already as the program's first
// initialiser ran: the launcher (sorvik-view on Linux) holds them before this
// program and its libraries are loaded.
bool held_before_loading = false;

// Stop signals are held from the program's first initialiser on: the
// executable's pre-initialisers run once the dynamic loader has loaded and
// relocated the libraries, before any library's initialiser, any static
// constructor and main. A signal from then on waits for its handler (set up
// in main) instead of ending the process unlogged. Threads started before
// main inherit the held set.
void hold_stop_signals_from_the_start(int, char**, char**) {
    sigset_t set;
    sigset_t before;
    stop_signal_set(set);
    sigprocmask(SIG_BLOCK, &set, &before);
    held_before_loading = sigismember(&before, SIGINT) == 1 && sigismember(&before, SIGTERM) == 1;
}

using initialiser = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] const initialiser hold_from_the_start = &hold_stop_signals_from_the_start;

// The program-wide runtime that waits for OS signals; built before main runs.
asio::io_context signal_context;
asio::executor_work_guard<asio::io_context::executor_type> signal_work = asio::make_work_guard(signal_context);
std::mutex signal_work_mutex;

void release_signal_work() {
    std::lock_guard<std::mutex> lock(signal_work_mutex);
    if (signal_work.owns_work()) {
        signal_work.reset();
    }
    signal_context.stop();
}

// Stop signals stay pending from the start of main until their handler is in place.
void hold_stop_signals(bool hold) {
    sigset_t set;
    stop_signal_set(set);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// What the stop waits for now, for the line of a second signal.
std::string awaited_thread() {
    if (!sorvik::view::stop_request::taken_up()) {
        return "the main thread";
    }
    const std::string name = sorvik::view::core::shutdown::current_wait();
    return name.empty() ? std::string("no thread") : "the " + name + " thread";
}

void log_caught(const std::error_code& error, int signal_number) {
    if (error) {
        SORVIK_LOG_WARNING("signals error: ({})", error.message());
    }
    switch (signal_number) {
    case SIGTERM: SORVIK_LOG_WARNING("SIGTERM signal caught"); break;
    case SIGINT: SORVIK_LOG_WARNING("SIGINT signal caught"); break;
    default: SORVIK_LOG_WARNING("signal {} caught", signal_number); break;
    }
}

// A stop signal sets the stop's watch before it writes anything: a log line
// may block for as long as the console or the log file does not take it (a
// full pipe nobody reads, a hung mount). The watch runs on a thread of its
// own, so the stop keeps its bound even while this thread or the main thread
// is held in a write. A second signal ends the program before it writes.
void on_signal(asio::signal_set& os_signals, const std::error_code& error, int signal_number) {
    if (error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        signal_number = 0;
    }
    if (!sorvik::view::stop_request::requested()) {
        sorvik::view::stop_request::watch();
        // Logged before the request: the stop's own lines follow this one.
        log_caught(error, signal_number);
        sorvik::view::stop_request::request();
    } else {
        // The user insists: the stop under way may be waiting on a thread.
        sorvik::view::stop_request::end_at_once(
            1, fmt::format("second stop signal while the stop is under way, waiting for {}", awaited_thread()));
        log_caught(error, signal_number);
        SORVIK_LOG_WARNING("the stop is complete: signal noted");
    }
    SORVIK_LOG_WARNING("signal handling done");
    if (!error) {
        // Keep listening: a signal during start-up or shut-down must not go unheard.
        os_signals.async_wait([&os_signals](const std::error_code& e, int n) { on_signal(os_signals, e, n); });
    }
}

void write_banner(const std::string& program) {
    namespace info = sorvik::common::build_info;
    SORVIK_LOG_INFO("{}", std::string(61, '-'));
    SORVIK_LOG_INFO("Sorvik View version information");
    SORVIK_LOG_INFO("executable name: {}", program);
    SORVIK_LOG_INFO("project name:    {}", info::project_name);
    SORVIK_LOG_INFO("project version: {}", info::project_version);
    SORVIK_LOG_INFO("git branch:      {}", "");
    SORVIK_LOG_INFO("git tag:         {}", "");
    SORVIK_LOG_INFO("git hash:        {}", info::stamp().git_hash);
    SORVIK_LOG_INFO("git describe:    {}", info::stamp().git_describe);
    SORVIK_LOG_INFO("build time:      {}", info::stamp().build_time);
    SORVIK_LOG_INFO("dev mode:        {}", false);
    SORVIK_LOG_INFO("version string:  {}", info::version_string());
    SORVIK_LOG_INFO("{}", std::string(61, '='));
}

#ifdef SORVIK_VIEW_LATENESS_PROBE
// The full state of the responsiveness measurement: 100 math channels (stored
// before the window reads them; SORVIK_PROBE_MATH sets another number), then
// every channel ticked for Big View and Graph, every row logged, the log
// running and the Graph tab shown.
const int probe_math_channels = [] {
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("SORVIK_PROBE_MATH", &ok);
    return ok && n >= 0 ? n : 100;
}();

QString probe_math_id(int i) { return QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0')); }

void store_probe_math_channels() {
    QSettings settings;
    settings.remove(QStringLiteral("mathChannels"));
    settings.beginWriteArray(QStringLiteral("mathChannels"), probe_math_channels);
    for (int i = 0; i < probe_math_channels; ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("id"), probe_math_id(i));
        settings.setValue(QStringLiteral("name"), probe_math_id(i));
        settings.setValue(QStringLiteral("expression"),
                          QStringLiteral("[SIM%1:01] * 2 + %2").arg(1000 + i % 50).arg(i));
        settings.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
    }
    settings.endArray();
    settings.sync();
}

void fill_graph_budget(sorvik::view::ui::graph_panel* graph);

void set_up_full_state(sorvik::view::harness& harness) {
    namespace ui = sorvik::view::ui;
    ui::dashboard* window = harness.main_window();
    if (window == nullptr) return;
    for (ui::source_card* card : window->sources()->live_cards()) {
        if (card->bigview_header_box()->checkState() != Qt::Checked) card->bigview_header_box()->click();
        if (card->graph_header_box()->checkState() != Qt::Checked) card->graph_header_box()->click();
    }
    for (int i = 0; i < probe_math_channels; ++i) {
        harness.preferences()->set_bigview_checked(probe_math_id(i), true);
        harness.preferences()->set_graph_checked(probe_math_id(i), true);
        Q_EMIT window->sources()->bigview_channel_toggled(probe_math_id(i), true);
        Q_EMIT window->sources()->graph_channel_toggled(probe_math_id(i), true);
    }
    ui::logging_panel* logging = window->logging();
    for (const auto& row : logging->source_rows()) {
        if (row.check_box != nullptr) row.check_box->setChecked(true);
    }
    logging->path_field()->setText(QDir::temp().filePath(QStringLiteral("sorvik-lateness-%1.csv").arg(::getpid())));
    logging->interval_field()->setValue(1.0);
    logging->start()->click();
    // The Graph tab: the page inside its scroll area.
    if (auto* graph_tab = window->tabs()->findChild<QWidget*>(QStringLiteral("graph_scroll"))) {
        window->tabs()->setCurrentWidget(graph_tab);
    }
    if (sorvik::view::bench::fill_graph()) fill_graph_budget(window->graph());
    sorvik::view::bench::fragment_heap();
}

// Gives every graphed channel history at 100 ms until the stores hold past
// their point budget (the next sample tick brings them back within it): the
// memory of a run of days, in seconds.
void fill_graph_budget(sorvik::view::ui::graph_panel* graph) {
    QStringList ids;
    for (int d = 0; d < 50; ++d) {
        for (int c = 0; c < 10; ++c) {
            ids << QStringLiteral("SIM%1:%2").arg(1000 + d).arg(c, 2, 10, QLatin1Char('0'));
        }
    }
    for (int i = 0; i < probe_math_channels; ++i) ids << probe_math_id(i);
    ids.erase(
        std::remove_if(ids.begin(), ids.end(), [graph](const QString& id) { return graph->series_of(id) == nullptr; }),
        ids.end());
    if (ids.isEmpty()) return;
    const std::size_t per_channel = graph->point_budget() * 11 / 10 / static_cast<std::size_t>(ids.size());
    const double step_ms = 100.0;
    const double end = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) - 2000.0;
    const double start = end - step_ms * static_cast<double>(per_channel);
    constexpr std::size_t chunk = 100'000;
    for (std::size_t from = 0; from < per_channel; from += chunk) {
        QList<sorvik::view::core::channel_points> batch;
        for (int k = 0; k < ids.size(); ++k) {
            sorvik::view::core::channel_points entry;
            entry.channel_id = ids[k];
            const std::size_t to = std::min(per_channel, from + chunk);
            entry.points.reserve(static_cast<qsizetype>(to - from));
            for (std::size_t n = from; n < to; ++n) {
                const double x = start + step_ms * static_cast<double>(n);
                entry.points.append(
                    QPointF(x, 20.0 + 5.0 * std::sin(x / 6.0e5 + k) + 0.01 * static_cast<double>(n % 97)));
            }
            batch.append(std::move(entry));
        }
        graph->on_channel_points_batch_added(batch);
    }
    std::printf("probe: filled %lld channels with %zu points each (budget %zu points)\n",
                static_cast<long long>(ids.size()), per_channel, graph->point_budget());
    std::fflush(stdout);
}
#endif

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

// Every message of Qt goes to the program's log, and so to the console through
// the log's console sink, which never holds the thread that writes: Qt's own
// output goes straight to standard error, and a console that takes nothing (a
// full pipe nobody reads, a terminal paused with Ctrl-S) would hold start-up
// inside the application's construction. Fatal and critical messages are
// errors, which write the log file out at once: a start that Qt aborts (no
// display) still leaves its lines.
std::mutex early_qt_mutex;
// Messages that come before the log is open, written once it is (bounded).
std::vector<std::pair<QtMsgType, std::string>> early_qt_messages;
constexpr std::size_t max_early_qt_messages = 64;
bool log_open = false;

void log_qt_message(QtMsgType type, const std::string& text) {
    switch (type) {
    case QtDebugMsg: SORVIK_LOG_DEBUG("qt: {}", text); break;
    case QtInfoMsg: SORVIK_LOG_INFO("qt: {}", text); break;
    case QtWarningMsg: SORVIK_LOG_WARNING("qt: {}", text); break;
    case QtCriticalMsg:
    case QtFatalMsg: SORVIK_LOG_ERROR("qt: {}", text); break;
    }
}

void on_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = sorvik::common::string::clip(message.toStdString());
    {
        std::lock_guard<std::mutex> lock(early_qt_mutex);
        if (!log_open) {
            if (early_qt_messages.size() < max_early_qt_messages) {
                early_qt_messages.emplace_back(type, text);
            }
            return;
        }
    }
    log_qt_message(type, text);
    if (type == QtFatalMsg) {
        // Qt aborts next: a console that takes lines gets the reason first.
        (void)sorvik::common::log::drain_console(250);
    }
}

// The log is open: the messages that came before it are written, and every
// later one goes straight to it.
void open_qt_messages() {
    std::vector<std::pair<QtMsgType, std::string>> early;
    {
        std::lock_guard<std::mutex> lock(early_qt_mutex);
        log_open = true;
        early.swap(early_qt_messages);
    }
    for (const auto& [type, text] : early) {
        log_qt_message(type, text);
    }
}

// Where the program's log goes: its data folder, or when that does not take
// it, the user's private temporary folder, or the console alone. The window
// opens either way and says where it went.
struct log_place {
    std::string file;  // empty: the console alone
    std::string in_data_folder;  // the file the data folder did not take
    sorvik::common::log::init_failure refused;

    void say_where() const {
        if (in_data_folder.empty() && refused.reason.empty()) {
            return;
        }
        SORVIK_LOG_WARNING("the data folder({}) does not take the program's log ({}): logging to({}) instead",
                           refused.folder, refused.reason, file.empty() ? std::string("the console alone") : file);
    }
    // Crash reports go beside the log, or where it should have been.
    const std::string& crash_beside() const { return file.empty() ? in_data_folder : file; }
};

bool open_log(const std::string& program, log_place& place) {
    const char* pattern = "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$";
    constexpr std::uint64_t max_size = 100000000;
    if (sorvik::common::log::init(program, pattern, true, max_size, false, place.file, &place.refused)) {
        return true;
    }
    place.in_data_folder = place.file;
    return sorvik::common::log::init_elsewhere(program, pattern, true, max_size, place.file);
}

// The end of a run. A thread that did not stop may still call objects that
// returning from main would free: the process then ends at once, code 1.
int end_run(int result, const sorvik::view::harness* harness) {
    if (harness != nullptr && harness->stalled()) {
        sorvik::view::stop_request::end_at_once(1, "application exited with error: a thread did not stop");
    }
    sorvik::view::stop_request::finish();
    if (result == 0) {
        SORVIK_LOG_INFO("application gracefully exited");
    } else {
        SORVIK_LOG_ERROR("application exited with error");
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    sorvik::view::core::process_memory::hold_allocator_steady();
    // From the first line on, nothing of Qt writes to the console by itself.
    qInstallMessageHandler(on_qt_message);
    hold_stop_signals(true);
    const std::string program = sorvik::common::string::program_name(argc > 0 ? argv[0] : "sorvik-view");
    log_place log;
    if (!open_log(program, log)) {
        return 1;
    }
    open_qt_messages();
    write_banner(program);
    log.say_where();
    SORVIK_LOG_INFO("stop signals held {}", held_before_loading ? "since before the program was loaded"
                                                                : "from the program's first initialiser");
    sorvik::common::crash::install_handler(program, log.crash_beside());
    // Read now: a bad value is warned about here, never while a stop acts.
    (void)sorvik::view::core::shutdown::wait_bound();

    asio::signal_set os_signals(signal_context, SIGINT, SIGTERM);
    os_signals.async_wait([&os_signals](const std::error_code& e, int n) { on_signal(os_signals, e, n); });
    asio::thread_pool signal_pool(1);
    asio::post(signal_pool, [] { signal_context.run(); });
    hold_stop_signals(false);

    sorvik::common::locker guard([] {},
                                 [&signal_pool, &os_signals] {
                                     release_signal_work();
                                     signal_pool.join();
                                     // The stop is complete: a late signal changes nothing.
                                     std::error_code ignored;
                                     os_signals.clear(ignored);
                                     std::signal(SIGINT, SIG_IGN);
                                     std::signal(SIGTERM, SIG_IGN);
                                 });
    std::lock_guard<sorvik::common::locker> release(guard);

    QCoreApplication::setOrganizationName(QStringLiteral("Sorvik technologies inc."));
    QCoreApplication::setOrganizationDomain(QStringLiteral("sorvik.com"));
    QCoreApplication::setApplicationName(QStringLiteral("SorvikView"));
    QGuiApplication::setDesktopFileName(QStringLiteral("sorvikview"));

    paint_without_sibling_subtraction();
    QApplication app(argc, argv);
    sorvik::view::stop_request::attach();
    // Closing the window or Quit: the stop's deadline begins and is watched
    // (before the harness's own stop, connected later).
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { sorvik::view::stop_request::watch(); });
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/svg/icon_sorvik_view_carree.svg")));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/OverpassMono-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/OverpassMono-Bold.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Overpass-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Overpass-Bold.ttf"));
    QApplication::setFont(QFont(QStringLiteral("Overpass")));

    sorvik::view::config config;
    sorvik::common::config::load_report config_report;
    if (!sorvik::common::config::load(sorvik::common::config::folder(false), "sorvik-view", true, config,
                                      &config_report)) {
        SORVIK_LOG_ERROR("unable to load config");
        return 1;
    }
    SORVIK_LOG_INFO("loaded config: {}", config.to_string());
    sorvik::common::log::set_debug(config.logs_enable_debug);
    sorvik::common::log::set_trace(config.logs_enable_trace);
    if (sorvik::view::stop_request::requested()) {
        sorvik::view::stop_request::take_up();
        SORVIK_LOG_INFO("stop requested during start-up: the window is not built");
        return end_run(0, nullptr);
    }

#ifdef SORVIK_VIEW_LATENESS_PROBE
    store_probe_math_channels();
#endif
#ifdef SORVIK_VIEW_MATH_ROWS_PROBE
    sorvik::view::bench::store_probe_math_rows();
#endif
#ifdef SORVIK_VIEW_BIGVIEW_PROBE
    {
        // Every simulated device's channel was ticked for Big View in an earlier run.
        QSettings settings;
        for (int i = 1; i <= sorvik::view::bench::probe_devices(); ++i) {
            settings.setValue(QStringLiteral("bigviewChecked/SIM%1:00").arg(i, 4, 10, QLatin1Char('0')), true);
        }
        settings.sync();
    }
#endif
#ifdef SORVIK_VIEW_LATENESS_PROBE
    // Outlives the harness, whose upkeep thread records into it.
    sorvik::view::bench::upkeep_passes upkeep_passes;
#endif
    sorvik::view::harness harness;
    // Said in the window once it is shown: the log has it already.
    harness.set_config_report(sorvik::view::config_file_report::from(config_report));
    harness.set_log_report(sorvik::view::log_file_report::from(log.refused, log.file));
    if (!harness.load(config, log.file)) {
        SORVIK_LOG_ERROR("unable to load config into harness");
        return 1;
    }
    // From here on no inner event loop runs before the main one, which a
    // request ends: this is the last look.
    if (sorvik::view::stop_request::requested()) {
        SORVIK_LOG_INFO("stop requested during start-up: the window is not shown");
        harness.on_about_to_quit();
        return end_run(0, &harness);
    }
#ifdef SORVIK_VIEW_LATENESS_PROBE
    harness.set_memory_upkeep(sorvik::view::bench::upkeep_interval(),
                              upkeep_passes.wrap([] { sorvik::view::core::process_memory::return_free_memory(); }));
#endif
    if (!harness.run()) {
        SORVIK_LOG_ERROR("harness run has finished with error");
        return 1;
    }
#ifdef SORVIK_VIEW_STARTUP_PROBE
    const bool until_computed = qEnvironmentVariableIsSet("SORVIK_PROBE_UNTIL_COMPUTED");
    sorvik::view::bench::install_first_paint_probe(!until_computed);
    if (until_computed) {
        new sorvik::view::bench::math_computed_probe(harness, &app);
    }
#endif
#ifdef SORVIK_VIEW_BIGVIEW_PROBE
    sorvik::view::bench::bigview_arrival_probe bigview_probe(harness);
#endif
#ifdef SORVIK_VIEW_MATH_ROWS_PROBE
    sorvik::view::bench::math_rows_probe math_rows(harness);
#endif
#ifdef SORVIK_VIEW_SHUTDOWN_DRIVER
    new sorvik::view::testing::shutdown_driver(harness, &app);
#endif
#ifdef SORVIK_VIEW_LATENESS_PROBE
    auto* lateness_probe =
        new sorvik::view::bench::gui_lateness_probe([&harness] { set_up_full_state(harness); }, &app, &upkeep_passes);
    auto* click_probe = new sorvik::view::bench::tab_click_probe(
        harness.main_window() != nullptr ? harness.main_window()->tabs() : nullptr, &app);
    lateness_probe->set_measure(
        [click_probe] { click_probe->start(); },
        [click_probe, &harness] {
            std::string text = click_probe->report();
            if (harness.main_window() != nullptr) {
                text += "\nlog worker: at most " +
                        std::to_string(harness.main_window()->logging()->most_readings_waiting_for_the_log()) +
                        " readings waiting";
            }
            return text;
        });
#endif
    int result = app.exec();
    if (result == 0 && harness.start_failed()) {
        // The sensor stack never started: say so to whoever started us.
        result = 1;
    }
    return end_run(result, &harness);
}
