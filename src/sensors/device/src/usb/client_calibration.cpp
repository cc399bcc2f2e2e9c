// User-calibration requests of one USB sensor: queued, then written channel by
// channel and point by point between reading passes.

#include <sorvik/device/usb/client.hpp>

#include <cmath>

#include <sorvik/common/log.hpp>
#include <sorvik/protocol/calibration.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/usb/client.hpp>

namespace sorvik::device::usb {

namespace {

using namespace std::chrono_literals;
namespace proto = sorvik::protocol;

}  // namespace

// Turns a calibration request into a chain of sensor commands in which each reply triggers the
// next send. A request is converted to the chip's unit, fitted and stored in the pending_ arrays;
// a commit copies those to the writing_ arrays, which the reply handlers read until the batch
// ends. A channel's points go first, the newer requests add three coefficients, and then the next
// flagged channel starts. A new request is committed at once only while neither a reading nor a
// write is running, so a result of true means queued, not written.
bool client::set_user_calibration_one_point(const std::string& channel_name, std::uint8_t unit_code,
                                            const std::array<proto::point, 1>& given) {
    return queue_user_calibration(channel_name, unit_code, given.data(), given.size());
}

bool client::set_user_calibration_two_points(const std::string& channel_name, std::uint8_t unit_code,
                                             const std::array<proto::point, 2>& given) {
    return queue_user_calibration(channel_name, unit_code, given.data(), given.size());
}

bool client::set_user_calibration_three_points(const std::string& channel_name, std::uint8_t unit_code,
                                               const std::array<proto::point, 3>& given) {
    return queue_user_calibration(channel_name, unit_code, given.data(), given.size());
}

// Nothing is stored until every check has passed, so a false result leaves an earlier pending
// request for the same channel in place. The caller must supply count readable points at given.
bool client::queue_user_calibration(const std::string& channel_name, std::uint8_t unit_code, const proto::point* given,
                                    std::size_t count) {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return false;
    }
    // channel_count_ doubles as the "not found" value, since valid indexes end one below it. With
    // duplicate names the first channel wins.
    std::size_t channel = channel_count_;
    for (std::size_t i = 0; i < channel_count_; ++i) {
        if (channel_names_[i] == channel_name) {
            channel = i;
            break;
        }
    }
    if (channel == channel_count_) {
        SORVIK_LOG_WARNING("client with serial_number({}) channel_name({}) not found: skipping...", serial_,
                           channel_name);
        return false;
    }
    if (!user_calibration_supported_[channel]) {
        SORVIK_LOG_WARNING(
            "client with serial_number({}) channel_name({}) does not support user calibration: skipping...", serial_,
            channel_name);
        return false;
    }
    // Positions past count keep their initial value. They still take part in the fit and are sent
    // to the sensor with the given ones.
    points converted{};
    const auto target = proto::default_unit(chip_ids_[channel]);
    for (std::size_t i = 0; i < count && i < converted.size(); ++i) {
        if (!proto::convert_point(converted[i], given[i], unit_code, target, false)) {
            SORVIK_LOG_WARNING("client with serial_number({}) failed to convert point {} for channel_name({})", serial_,
                               i, channel_name);
            return false;
        }
    }
    // The starting coefficients 0, 1, 0 describe y = x, whichever end holds the constant term.
    coefficients fitted{0.0, 1.0, 0.0};
    proto::fit_calibration(converted, fitted[0], fitted[1], fitted[2]);
    // Points that give no finite polynomial (two equal x, or non-finite
    // coordinates) would reach the sensor as garbage: refuse them here.
    bool finite = std::isfinite(fitted[0]) && std::isfinite(fitted[1]) && std::isfinite(fitted[2]);
    // Only the points the caller gave are tested here; the unused positions are not part of the
    // request.
    for (std::size_t i = 0; i < count && i < converted.size(); ++i) {
        finite = finite && std::isfinite(converted[i].x) && std::isfinite(converted[i].y);
    }
    if (!finite) {
        SORVIK_LOG_WARNING(
            "client with serial_number({}) user calibration points for channel_name({}) give no finite fit: "
            "skipping...",
            serial_, channel_name);
        return false;
    }
    if (pending_user_calibration_channels_[channel]) {
        SORVIK_LOG_WARNING(
            "client with serial_number({}) discarding previous pending set_user_calibration for channel_name({})",
            serial_, channel_name);
    }
    queue_channel(channel, converted, fitted);
    // A reading or a write in progress keeps the request pending. After a write, end_channel_write
    // picks it up, unless a reading was asked for meanwhile and goes first.
    if (!getting_data_ && !user_calibration_write_in_progress_) {
        commit_pending_user_calibration();
    }
    return true;
}

