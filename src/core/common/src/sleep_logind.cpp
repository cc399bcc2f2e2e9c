// Linux sleep control: a systemd-logind "sleep" inhibitor lock, held as a file
// descriptor while sleep is prevented and closed to allow it again.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "sorvik/common/log.hpp"
#include "sorvik/common/sleep.hpp"

#ifdef SORVIK_HAVE_SYSTEMD
#include <systemd/sd-bus.h>
#endif

namespace sorvik::common {

namespace {

// Without a system bus every prevent would fail the same way: say so once.
void warn_once(const std::string& why) {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        SORVIK_LOG_WARNING("sleep inhibition unavailable: {}", why);
    }
}

struct inhibitor_lock {
    std::mutex mutex;
    int fd = -1;

    ~inhibitor_lock() { release(); }

    bool held() {
        std::lock_guard<std::mutex> lock(mutex);
        return fd >= 0;
    }

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    void take(const std::string& reason) {
#ifdef SORVIK_HAVE_SYSTEMD
        std::lock_guard<std::mutex> lock(mutex);
        if (fd >= 0) {
            return;
        }
        sd_bus* bus = nullptr;
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        int r = sd_bus_open_system(&bus);
        if (r >= 0) {
            r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                               "org.freedesktop.login1.Manager", "Inhibit");
        }
        if (r >= 0) {
            r = sd_bus_message_append(call, "ssss", "sleep", "Sorvik", reason.c_str(), "block");
        }
        if (r >= 0) {
            // Bounded: a bus that does not answer must not stall the caller for long.
            r = sd_bus_call(bus, call, 2'000'000, &error, &reply);
        }
        int received = -1;
        if (r >= 0) {
            r = sd_bus_message_read(reply, "h", &received);
        }
        if (r >= 0) {
            // The descriptor belongs to the reply; keep a copy of our own.
            fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) {
                r = -errno;
            }
        }
        if (r < 0) {
            warn_once(error.message ? error.message : std::string(strerror(-r)));
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        sd_bus_flush_close_unref(bus);
#else
        (void)reason;
        warn_once("built without systemd support");
#endif
    }
};

}  // namespace

sleep_control system_sleep_control() {
    auto lock = std::make_shared<inhibitor_lock>();
    return {[lock](const std::string& reason) { lock->take(reason); }, [lock] { lock->release(); },
            [lock] { return lock->held(); }};
}

}  // namespace sorvik::common
