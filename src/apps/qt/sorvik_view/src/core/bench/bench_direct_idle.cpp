// Cost of direct mode at rest: the direct poller with 50 simulated devices
// runs for a while (30 s by default, --seconds N) on this thread's event loop;
// the program prints the process CPU time over the wall time.
//
// Data folders go to a temporary directory and the broadcast scan is off.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "../tests/direct_poller_fixture.hpp"

namespace {

// Adds the user and system time of the whole process, so work on every thread counts: 1 s 250000
// µs of user time and 0 s 500000 µs of system time give 1.75.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

nlohmann::json many_devices(int count) {
    // Starts as an empty object because a default json value is null; a count of 0 still returns
    // {}.
    nlohmann::json devices = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        // Serials start at SIM1000, so 50 devices end at SIM1049. Even a ten-digit number needs
        // only 14 bytes with its terminator, so none is cut short.
        char serial[16];
        std::snprintf(serial, sizeof serial, "SIM%04d", 1000 + i);
        devices[serial] = {
            {"model", "VCP-WEN420"},
            {"channels",
             {{"atmospheric_pressure",
               {{"min", 98000}, {"max", 103000}, {"mean", 101000}, {"stddev", 300}, {"period", 30000}}},
              {"temperature", {{"min", 18}, {"max", 26}, {"mean", 22}, {"stddev", 1.0}, {"period", 30000}}},
              {"relative_humidity", {{"min", 30}, {"max", 60}, {"mean", 45}, {"stddev", 2}, {"period", 30000}}}}}};
    }
    return devices;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30.0;
    int device_count = 50;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--devices") == 0 && i + 1 < argc) {
            device_count = std::atoi(argv[++i]);
        }
    }
    // The negated comparison also refuses NaN, which atof can return, along with 0 and negative
    // times. Zero devices are accepted and measure the poller alone.
    if (!(seconds > 0.0) || device_count < 0) {
        std::fprintf(stderr, "usage: %s [--seconds N] [--devices N]\n", argv[0]);
        return 2;
    }

    QCoreApplication app(argc, argv);
    sorvik::view::core::register_meta_types();

    sorvik::view::core::testing::direct_options options;
    options.sim_devices = many_devices(device_count);
    auto poller = sorvik::view::core::testing::make_direct_poller(options);

    long long updates = 0;
    long long snapshots = 0;
    QObject::connect(poller.get(), &sorvik::view::core::direct_device_poller::channels_updated, poller.get(),
                     [&](QString, QList<sorvik::view::core::channel_snapshot> snap) {
                         ++updates;
                         snapshots += snap.size();
                     });
    QString failure;
    // Connected before start(), so that a reason emitted during the call is already in failure
    // when it returns false.
    QObject::connect(poller.get(), &sorvik::view::core::direct_device_poller::start_failed, poller.get(),
                     [&](QString reason) { failure = reason; });
    if (!poller->start()) {
        std::fprintf(stderr, "start failed: %s\n", failure.toStdString().c_str());
        return 1;
    }

    // Let the devices come up before measuring.
    QTimer::singleShot(2000, &app, &QCoreApplication::quit);
    app.exec();

    // The counters already include the warm-up; subtracting these baselines leaves only the
    // measured period.
    const long long updates_before = updates;
    const long long snapshots_before = snapshots;
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    // A coarse timer may be 5 % off, which is 1.5 s in 30. The rates divide by the measured wall
    // time in any case, not by the requested one.
    QTimer::singleShot(static_cast<int>(seconds * 1000.0), Qt::PreciseTimer, &app, &QCoreApplication::quit);
    app.exec();
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

    std::printf("bench_direct_idle: %d simulated devices (7 channels each), %.1f s\n", device_count, wall);
    std::printf("channels_updated: %lld signals, %lld snapshots (%.0f per second)\n", updates - updates_before,
                snapshots - snapshots_before, static_cast<double>(snapshots - snapshots_before) / wall);
    // 0.6 s of CPU time over 30 s prints 2.00 %; several busy threads can take the figure past
    // 100.
    std::printf("cpu time %.3f s / wall time %.3f s = %.2f %% of one core\n", cpu, wall, 100.0 * cpu / wall);
    // The lambdas hold references to updates, snapshots and failure, which are declared after the
    // poller and so would be destroyed before it. Ending the poller here keeps those references
    // valid for its whole life.
    poller.reset();
    return 0;
}
