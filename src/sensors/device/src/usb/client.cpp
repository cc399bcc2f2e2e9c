// Lifecycle, initialisation chain, reading passes and CO2 sensor settings of one
// USB sensor. Documents and user-calibration writes are in their own files.

#include <sorvik/device/usb/client.hpp>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/calibration.hpp>
#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/utils.hpp>
#include <sorvik/protocol/virtual.hpp>

#include "client_updates.hpp"

namespace sorvik::device::usb {

namespace {

using namespace std::chrono_literals;
namespace proto = sorvik::protocol;

// Passed with serial_ to the vault's add, update and remove. The three calls have to agree on both
// values, or an entry added after the first pass would not be the one updated or removed later.
constexpr const char* interface_text = "usbvarek";

// A quantity as a freshly sized table holds it: all-zero bytes (unit 0, float 0).
proto::quantity zero_quantity() {
    proto::quantity q = proto::quantity::from_float(0, 0.0F);
    q.value.u = 0;
    return q;
}

// Placeholder calibration for a channel that has not been read yet. By the is_unset rule used in
// user_calibration_fit (either coordinate NaN), a (0, 0) point counts as set, so this is not the
// same as an empty calibration. on_all_chip_ids marks every channel as supported, so the first
// scan replaces these entries before any raw value is converted.
client::points zero_points() {
    client::points p;
    for (auto& one : p) {
        one = proto::point(0.0, 0.0);
    }
    return p;
}

}  // namespace

// Creates the protocol client through the context, whose factory passes itself in as owner. No
// handler is registered here: weak_from_this() is still empty while the constructor runs, so
// registration waits for start().
client::client(sorvik::device::vault::handle::manager vault, std::shared_ptr<sorvik::protocol::usb::context> context,
               std::chrono::milliseconds timeout, std::chrono::milliseconds polling_interval, const std::string& serial,
               bool legacy, std::uint32_t max_retries, double sea_level_pressure,
               std::optional<std::uint16_t> kz_write_guard)
    : vault_(std::move(vault)),
      timeout_(timeout),
      polling_interval_(polling_interval),
      serial_(serial),
      legacy_(legacy),
      sea_level_pressure_(sea_level_pressure),
      kz_write_guard_(kz_write_guard) {
    protocol_ = context->create([timeout, serial, max_retries](std::shared_ptr<proto::usb::context> owner) {
        return std::make_shared<proto::usb::client>(std::move(owner), timeout, serial, max_retries);
    });
}

client::~client() {
    // stop() reaches the protocol client, whose handlers only hold weak
    // references to this object: nothing here needs shared_from_this.
    try {
        // A destructor is noexcept by default, so an exception leaving it would terminate the
        // process; that is why stop() runs inside a try block. weak_ptr::lock() already fails at
        // this point, so a late handler cannot enter the object being destroyed.
        stop();
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("client with serial_number({}) failed to stop on destruction: {}", serial_, e.what());
    }
}

// Returns true once the protocol client has started, not once the sensor is usable: ready_ is set
// much later, at the end of the first reading pass. Every failure after started_ is set goes
// through stop(), which clears the stored device data and lets start() be called again.
bool client::start(std::shared_ptr<sorvik::protocol::usb::device_handle> handle, std::uint8_t bus, std::uint8_t address,
                   std::uint8_t port, const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id,
                   std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                   std::uint8_t firmware_major, std::uint8_t firmware_minor) {
    if (started_) {
        SORVIK_LOG_WARNING("client with serial_number({}) is already started: skipping...", serial_);
        return false;
    }
    // Set before anything else because both the handlers and stop() test it. Set any later, a
    // reply arriving early would be dropped and the failure paths below would return from stop()
    // without cleaning up.
    started_ = true;
    // Has to precede the protocol start: the chain of replies uses product_ to name channels and
    // look up their details, and the CO2 setters depend on the support flags derived here.
    store_device_info(bus, address, port, port_path, vendor_id, product_id, manufacturer, product, firmware_major,
                      firmware_minor);
    init_callbacks();
    if (!callbacks_registered_ || !protocol_->init(std::move(handle))) {
        SORVIK_LOG_WARNING("unable to start client with serial_number({})", serial_);
        stop();
        return false;
    }
    if (!protocol_->start()) {
        SORVIK_LOG_WARNING("client with serial({}) failed to start", serial_);
        stop();
        return false;
    }
    return true;
}

// Derives the feature flags and the model from the USB product string. reset() clears all of these
// fields, so each start() has to fill them again. A product "X" gives the model "X/v1", which is
// what the vault receives when the sensor is added.
void client::store_device_info(std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                               const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id,
                               std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
                               std::uint8_t firmware_major, std::uint8_t firmware_minor) {
    has_asc_support_ = proto::is_zam120_product(product);
    has_frc_support_ = proto::is_zam120_product(product);
    has_kz_support_ = proto::is_zam220_product(product);
    bus_ = bus;
    address_ = address;
    port_ = port;
    port_path_ = port_path;
    vendor_id_ = vendor_id;
    product_id_ = product_id;
    firmware_major_ = firmware_major;
    firmware_minor_ = firmware_minor;
    product_ = product;
    manufacturer_ = proto::normalize_manufacturer(manufacturer);
    model_ = fmt::format("{}/v1", product);
}

// Connects the protocol events to the members that drive the chain. Registration happens once per
// object: reset() leaves callbacks_registered_ alone, so the same handlers serve again after a
// stop and a new start. If no shared_ptr owns the client, the flag stays false and start() gives
// up.
void client::init_callbacks() {
    if (callbacks_registered_) {
        return;
    }
    const std::weak_ptr<client> weak = weak_from_this();
    if (weak.expired()) {
        SORVIK_LOG_WARNING("client with serial_number({}) is not owned by a shared pointer: skipping...", serial_);
        return;
    }
    // Handlers hold a weak reference: the context keeps every protocol client for
    // its whole life, and a strong one would keep this client (and its vault
    // handle) alive forever. Each handler keeps the client alive while it runs.
    auto bind = [weak](auto member) {
        return [weak, member](auto... args) {
            // Two conditions guard each call: the client still exists, and it is started. The
            // second one drops replies that arrive after stop(), when the tables they would index
            // have been emptied.
            if (auto self = weak.lock(); self && self->started_) {
                ((*self).*member)(args...);
            }
        };
    };
    protocol_->set_ready_callback(bind(&client::on_ready));
    protocol_->set_number_channels_sent_callback(bind(&client::on_number_channels));
    protocol_->set_channel_chip_id_sent_callback(bind(&client::on_chip_id));
    protocol_->set_channel_calibration_sent_callback([weak](std::uint8_t index, std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock(); self && self->started_) {
            self->on_calibration(index, bytes);
        }
    });
    protocol_->set_channel_user_calibration_sent_callback(
        [weak](std::uint8_t channel, bool supported, proto::point_array read) {
            if (auto self = weak.lock(); self && self->started_) {
                self->on_user_calibration(channel, supported, read);
            }
        });
    protocol_->set_channel_raw_sent_callback([weak](std::uint8_t channel, std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock(); self && self->started_) {
            self->on_raw(channel, bytes);
        }
    });
    protocol_->set_unavailable_callback(bind(&client::on_unavailable));
    protocol_->set_zam120_asc_received_callback(bind(&client::on_asc_received));
    protocol_->set_zam120_asc_sent_callback(bind(&client::on_asc_sent));
    protocol_->set_zam120_frc_sent_callback(bind(&client::on_frc_sent));
    protocol_->set_zam220_kz_sent_callback(bind(&client::on_kz_sent));
    protocol_->set_legacy_user_calibration_sent_callback(bind(&client::on_legacy_user_calibration_sent));
    protocol_->set_user_calibration_points_sent_callback(bind(&client::on_user_calibration_points_sent));
    protocol_->set_user_calibration_coeffs_sent_callback(bind(&client::on_user_calibration_coeffs_sent));
    callbacks_registered_ = true;
}