// The latest request for a channel replaces the pending one whole, points and coefficients
// together. A batch already being written is untouched, because it works on its own copy.
void client::queue_channel(std::size_t channel, const points& p, const coefficients& c) {
    pending_user_calibration_ = true;
    pending_user_calibration_channels_[channel] = true;
    pending_user_calibration_points_[channel] = p;
    pending_user_calibration_coefficients_[channel] = c;
}

// Clearing is an ordinary write of unset points, queued for each channel that supports user
// calibration. The commit comes after the loop, so that all these channels travel in one batch.
bool client::clear_user_calibration() {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return false;
    }
    bool queued = false;
    for (std::size_t c = 0; c < channel_count_; ++c) {
        if (!user_calibration_supported_[c]) {
            continue;
        }
        if (pending_user_calibration_channels_[c]) {
            SORVIK_LOG_WARNING(
                "client with serial_number({}) discarding previous pending set_user_calibration for channel_index({})",
                serial_, c);
        }
        const points unset{};
        coefficients fitted{0.0, 1.0, 0.0};
        proto::fit_calibration(unset, fitted[0], fitted[1], fitted[2]);
        queue_channel(c, unset, fitted);
        queued = true;
    }
    // No channel supports user calibration, so there is nothing to commit and the caller is told
    // so.
    if (!queued) {
        return false;
    }
    if (!getting_data_ && !user_calibration_write_in_progress_) {
        commit_pending_user_calibration();
    }
    return true;
}

// Takes a snapshot of the pending requests, so that one arriving during the write waits for the
// next batch and cannot mix its points with those being sent. Old pending points may stay behind:
// the channel flags decide what counts.
bool client::commit_pending_user_calibration() {
    if (!pending_user_calibration_) {
        return false;
    }
    writing_user_calibration_channels_ = pending_user_calibration_channels_;
    writing_user_calibration_points_ = pending_user_calibration_points_;
    writing_user_calibration_coefficients_ = pending_user_calibration_coefficients_;
    pending_user_calibration_ = false;
    std::fill(pending_user_calibration_channels_.begin(), pending_user_calibration_channels_.end(), false);
    send_pending_user_calibration();
    return true;
}

bool client::send_pending_user_calibration() {
    // Must be raised before the first send, because the reply handlers drop replies while it is
    // false.
    user_calibration_write_in_progress_ = true;
    for (std::size_t c = 0; c < writing_user_calibration_channels_.size(); ++c) {
        if (writing_user_calibration_channels_[c]) {
            send_point(c, 0, use_legacy_write_);
            return true;
        }
    }
    // Left raised, this flag would keep later requests pending, since they commit only while it is
    // false.
    user_calibration_write_in_progress_ = false;
    SORVIK_LOG_TRACE("nothing to do: skipping...");
    return false;
}

// Does no range check: the callers pass a channel and a point index they have already bounded.
void client::send_point(std::size_t channel, std::uint8_t point_index, bool legacy_request) {
    const auto& p = writing_user_calibration_points_[channel][point_index];
    const auto c = static_cast<std::uint8_t>(channel);
    if (legacy_request) {
        protocol_->send_set_legacy_user_calibration_command(c, point_index, p.x, p.y, 0ms);
    } else {
        protocol_->send_set_user_calibration_points_command(c, point_index, p.x, p.y, 0ms);
    }
}

