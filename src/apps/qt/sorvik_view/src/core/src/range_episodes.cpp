/*
 * Turns in-range and out-of-range samples per id into began and ended changes. The first
 * out-of-range sample opens an episode in open_, and it closes once the id has stayed in range for
 * settle_ns_.
 */
#include "sorvik/view/core/range_episodes.hpp"

#include <algorithm>

namespace sorvik::view::core {

range_episodes::change range_episodes::note(const QString& id, bool out_of_range, std::int64_t steady_ns,
                                            std::int64_t stamp) {
    const auto it = open_.find(id);
    if (out_of_range) {
        if (it == open_.end()) {
            open_.insert(id, state{stamp, false, 0, 0});
            return {change::kind::began, stamp, 0};
        }
        // A relapse cancels the settle period, so the next in-range sample starts it afresh.
        it->converting = false;
        return {};
    }
    if (it == open_.end()) return {};
    if (!it->converting) {
        it->converting = true;
        it->converting_since_ns = steady_ns;
        it->converting_since = stamp;
    }
    if (steady_ns - it->converting_since_ns < settle_ns_) return {};
    // Copied out before the erase invalidates it; the end carries the stamp of the first in-range
    // sample.
    const change ended{change::kind::ended, it->began_at, it->converting_since};
    open_.erase(it);
    return ended;
}

QList<range_episodes::episode> range_episodes::open_episodes() const {
    QList<episode> out;
    out.reserve(open_.size());
    for (auto it = open_.cbegin(); it != open_.cend(); ++it) out.append(episode{it.key(), it->began_at});
    std::sort(out.begin(), out.end(), [](const episode& a, const episode& b) { return a.began_at < b.began_at; });
    return out;
}

}  // namespace sorvik::view::core