// Safe to reach by several routes (destructor, failed start, abandon, unplugged device) because a
// second call finds started_ false and returns. After it returns the tables are empty, so a
// handler that triggers it must not go on using channel data.
void client::stop() {
    if (!started_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not started: skipping...", serial_);
        return;
    }
    // The vault function may be empty, and calling an empty std::function throws. The removal is
    // also requested for a client that stops before its first pass has ended, and so was never
    // added.
    if (vault_.remove) {
        vault_.remove(serial_, interface_text);
    }
    // Runs before the protocol client is stopped, so started_ is already false if stopping it
    // fires a handler, and that handler does nothing.
    reset();
    protocol_->stop();
    SORVIK_LOG_INFO("client with serial_number({}) stopped", serial_);
}

// Ends an initialisation that cannot succeed. stop() clears every table, so callers return
// immediately afterwards; continuing their loops would index empty vectors.
void client::abandon(const char* reason) {
    SORVIK_LOG_WARNING("client with serial_number({}) {}: stopping without publishing", serial_, reason);
    stop();
}

// Returns the object to its state before start(), keeping what the constructor received (serial,
// timeouts, pressure, write guard) and the registered handlers. Any new per-session field belongs
// here as well, otherwise its value leaks into the next start() on the same object.
void client::reset() {
    SORVIK_LOG_DEBUG("resetting client({}) last known bus({}) address({}) port({}) vendor_id({}) product_id({})",
                     serial_, bus_, address_, port_, vendor_id_, product_id_);
    // Has to come before the clearing below, since it reads the channel names and both sets of
    // flags. A channel is listed when its calibration is still waiting or is being written; the
    // size checks cover flag tables that are shorter than the name table.
    if (pending_user_calibration_ || user_calibration_write_in_progress_) {
        std::vector<std::string> dropped;
        for (std::size_t c = 0; c < channel_names_.size(); ++c) {
            const bool pending = c < pending_user_calibration_channels_.size() && pending_user_calibration_channels_[c];
            const bool writing = c < writing_user_calibration_channels_.size() && writing_user_calibration_channels_[c];
            if (pending || writing) {
                dropped.push_back(channel_names_[c]);
            }
        }
        SORVIK_LOG_WARNING("client with serial_number({}) dropping unwritten user calibration for channels({})",
                           serial_, fmt::join(dropped, ", "));
    }
    // The updaters refer to the value tables: they go first.
    virtual_uncalibrated_updaters_.clear();
    virtual_updaters_.clear();

    ready_ = false;
    user_calibration_scanned_ = false;
    has_user_calibration_ = false;
    simple_calibration_ = false;
    getting_data_ = false;
    get_data_requested_ = false;
    user_calibration_write_in_progress_ = false;
    pending_user_calibration_ = false;
    virtual_channels_created_ = false;
    channel_details_done_ = false;
    has_asc_support_ = false;
    has_frc_support_ = false;
    has_kz_support_ = false;
    started_ = false;

    bus_ = 0;
    address_ = 0;
    port_ = 0;
    port_path_.clear();
    vendor_id_ = 0;
    product_id_ = 0;
    firmware_major_ = 0;
    firmware_minor_ = 0;
    product_.clear();
    manufacturer_.clear();
    model_.clear();

    channel_count_ = 0;
    channel_names_.clear();
    chip_ids_.clear();
    channel_internal_.clear();
    uncalibrated_values_.clear();
    values_.clear();
    calibration_layouts_.clear();
    calibration_block_count_ = 0;
    calibration_blocks_.clear();
    calibration_data_.clear();
    first_user_calibration_channel_ = 0;
    user_calibration_supported_.clear();
    user_calibration_points_.clear();
    user_calibration_fits_.clear();

    pending_user_calibration_channels_.clear();
    pending_user_calibration_points_.clear();
    pending_user_calibration_coefficients_.clear();
    writing_user_calibration_channels_.clear();
    writing_user_calibration_points_.clear();
    writing_user_calibration_coefficients_.clear();
    use_legacy_write_ = true;

    virtual_channel_count_ = 0;
    virtual_channel_names_.clear();
    virtual_chip_ids_.clear();
    virtual_user_calibration_.clear();
    virtual_uncalibrated_values_.clear();
    virtual_values_.clear();
    virtual_channel_internal_.clear();

    asc_enabled_ = false;
    asc_known_ = false;
    channel_order_.clear();
    update_state_.reset();
}

