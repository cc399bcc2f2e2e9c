// What the local service sends: the whole input as the body of its HTTP
// information page (the start-up probe), then each line as one WebSocket
// message to the service poller, which keeps its devices across the lines and
// publishes them on repeat ticks. Nothing may crash or let an exception out.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QList>
#include <QString>

#include "sorvik/view/core/service_device_poller.hpp"

namespace {

// Opens the repeat tick's clock to the fuzzer so that ageing paths run too.
class open_poller : public sorvik::view::core::service_device_poller {
public:
    open_poller() : service_device_poller(QStringLiteral("ws://127.0.0.1:1/3.8.0/ws/exhaustive"), 33, 300, 2000) {
        steady_clock_ns = [this] { return now_ns; };
    }
    std::int64_t now_ns = 1'000'000'000;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (const auto version = sorvik::view::core::parse_service_info(input)) {
        (void)version->major;
    }

    open_poller poller;
    poller.set_temperature_unit(QStringLiteral("fahrenheit"));
    poller.set_length_unit(QStringLiteral("ft"));
    const QList<QByteArray> lines = input.split('\n');
    int tick = 0;
    for (const QByteArray& line : lines) {
        poller.on_text_message_received(QString::fromUtf8(line));
        if (++tick % 4 == 0) {
            poller.now_ns += 200'000'000;
            poller.on_repeat_tick();
        }
    }
    poller.now_ns += 1'000'000'000;
    poller.on_repeat_tick();
    return 0;
}
