#pragma once
// Episodes in which a channel's readings lie outside what their unit can express
// (a temperature below absolute zero in K or °F, an altitude with no finite value
// against the reference pressure). A reading that swings across the limit begins
// one episode, not one per crossing: the episode ends only once the channel's
// readings have converted for a settled time, so that whoever says it says it
// once when it begins and once when it ends.

#include <cstdint>

#include <QHash>
#include <QList>
#include <QString>

namespace sorvik::view::core {

class range_episodes {
public:
    // How long a channel's readings convert before its episode ends.
    static constexpr std::int64_t settled_ns = 10'000'000'000;

    explicit range_episodes(std::int64_t settle_ns = settled_ns) : settle_ns_(settle_ns) {}

    struct change {
        enum class kind { none, began, ended };
        kind what = kind::none;
        // The stamp of the reading that began the episode; with `ended`, also
        // the stamp of the first converted reading after its last refused one.
        std::int64_t began_at = 0;
        std::int64_t ended_at = 0;
    };

    // A reading of `id`, out of range or converted. `steady_ns` orders readings and
    // measures the settled time; `stamp` is what the change reports (a wall time).
    change note(const QString& id, bool out_of_range, std::int64_t steady_ns, std::int64_t stamp = 0);
    bool open(const QString& id) const { return open_.contains(id); }

    struct episode {
        QString id;
        std::int64_t began_at = 0;
    };
    // The episodes open now, oldest first by their beginning.
    QList<episode> open_episodes() const;
    void clear() { open_.clear(); }

private:
    struct state {
        std::int64_t began_at = 0;
        bool converting = false;
        std::int64_t converting_since_ns = 0;
        std::int64_t converting_since = 0;
    };
    std::int64_t settle_ns_;
    QHash<QString, state> open_;
};

}  // namespace sorvik::view::core