// ---------------------------------------------------------------------------
// Initialisation chain
// ---------------------------------------------------------------------------

void client::on_ready() { protocol_->send_number_channels_command(0ms); }

// Sizes chip_ids_ to the announced count, which on_chip_id then uses as its bounds check. A count
// of zero stops the client, as there would be no channel 0 to ask about.
void client::on_number_channels(std::uint8_t count) {
    channel_count_ = count;
    chip_ids_.assign(count, 0);
    SORVIK_LOG_INFO("client with serial_number({}) has {} channels", serial_, count);
    if (count == 0) {
        abandon("reports no channel");
        return;
    }
    protocol_->send_channel_chip_id_command(0, 0ms);
}

void client::on_chip_id(std::uint8_t channel, std::uint16_t chip_id) {
    if (channel >= chip_ids_.size()) {
        SORVIK_LOG_WARNING("client with serial_number({}) chip_id for unknown channel({}): ignored", serial_, channel);
        return;
    }
    chip_ids_[channel] = chip_id;
    // The addition is done in int, so it cannot wrap to 0 as an 8-bit sum would. With 3 channels,
    // the reply for channel 1 requests channel 2, and the reply for channel 2 ends the series.
    if (channel + 1 < channel_count_) {
        protocol_->send_channel_chip_id_command(static_cast<std::uint8_t>(channel + 1), 0ms);
        return;
    }
    on_all_chip_ids();
}

