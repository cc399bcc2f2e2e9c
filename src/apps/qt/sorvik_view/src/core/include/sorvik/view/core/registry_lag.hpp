#pragma once
// Episodes in which the device registry (the vault) is behind its sources: a
// device's newer readings take the place of its readings still waiting, which
// are then not shown, logged nor counted for Min/Max. An episode begins at the
// first such replacement and ends once none has come for a settled time, so
// that a registry that catches up and falls behind again every few moments is
// one episode, said once.

#include <chrono>
#include <cstdint>
#include <optional>

#include <QDateTime>
#include <QMetaType>

namespace sorvik::view::core {

struct registry_lag_notice {
    bool begins = true;  // else it ended
    QDateTime since;     // local time of the first replacement seen
    QDateTime at;        // local time of this notice
    QDateTime until;     // ended: local time of the last replacement seen
    // Ended: the device updates of the episode, and how many were replaced.
    std::uint64_t updates = 0;
    std::uint64_t replaced = 0;
};

class registry_lag_watch {
public:
    using steady = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds settle{5000};

    // The vault's counts since it was made, of device updates and of those
    // replaced, read at `now` (`wall` the same moment); a notice where an
    // episode begins or ends.
    std::optional<registry_lag_notice> look(std::uint64_t updates, std::uint64_t replaced, steady now,
                                            const QDateTime& wall);

private:
    bool seen_ = false;
    bool behind_ = false;
    std::uint64_t last_replaced_ = 0;
    std::uint64_t updates_before_ = 0;
    std::uint64_t replaced_before_ = 0;
    std::uint64_t last_updates_ = 0;
    steady last_replacement_{};
    QDateTime last_wall_;
    QDateTime since_;
};

}  // namespace sorvik::view::core

Q_DECLARE_METATYPE(sorvik::view::core::registry_lag_notice)
