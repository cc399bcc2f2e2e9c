#pragma once
// What the Logging tab keeps of the running run's stretches without readings,
// and of what is still to be said of them: devices that went away and came
// back, the math worker that does not answer, the device registry behind its
// sources. Each stretch keeps the moment it began as both clocks gave it: the
// wall clock's for the messages, the steady clock's for its length.

#include <chrono>
#include <cstdint>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "sorvik/view/ui/logging_panel.hpp"

namespace sorvik::view::ui {

// One moment, read from both clocks at once.
struct gap_time {
    QDateTime wall;
    std::chrono::steady_clock::time_point steady;
    static gap_time now();
};

// "from A to B (n s)" of a stretch, with the times in order: where the system
// clock stepped meanwhile, the start is given as the clock reads now (B less
// the steady length), and the clock's reading at the start is named too.
QString gap_span_text(const gap_time& since, const gap_time& until);
// The length of a stretch in seconds, one decimal, on the steady clock.
QString gap_seconds(const gap_time& since, const gap_time& until);

// A device of the run that is away.
struct gap_away {
    gap_time since;
    QString product;
    QString gateway;
    std::uint64_t seq = 0;  // numbers the gaps, in the order they began
};

// What happened to a device (or its hub) that is still to be said.
struct logging_panel::gap_event {
    enum class kind { gone, back, hub_lost };
    kind what = kind::gone;
    QString serial;  // the device; the hub for hub_lost
    gap_time at;
    gap_away gap;  // the gap that begins (gone) or ends (back)
};

struct logging_panel::run_gaps {
    using away = gap_away;
    using event = gap_event;
    QHash<QString, away> gone;
    QList<event> unsaid;
    gap_time first_unsaid;
    std::uint64_t next_seq = 0;
    // The gone message each gap was said in, until its return is said: the
    // devices that went together come back together in one message.
    QHash<std::uint64_t, int> said_in;
    int next_message = 0;
    // Said once the news stops coming for a short while, or at the latest
    // after a longer one (a hub withdraws hundreds of devices over seconds).
    QTimer timer;
    static constexpr std::chrono::milliseconds quiet{500};
    static constexpr std::chrono::milliseconds longest{5000};

    // The logged math rows whose worker does not answer, since their last value.
    QHash<QString, gap_time> math_waiting;
    // The device registry behind its sources, since when (said in this run).
    bool registry_told = false;
};

}  // namespace sorvik::view::ui