// Drops the unused ids, sizes every per-channel table to what remains, and picks one of two ways
// to read the factory calibration. From here on channel_count_ is the reduced number: 4 announced
// channels with one unused id leave 3.
void client::on_all_chip_ids() {
    std::vector<proto::chip_id> kept;
    std::copy_if(chip_ids_.begin(), chip_ids_.end(), std::back_inserter(kept),
                 [](proto::chip_id id) { return id != proto::chips::unused; });
    if (kept.size() < channel_count_) {
        SORVIK_LOG_INFO("client with serial_number({}) has chip_ids none for at least one channel", serial_);
        channel_count_ = static_cast<std::uint8_t>(kept.size());
        chip_ids_ = kept;
    }
    if (channel_count_ == 0) {
        abandon("reports no configured channel");
        return;
    }

    // The value tables get their final size here, before the virtual channels exist. The virtual
    // updaters refer to these tables, so resizing one of them after create_virtual_channels would
    // break that link.
    const std::size_t n = channel_count_;
    channel_names_.assign(n, std::string{});
    uncalibrated_values_.assign(n, zero_quantity());
    values_.assign(n, zero_quantity());
    calibration_data_.assign(n, std::vector<std::uint8_t>{});
    // All channels start as supported so that the first scan asks each of them; the answers then
    // correct the flags.
    user_calibration_supported_.assign(n, true);
    user_calibration_points_.assign(n, zero_points());
    pending_user_calibration_channels_.assign(n, false);
    pending_user_calibration_points_.assign(n, points{});
    // The default coefficients 0, 1, 0 stand for every channel until a write supplies others; the
    // pending and writing tables are kept separate, so a new request can be gathered while another
    // is on its way.
    pending_user_calibration_coefficients_.assign(n, coefficients{0.0, 1.0, 0.0});
    writing_user_calibration_channels_.assign(n, false);
    writing_user_calibration_points_.assign(n, points{});
    writing_user_calibration_coefficients_.assign(n, coefficients{0.0, 1.0, 0.0});
    for (std::size_t i = 0; i < n; ++i) {
        channel_names_[i] = proto::api_v1::channel_name(product_, static_cast<std::uint8_t>(i), chip_ids_[i]);
    }

    simple_calibration_ = proto::has_simple_calibration(chip_ids_);
    // In this mode the calibration is requested per channel, and channels whose chip has no simple
    // calibration are skipped. Just the first matching channel is requested here; on_calibration
    // looks for the following ones.
    if (simple_calibration_) {
        calibration_layouts_ = proto::make_calibration_layouts(chip_ids_, true);
        for (std::size_t i = 0; i < n; ++i) {
            if (proto::is_simple_calibration_chip(chip_ids_[i])) {
                protocol_->send_channel_calibration_command(static_cast<std::uint8_t>(i), 0ms);
                return;
            }
        }
        SORVIK_LOG_WARNING("has simple calibration, but lacks simple calibration channels");
        start_user_calibration_reading();
        return;
    }

    calibration_layouts_ = proto::make_calibration_layouts(chip_ids_, false);
    // Layouts may share blocks, and a set counts each block once. Two layouts that both cover
    // blocks 0 and 1 give a count of 2, so two fetches serve both channels.
    std::set<unsigned> distinct;
    for (const auto& layout : calibration_layouts_) {
        for (unsigned b = 0; b < layout.block_count; ++b) {
            distinct.insert(layout.first_block + b);
        }
    }
    calibration_block_count_ = static_cast<std::uint8_t>(distinct.size());
    // One buffer per layout, and never fewer than the blocks fetched.
    calibration_blocks_.assign(std::max<std::size_t>(n, calibration_block_count_), std::vector<std::uint8_t>{});
    for (std::size_t i = 0; i < n; ++i) {
        calibration_blocks_[i].assign(calibration_layouts_[i].block_size, 0);
        const auto& layout = calibration_layouts_[i];
        if (layout.block_count > 0) {
            // Checked before any request, because on_calibration later indexes the fetched blocks
            // with pt100_first + b. With 5 blocks fetched, a layout starting at 4 and spanning 2
            // would need slot 5, one past the last: 4 + 2 > 5, so the client stops.
            if (layout.pt100_first + layout.block_count > calibration_block_count_) {
                abandon("has calibration blocks that do not match its channels");
                return;
            }
            // Reserves the exact room for all blocks of this channel, since on_calibration copies
            // into the buffer without growing it. A channel with no blocks keeps an empty
            // calibration.
            calibration_data_[i].assign(static_cast<std::size_t>(layout.block_count) * layout.block_size, 0);
        }
    }
    SORVIK_LOG_INFO("client with serial_number({}) initialized with chip ids({})", serial_,
                    fmt::format("{::#06x}", chip_ids_));
    if (calibration_block_count_ > 0) {
        protocol_->send_channel_calibration_command(0, 0ms);
    } else {
        start_user_calibration_reading();
    }
}

