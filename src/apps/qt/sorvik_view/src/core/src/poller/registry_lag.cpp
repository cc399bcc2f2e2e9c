/*
 * Turns two running counters into notices of an episode: one when the replaced count starts to
 * rise, and one when it has stood still for the settle time.
 */
#include <sorvik/view/core/registry_lag.hpp>

namespace sorvik::view::core {

std::optional<registry_lag_notice> registry_lag_watch::look(std::uint64_t updates, std::uint64_t replaced, steady now,
                                                            const QDateTime& wall) {
    // The first look only sets the baseline, so replacements counted before it open no episode.
    if (!seen_) {
        seen_ = true;
        last_replaced_ = replaced;
        last_updates_ = updates;
        return std::nullopt;
    }
    const bool more = replaced > last_replaced_;
    std::optional<registry_lag_notice> notice;
    if (more && !behind_) {
        behind_ = true;
        // The episode counts from the look before, when nothing was replaced yet.
        updates_before_ = last_updates_;
        replaced_before_ = last_replaced_;
        since_ = wall;
        notice = registry_lag_notice{true, since_, wall, {}, 0, 0};
    }
    if (more) {
        last_replacement_ = now;
        last_wall_ = wall;
    } else if (behind_ && now - last_replacement_ >= settle) {
        behind_ = false;
        // The counts span the whole episode: with 5 replaced at the look before it began and 12
        // now, the notice carries 7.
        notice = registry_lag_notice{
            false, since_, wall, last_wall_, updates - updates_before_, replaced - replaced_before_};
    }
    last_replaced_ = replaced;
    last_updates_ = updates;
    return notice;
}

}  // namespace sorvik::view::core