// Searching upwards from the finished channel is enough, because a batch starts at its lowest
// flagged one. With channels 0 and 2 flagged, the end of 0 starts 2, and the end of 2 ends the
// batch.
void client::end_channel_write(std::size_t channel) {
    writing_user_calibration_channels_[channel] = false;
    for (std::size_t c = channel + 1; c < writing_user_calibration_channels_.size(); ++c) {
        if (writing_user_calibration_channels_[c]) {
            send_point(c, 0, use_legacy_write_);
            return;
        }
    }
    user_calibration_write_in_progress_ = false;
    // A reading that was asked for during the write goes before any newly queued calibration.
    if (get_data_requested_) {
        get_data_requested_ = false;
        start_get_data();
    } else {
        commit_pending_user_calibration();
    }
}

void client::on_legacy_user_calibration_sent(bool ok, std::uint8_t channel, std::uint8_t point) {
    // Drops replies that come when no write is running, and indexes that would run past the
    // arrays.
    if (!user_calibration_write_in_progress_ || channel >= writing_user_calibration_channels_.size() ||
        point >= proto::max_points) {
        return;
    }
    if (!ok) {
        if (use_legacy_write_) {
            // The sensor does not know the legacy request: rewrite the channel
            // with the newer requests, and keep using them until the next reset.
            use_legacy_write_ = false;
            // Starts again at point 0 even if a later point failed, so the whole channel is
            // written with one kind of request.
            send_point(channel, 0, false);
            return;
        }
        SORVIK_LOG_WARNING("unable to set user coeff calibration points for channel({}) for client with serial({})",
                           channel, serial_);
        stop();
        return;
    }
    // All positions are sent, not just those the user gave, so a one-point request also overwrites
    // the points left from an earlier calibration.
    if (point + 1U < proto::max_points) {
        send_point(channel, static_cast<std::uint8_t>(point + 1), use_legacy_write_);
        return;
    }
    // The legacy sequence ends with the points; the fitted coefficients are not sent.
    end_channel_write(channel);
}

void client::on_user_calibration_points_sent(bool ok, std::uint8_t channel, std::uint8_t point) {
    if (!user_calibration_write_in_progress_ || channel >= writing_user_calibration_channels_.size() ||
        point >= proto::max_points) {
        return;
    }
    // There is no other request to fall back to here, so a failure stops the client.
    if (!ok) {
        SORVIK_LOG_WARNING("unable to set user coeff calibration points for channel({}) for client with serial({})",
                           channel, serial_);
        stop();
        return;
    }
    if (point + 1U < proto::max_points) {
        send_point(channel, static_cast<std::uint8_t>(point + 1), false);
        return;
    }
    // The last point is through: send coefficient 0, and let on_user_calibration_coeffs_sent
    // continue from its reply.
    protocol_->send_set_user_calibration_coeffs_command(channel, 0, writing_user_calibration_coefficients_[channel][0],
                                                        0ms);
}

// The reply's index drives the sequence: 0 sends coefficient 1, 1 sends coefficient 2, and 2 ends
// the channel.
void client::on_user_calibration_coeffs_sent(std::uint8_t channel, std::uint8_t index) {
    if (!user_calibration_write_in_progress_ || channel >= writing_user_calibration_channels_.size() || index >= 3) {
        return;
    }
    if (index + 1U < 3U) {
        const auto next = static_cast<std::uint8_t>(index + 1);
        protocol_->send_set_user_calibration_coeffs_command(channel, next,
                                                            writing_user_calibration_coefficients_[channel][next], 0ms);
        return;
    }
    end_channel_write(channel);
}

}  // namespace sorvik::device::usb