// The meaning of index depends on the mode. With simple calibration it is a channel and the bytes
// are stored for that channel as they come; otherwise it is a block number, and blocks are
// collected until the last one arrives, then joined into one buffer per channel.
void client::on_calibration(std::uint8_t index, const std::vector<std::uint8_t>& bytes) {
    if (simple_calibration_) {
        if (index >= calibration_data_.size()) {
            SORVIK_LOG_WARNING("client with serial_number({}) calibration for unknown channel({}): ignored", serial_,
                               index);
            return;
        }
        calibration_data_[index] = bytes;
        // Looks for the next channel after this one with a simple calibration chip. Finding none
        // means the factory calibration is complete and the chain moves to the user calibration.
        for (std::size_t i = index + 1U; i < channel_count_; ++i) {
            if (proto::is_simple_calibration_chip(chip_ids_[i])) {
                protocol_->send_channel_calibration_command(static_cast<std::uint8_t>(i), 0ms);
                return;
            }
        }
        SORVIK_LOG_TRACE("client with serial_number({}) has received all calibration data", serial_);
        start_user_calibration_reading();
        return;
    }

    if (index >= calibration_block_count_ || index >= calibration_blocks_.size()) {
        SORVIK_LOG_WARNING("client with serial_number({}) calibration for unknown block({}): ignored", serial_, index);
        return;
    }
    calibration_blocks_[index] = bytes;
    if (index + 1 < calibration_block_count_) {
        protocol_->send_channel_calibration_command(static_cast<std::uint8_t>(index + 1), 0ms);
        return;
    }
    SORVIK_LOG_TRACE("client with serial_number({}) has received all calibration data", serial_);
    for (std::size_t i = 0; i < channel_count_; ++i) {
        const auto& layout = calibration_layouts_[i];
        for (std::size_t b = 0; b < layout.block_count; ++b) {
            const std::size_t slot = layout.pt100_first + b;
            const auto& block = calibration_blocks_[slot];
            // The size is tested before copying because the destination was sized from the layout:
            // a longer block would write past its end, and a shorter one would leave zeros in the
            // calibration.
            if (block.size() != layout.block_size) {
                SORVIK_LOG_WARNING("client with serial_number({}) calibration block({}) has {} bytes, {} expected",
                                   serial_, slot, block.size(), layout.block_size);
                abandon("has calibration blocks that do not match its channels");
                return;
            }
            // Places block b at b times the block size. For example, with blocks of 40 bytes, b =
            // 2 starts at byte 80 of the channel's buffer.
            std::copy(block.begin(), block.end(),
                      calibration_data_[i].begin() + static_cast<std::ptrdiff_t>(b * layout.block_size));
        }
    }
    start_user_calibration_reading();
}

// Requests the first channel marked as supported; on_user_calibration continues from there.
void client::start_user_calibration_reading() {
    first_user_calibration_channel_ = 0;
    for (std::size_t i = 0; i < user_calibration_supported_.size(); ++i) {
        if (user_calibration_supported_[i]) {
            SORVIK_LOG_TRACE("client with serial_number({}) is getting user calibration for channel({})", serial_, i);
            protocol_->send_channel_user_calibration_command(static_cast<std::uint8_t>(i), 0ms);
            return;
        }
    }
    SORVIK_LOG_TRACE("client with serial_number({}) has no channel with user calibration", serial_);
    create_virtual_channels();
    read_channel_details();
    name_virtual_channels();
    SORVIK_LOG_TRACE("client with serial_number({}) is getting data", serial_);
    request_raw(0);
}

// Serves both the initial scan and each later pass, as start_get_data begins with the same command
// when user calibration exists. It stores the answer, asks the next supported channel, and after
// the last one goes on to the raw data. With support on channels 0 and 2, a reply for 0 requests
// 2, and the reply for 2 leads to request_raw(0).
void client::on_user_calibration(std::uint8_t channel, bool supported, const points& read) {
    if (channel >= channel_count_ || channel >= user_calibration_supported_.size()) {
        SORVIK_LOG_WARNING("client with serial_number({}) user calibration for unknown channel({}): ignored", serial_,
                           channel);
        return;
    }
    user_calibration_supported_[channel] = supported;
    // A channel without support has its stored points replaced too, so none from an earlier answer
    // stay behind.
    user_calibration_points_[channel] = supported ? read : points{};
    const std::size_t limit = std::min(calibration_layouts_.size(), user_calibration_supported_.size());
    for (std::size_t i = channel + 1U; i < limit; ++i) {
        if (user_calibration_supported_[i]) {
            SORVIK_LOG_TRACE("client with serial_number({}) is getting user calibration for channel({})", serial_, i);
            protocol_->send_channel_user_calibration_command(static_cast<std::uint8_t>(i), 0ms);
            return;
        }
    }
    // Done once per session, after the first full scan. It fixes whether later passes read user
    // calibration at all and from which channel, which spares them the channels before the first
    // supported one.
    if (!user_calibration_scanned_) {
        for (std::size_t i = 0; i < user_calibration_supported_.size(); ++i) {
            if (user_calibration_supported_[i]) {
                has_user_calibration_ = true;
                first_user_calibration_channel_ = static_cast<std::uint8_t>(i);
                break;
            }
        }
        user_calibration_scanned_ = true;
    }
    if (has_user_calibration_) {
        SORVIK_LOG_TRACE("client with serial_number({}) has received all user calibration data", serial_);
    } else {
        SORVIK_LOG_TRACE("client with serial_number({}) has no user calibration", serial_);
    }
    // This order matters: the virtual channels depend on the support flags just read, the details
    // need the number of virtual channels, and naming needs their chip ids. The first two calls
    // return at once on later passes.
    create_virtual_channels();
    read_channel_details();
    name_virtual_channels();
    SORVIK_LOG_TRACE("client with serial_number({}) is getting data", serial_);
    request_raw(0);
}

void client::on_unavailable() { stop(); }

// ---------------------------------------------------------------------------
// Reading passes
// ---------------------------------------------------------------------------

void client::request_raw(std::uint8_t channel) { protocol_->send_channel_raw_command(channel, 0ms); }

// Asks for one reading pass. A request made during a pass is dropped, since that pass will publish
// anyway; one made during a user calibration write is remembered in get_data_requested_ instead.
// legacy_ affects nothing here but the log line.
void client::get_data() {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return;
    }
    if (getting_data_) {
        if (!legacy_) {
            SORVIK_LOG_DEBUG("client with serial_number({}) is already getting data: skipping...", serial_);
        }
        return;
    }
    if (user_calibration_write_in_progress_) {
        SORVIK_LOG_DEBUG(
            "client with serial_number({}) set_user_calibration is in progress: requesting get_data after...", serial_);
        get_data_requested_ = true;
        return;
    }
    start_get_data();
}

void client::start_get_data() {
    getting_data_ = true;
    SORVIK_LOG_TRACE("client with serial_number({}) get data started", serial_);
    // Reading the user calibration again on each pass picks up points changed on the device since
    // the last one. on_user_calibration then requests the raw data itself, so both branches end in
    // the same sequence of raw replies.
    if (has_user_calibration_) {
        protocol_->send_channel_user_calibration_command(first_user_calibration_channel_, 0ms);
    } else {
        request_raw(0);
    }
}

// Converts one channel and requests the next; the last channel closes the pass. The raw value is
// first converted with the factory calibration, and the user calibration is applied on top of that
// result, so uncalibrated_values_ still carries the factory calibration.
void client::on_raw(std::uint8_t channel, const std::vector<std::uint8_t>& bytes) {
    if (channel >= channel_count_ || channel >= uncalibrated_values_.size()) {
        SORVIK_LOG_WARNING("client with serial_number({}) raw data for unknown channel({}): ignored", serial_, channel);
        return;
    }
    const auto& cal = calibration_data_[channel];
    // convert_raw takes 8-bit lengths. Limiting to 255 before the cast matters: a plain cast of
    // 256 would give 0 and make the buffer look empty.
    const auto raw_count = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 255));
    const auto cal_count = static_cast<std::uint8_t>(std::min<std::size_t>(cal.size(), 255));
    if (!proto::convert_raw(uncalibrated_values_[channel], chip_ids_[channel], bytes.data(), raw_count, cal.data(),
                            cal_count)) {
        SORVIK_LOG_TRACE("unable to convert raw data for channel({}) and chip_id({}) for client with serial_number({})",
                         channel, chip_ids_[channel], serial_);
    }
    if (user_calibration_supported_[channel]) {
        values_[channel] = user_calibration_fit(channel).apply(uncalibrated_values_[channel]);
    } else {
        values_[channel] = uncalibrated_values_[channel];
    }
    if (channel + 1 < channel_count_) {
        request_raw(static_cast<std::uint8_t>(channel + 1));
        return;
    }
    end_of_pass();
}

// Caches one fit per channel and computes it again when the points differ from those it was made
// from, so rereading unchanged points on each pass costs a comparison. The returned reference
// points into user_calibration_fits_; do not keep it, as a later resize or reset() invalidates it.
const proto::fitted_calibration& client::user_calibration_fit(std::size_t channel) {
    // Set points compare by value, unset ones (either coordinate NaN) alike
    // whatever their bits: the fit skips them.
    const auto same = [](const points& a, const points& b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            // NaN never equals itself, so comparing coordinates directly would make a set with
            // unset points look changed on each pass and force a new fit. Here (NaN, 5) and (2,
            // NaN) count as equal, while (1, 2) against (1, 3) does not.
            if (a[i].is_unset() != b[i].is_unset() || (a[i].is_set() && (a[i].x != b[i].x || a[i].y != b[i].y))) {
                return false;
            }
        }
        return true;
    };
    if (user_calibration_fits_.size() <= channel) {
        user_calibration_fits_.resize(static_cast<std::size_t>(channel) + 1);
    }
    auto& fit = user_calibration_fits_[channel];
    const auto& current = user_calibration_points_[channel];
    // A fresh entry holds no point, the same as a fit of an empty set.
    if (!same(fit.points(), current)) {
        fit = proto::fitted_calibration(current);
    }
    return fit;
}

// Runs once all physical channels hold fresh values, because the virtual ones are computed from
// them. The first pass adds the sensor to the vault and makes it ready; each later pass publishes
// an update.
void client::end_of_pass() {
    SORVIK_LOG_TRACE("client with serial_number({}) has received all raw data", serial_);
    for (std::size_t i = 0; i < channel_count_; ++i) {
        SORVIK_LOG_TRACE("\tchannel {}: quantity {}", i, proto::quantity_to_string(uncalibrated_values_[i]));
        if (user_calibration_supported_[i]) {
            SORVIK_LOG_TRACE("\tchannel {}: user calibration quantity {}", i, proto::quantity_to_string(values_[i]));
        }
    }
    for (std::size_t a = 0; a < virtual_channel_count_; ++a) {
        if (a < virtual_uncalibrated_updaters_.size() && virtual_uncalibrated_updaters_[a]) {
            virtual_uncalibrated_updaters_[a]();
        }
        SORVIK_LOG_TRACE("\tvirtual channel {}: quantity {}", a,
                         proto::quantity_to_string(virtual_uncalibrated_values_[a]));
        // Virtual channels without user calibration are left out, so their entry in
        // virtual_values_ is not refreshed by the pass.
        if (virtual_user_calibration_[a]) {
            if (a < virtual_updaters_.size() && virtual_updaters_[a]) {
                virtual_updaters_[a]();
            }
            SORVIK_LOG_TRACE("\tvirtual channel {}: user calibration quantity {}", a,
                             proto::quantity_to_string(virtual_values_[a]));
        }
    }
    if (ready_) {
        publish_update();
    } else {
        ready_ = true;
        nlohmann::json device;
        nlohmann::json exhaustive_device;
        nlohmann::json product;
        nlohmann::json exhaustive_product;
        make_device_json(device, exhaustive_device);
        make_api_v1_json(product, exhaustive_product);
        vault_.add(serial_, interface_text, model_, device, product, exhaustive_device, exhaustive_product);
        SORVIK_LOG_TRACE("device: {}", device.dump(4));
        SORVIK_LOG_INFO("client with serial_number({}) has received all information required and is now ready to use",
                        serial_);
    }
    // Comes after publishing, so what was published belongs to the calibration read in this pass
    // and not to points still waiting to be written.
    getting_data_ = false;
    commit_pending_user_calibration();
}

// Reuses the patches and calibrations kept in the update state from one pass to the next; reset()
// drops that state, so nothing from an earlier session is carried over.
void client::publish_update() {
    auto& state = updates();
    build_update(state.patch, state.exhaustive_patch, &state.calibrations);
    vault_.update(serial_, interface_text, state.patch, state.exhaustive_patch);
}

// Builds the virtual channels twice from the same chip ids: once over the factory-calibrated
// values and once over the user-calibrated ones, each with its own updaters. The guard keeps later
// passes from building them again.
void client::create_virtual_channels() {
    if (virtual_channels_created_) {
        return;
    }
    // Receives the chip ids of the second call, so that they do not end up in virtual_chip_ids_,
    // from which the count is taken.
    std::vector<proto::chip_id> unused_ids;
    proto::init_virtual_channels(chip_ids_, user_calibration_supported_, uncalibrated_values_, virtual_chip_ids_,
                                 virtual_user_calibration_, virtual_uncalibrated_values_,
                                 virtual_uncalibrated_updaters_, sea_level_pressure_);
    proto::init_virtual_channels(chip_ids_, user_calibration_supported_, values_, unused_ids, virtual_user_calibration_,
                                 virtual_values_, virtual_updaters_, sea_level_pressure_);
    virtual_channel_count_ = static_cast<std::uint8_t>(virtual_chip_ids_.size());
    virtual_channels_created_ = true;
    SORVIK_LOG_INFO("client with serial_number({}) automatically created {} virtual channels", serial_,
                    virtual_channel_count_);
}

// Looks up the fixed properties of each channel once per session and keeps the internal flag and
// the order. The remaining outputs go to local variables that the next call overwrites.
void client::read_channel_details() {
    if (channel_details_done_) {
        return;
    }
    channel_internal_.assign(channel_count_, false);
    virtual_channel_internal_.assign(virtual_channel_count_, false);
    channel_order_.assign(static_cast<std::size_t>(channel_count_) + virtual_channel_count_, 0);
    std::string description;
    std::string type;
    bool internal = false;
    bool is_private = false;
    bool removable = false;
    std::uint16_t order = 0;
    for (std::size_t i = 0; i < channel_count_; ++i) {
        proto::api_v1::channel_details(product_, static_cast<std::uint8_t>(i), chip_ids_[i], description, type,
                                       internal, is_private, removable, order);
        channel_internal_[i] = internal;
        channel_order_[i] = order;
    }
    for (std::size_t a = 0; a < virtual_channel_count_; ++a) {
        // Virtual channels are numbered after the physical ones. With 4 physical and 2 virtual
        // channels, the first virtual channel is 4, and channel_order_ has 6 entries.
        proto::api_v1::channel_details(product_, static_cast<std::uint8_t>(channel_count_ + a), virtual_chip_ids_[a],
                                       description, type, internal, is_private, removable, order);
        virtual_channel_internal_[a] = internal;
        channel_order_[channel_count_ + a] = order;
    }
    channel_details_done_ = true;
}

void client::name_virtual_channels() {
    virtual_channel_names_.assign(virtual_channel_count_, std::string{});
    for (std::size_t a = 0; a < virtual_channel_count_; ++a) {
        virtual_channel_names_[a] =
            proto::api_v1::channel_name(product_, static_cast<std::uint8_t>(channel_count_ + a), virtual_chip_ids_[a]);
    }
}

// ---------------------------------------------------------------------------
// CO2 sensor settings
// ---------------------------------------------------------------------------

void client::request_asc() {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return;
    }
    if (!has_asc_support_) {
        SORVIK_LOG_TRACE("client with serial_number({}) has no asc support: skipping...", serial_);
        return;
    }
    protocol_->send_get_zam120_asc_command(0ms);
}

// Needs a finished first pass and a supporting product. Returning does not mean the setting took
// effect: the confirmation arrives in on_asc_sent.
void client::set_asc(bool enabled) {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return;
    }
    if (!has_asc_support_) {
        SORVIK_LOG_WARNING("client with serial_number({}) has no asc support: skipping...", serial_);
        return;
    }
    protocol_->send_set_zam120_asc_command(enabled, 0ms);
}

void client::set_frc(int ppm) {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return;
    }
    if (!has_frc_support_) {
        SORVIK_LOG_WARNING("client with serial_number({}) has no frc support: skipping...", serial_);
        return;
    }
    // Both limits are accepted; a value outside them is refused, not moved to the nearest limit,
    // and nothing is sent.
    if (ppm < frc_min_ppm || ppm > frc_max_ppm) {
        SORVIK_LOG_WARNING("client with serial_number({}) frc value({}) out of range [{}, {}]: skipping...", serial_,
                           ppm, frc_min_ppm, frc_max_ppm);
        return;
    }
    protocol_->send_set_zam120_frc_command(ppm, 0ms);
}

void client::set_kz(int ppm) {
    if (!ready_) {
        SORVIK_LOG_DEBUG("client with serial_number({}) is not ready: skipping...", serial_);
        return;
    }
    if (!has_kz_support_) {
        SORVIK_LOG_WARNING("client with serial_number({}) has no kz support: skipping...", serial_);
        return;
    }
    // One unsigned comparison covers both ends: a negative value turns into a very large one, so
    // -1 becomes 4294967295 with 32-bit integers and is refused. Zero passes.
    if (static_cast<unsigned>(ppm) > static_cast<unsigned>(kz_max_ppm)) {
        SORVIK_LOG_WARNING("client with serial_number({}) kz ppm({}) out of range [{}, {}]: skipping...", serial_, ppm,
                           kz_min_ppm, kz_max_ppm);
        return;
    }
    // The guard value comes from the constructor and is optional. It has to accompany the command,
    // so without one nothing is sent.
    if (!kz_write_guard_) {
        SORVIK_LOG_WARNING("kz write guard is not configured");
        return;
    }
    protocol_->send_set_zam220_kz_command(ppm, *kz_write_guard_, 0ms);
}

void client::on_asc_received(bool enabled) {
    asc_enabled_ = enabled;
    // Separates "read and disabled" from "not read yet", which asc_enabled_ alone cannot express,
    // as it is false in both cases.
    asc_known_ = true;
    SORVIK_LOG_TRACE("zam120 asc({}) get received for serial({})", enabled, serial_);
}

// Logs the confirmation and leaves asc_enabled_ as it was; that field is filled from the answer to
// request_asc().
void client::on_asc_sent(bool enabled) {
    SORVIK_LOG_INFO("zam120 asc({}) has been set for serial({})", enabled, serial_);
}

void client::on_frc_sent(int ppm) { SORVIK_LOG_INFO("zam120 frc({}) has been set for serial({})", ppm, serial_); }

void client::on_kz_sent(int ppm) { SORVIK_LOG_INFO("zam220 kz({}) has been set for serial({})", ppm, serial_); }

}  // namespace sorvik::device::usb
