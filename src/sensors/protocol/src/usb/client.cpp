/*
 * Schedules the requests of one USB sensor and sends them during the event passes of its context.
 * A send_* call stores a command with its time and delay, in a slot where the latest wins or in a
 * queue sorted by due time. pre_process_events() runs due commands through on_send_* handlers,
 * which remove the stored command, submit a request and pass its result to a callback. init() must
 * precede start(), which creates alive_token_; completions share it, and its last release shuts
 * the client down. post_process_events() must end the pass, because it carries out a stop()
 * requested meanwhile.
 */
#include <sorvik/protocol/usb/client.hpp>

#include <algorithm>
#include <exception>
#include <mutex>

#include <sorvik/common/log.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/requests.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb {

namespace {

// Due times are plain nanosecond counts since the clock's epoch, so they can be added and compared
// as integers.
std::int64_t to_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Serves slots and queue entries alike: both keep sent_at in nanoseconds and delay in
// milliseconds, hence the factor. A command stored at 5'000'000 with a delay of 20 ms is due at
// 25'000'000.
template <typename Entry>
std::int64_t due_time(const Entry& entry) {
    return entry.sent_at + entry.delay.count() * 1'000'000;
}

}  // namespace

// The context is kept weakly, so a client does not prolong its life; handlers lock it when they
// submit. max_retries limits consecutive failures to lock the handle, not failed transfers.
client::client(std::shared_ptr<context> ctx, std::chrono::milliseconds timeout, std::string serial_number,
               std::uint32_t max_retries)
    : context_(std::move(ctx)),
      timeout_(timeout),
      serial_number_(std::move(serial_number)),
      max_retries_(max_retries) {}

// A client that is still started is shut down here, which also runs its unavailable callback; for
// a stopped one this does nothing.
client::~client() {
    try {
        shutdown();
    } catch (...) {
        // A throwing unavailable callback must not escape the destructor.
    }
}

std::int64_t client::now_ns() const { return to_ns(clock_ ? clock_() : std::chrono::steady_clock::now()); }

// The clock supplies both the stored times and the due checks, so changing it while commands wait
// compares readings of two clocks. An empty function brings steady_clock back.
void client::set_clock(clock_function clock) { clock_ = std::move(clock); }

// Tells how long the caller may wait before the next pass has work. The result is empty when the
// client is not started or nothing is queued, and negative when a command is overdue: due at 30 ms
// and asked at 35 ms gives -5'000'000 ns.
std::optional<std::chrono::nanoseconds> client::time_until_due() const {
    if (!started_ || !has_pending()) {
        return std::nullopt;
    }
    std::optional<std::int64_t> earliest;
    const auto consider = [&earliest](std::int64_t due) {
        if (!earliest || due < *earliest) {
            earliest = due;
        }
    };
    for (const slot* s : {&number_channels_slot_, &protocol_vcp_slot_, &reset_slot_, &get_asc_slot_, &set_asc_slot_,
                          &frc_slot_, &kz_slot_}) {
        if (s->pending) {
            consider(due_time(*s));
        }
    }
    // insert_by_due_time() keeps the queues sorted, so the front entry is enough to find the
    // earliest of each.
    for (const auto* q : {&chip_id_queue_, &calibration_queue_, &user_calibration_queue_, &raw_queue_}) {
        if (!q->empty()) {
            consider(due_time(q->front()));
        }
    }
    for (const auto* q : {&legacy_write_queue_, &points_write_queue_}) {
        if (!q->empty()) {
            consider(due_time(q->front()));
        }
    }
    if (!coeffs_write_queue_.empty()) {
        consider(due_time(coeffs_write_queue_.front()));
    }
    if (!earliest) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(*earliest - now_ns());
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

bool client::init(std::shared_ptr<device_handle> handle) {
    // Refused before initialized_ changes, so a later init() with a valid handle still works.
    if (!handle) {
        SORVIK_LOG_WARNING("unable to init client with serial_number({}): handle is nullptr", serial_number_);
        return false;
    }
    if (initialized_) {
        SORVIK_LOG_WARNING("client with serial_number({}) is already initialized: skipping...", serial_number_);
        return false;
    }
    initialized_ = true;
    handle_ = handle;
    // The lambdas hold their own references, so the handle lives on for the locker even after
    // handle_ is reset. Closing is only deferred here; post_process_events() applies it once the
    // pass is over.
    handle_locker_ =
        sorvik::common::try_locker([handle] { return handle->open(); }, [handle] { handle->defer_close(); });
    SORVIK_LOG_INFO("client with serial_number({}) initialized", serial_number_);
    return true;
}

// Needs a successful init() and refuses a second call. After a shutdown both flags are false
// again, so init() has to be repeated before the client can be started anew.
bool client::start() {
    if (!initialized_) {
        SORVIK_LOG_WARNING("client with serial_number({}) is not initialized", serial_number_);
        return false;
    }
    if (started_) {
        SORVIK_LOG_WARNING("client with serial_number({}) is already started: skipping...", serial_number_);
        return false;
    }
    started_ = true;
    // Owns nothing: its last release (the client's own, or that of a completion
    // handler still in flight) shuts the client down.
    alive_token_ = std::shared_ptr<void>(nullptr, [this](void*) noexcept {
        // The deleter is noexcept, so an exception leaving it would end the program; one thrown by
        // the unavailable callback is logged instead.
        try {
            shutdown();
        } catch (const std::exception& e) {
            SORVIK_LOG_WARNING("shutdown of client with serial_number({}) threw: {}", serial_number_, e.what());
        } catch (...) {
            SORVIK_LOG_WARNING("shutdown of client with serial_number({}) threw", serial_number_);
        }
    });
    // Runs after started_ and the token are set, so the callback can already queue commands; the
    // senders would drop them otherwise.
    if (ready_callback_) {
        ready_callback_();
    }
    SORVIK_LOG_INFO("client with serial_number({}) started", serial_number_);
    return true;
}

// Gives up the client's share of the token instead of shutting down directly. With no completion
// in flight, shutdown() runs inside this call; otherwise it waits until the last handler holding a
// copy is destroyed, and started_ stays true until then.
void client::stop() {
    if (!started_) {
        return;
    }
    // During a pass the runners and completions still work on the queues and the handle, so the
    // request is only noted and post_process_events() acts on it.
    if (in_event_pass_) {
        stop_requested_ = true;
        return;
    }
    // The token is moved out first, so alive_token_ is already empty when the deleter runs and
    // reset() works on the member.
    auto token = std::move(alive_token_);
    alive_token_.reset();
    token.reset();
}

// Reached from the token's deleter and from the destructor. The started_ check makes a second or
// nested call harmless, so the unavailable callback runs once for each start.
void client::shutdown() {
    if (!started_) {
        return;
    }
    // State is cleared before the callback runs, so the callback sees a client that is neither
    // started nor initialized and may call init() again.
    reset();
    if (unavailable_callback_) {
        unavailable_callback_();
    }
    SORVIK_LOG_INFO("client with serial_number({}) stopped", serial_number_);
}

// Drops queued commands without sending or reporting them and returns the state to that before
// init(). The callbacks, the clock and in_event_pass_ are left as they are, so a restarted client
// keeps its callbacks.
void client::reset() {
    SORVIK_LOG_DEBUG("resetting client({})", serial_number_);
    handle_.reset();
    initialized_ = false;
    // Must be false before the token is released below: the deleter may call shutdown() again, and
    // this flag makes that call return at once.
    started_ = false;
    stop_requested_ = false;
    number_channels_slot_ = {};
    chip_id_queue_.clear();
    calibration_queue_.clear();
    user_calibration_queue_.clear();
    protocol_vcp_slot_ = {};
    reset_slot_ = {};
    legacy_write_queue_.clear();
    points_write_queue_.clear();
    coeffs_write_queue_.clear();
    raw_queue_.clear();
    legacy_write_completed_ = false;
    get_asc_slot_ = {};
    set_asc_slot_ = {};
    frc_slot_ = {};
    kz_slot_ = {};
    set_asc_value_ = false;
    frc_value_ = 0;
    kz_value_ = 0;
    kz_write_guard_ = 0;
    retry_count_ = 0;
    {
        // On the destructor's path the client still holds its token here. Moving it to a local
        // empties the member before the deleter can run.
        auto token = std::move(alive_token_);
        alive_token_.reset();
    }
    // Replaced with an empty locker so that the old one's lambdas no longer hold the handle.
    handle_locker_ = sorvik::common::try_locker();
}

// ---------------------------------------------------------------------------
// Event-pass steps and scheduling
// ---------------------------------------------------------------------------

template <typename Entry>
void client::insert_by_due_time(std::deque<Entry>& queue, Entry entry) {
    // Computed before the entry is moved into the queue. The binary search relies on the queue
    // being sorted already, so entries must enter through here. An entry stored at 0 ms with a
    // delay of 50 is due at 50; one stored at 10 ms with a delay of 20 is due at 30 and goes in
    // front of it.
    const auto due = due_time(entry);
    auto at = std::lower_bound(queue.begin(), queue.end(), due,
                               [](const Entry& e, std::int64_t value) { return due_time(e) < value; });
    queue.insert(at, std::move(entry));
}

// Returns false only when the command could not run, which tells the pass to end. An idle slot or
// one not yet due counts as success and leaves the retry count alone.
bool client::run_due_slot(slot& s, std::int64_t now, std::function<void()> command) {
    if (!s.pending || now < due_time(s)) {
        return true;
    }
    // The slot is cleared by the handler inside the command, so after a failed lock it is still
    // pending and the next pass tries it again.
    const bool ok = execute_command(command);
    count_retry(ok);
    return ok;
}

// A slot holds one command: sending again before it ran replaces the delay and restarts the wait
// from now. Two sends of the same kind then lead to one request.
void client::store_slot(slot& s, std::chrono::milliseconds delay) {
    s.pending = true;
    s.delay = delay;
    s.sent_at = now_ns();
}

// Lets a command sent from a callback go out in the same pass instead of waiting for the next. A
// slot with a delay, or one stored outside a pass, is left for pre_process_events(), and so is one
// whose lock fails here.
void client::run_slot_now(slot& s, std::function<void()> command) {
    if (!in_event_pass_ || !s.pending || s.delay.count() != 0) {
        return;
    }
    const bool ok = execute_command(command);
    count_retry(ok);
}

// Must cover each slot and queue that the pass runs: one left out here would not be sent while it
// is the only one filled, because both the pass and time_until_due() return early on false.
bool client::has_pending() const noexcept {
    return number_channels_slot_.pending || protocol_vcp_slot_.pending || reset_slot_.pending ||
           get_asc_slot_.pending || set_asc_slot_.pending || frc_slot_.pending || kz_slot_.pending ||
           !chip_id_queue_.empty() || !calibration_queue_.empty() || !user_calibration_queue_.empty() ||
           !raw_queue_.empty() || !legacy_write_queue_.empty() || !points_write_queue_.empty() ||
           !coeffs_write_queue_.empty();
}

// Submits what is due, in a fixed order of command kinds. Due times decide the order only within a
// queue, so an overdue raw reading still goes after a calibration write that is due.
void client::pre_process_events() {
    // Set even when nothing is queued, since callbacks later in the pass may send or stop, and
    // both depend on this flag.
    in_event_pass_ = true;
    // Every pass visits every client: one with nothing queued costs no clock read.
    if (!has_pending()) {
        return;
    }
    // One reading serves the whole step, so commands that fall due while it runs do not lengthen
    // it.
    const std::int64_t now = now_ns();

    // A failure ends the step, because the next command would need the same lock. It also limits
    // the count: with three commands due and max_retries_ at 3, going on would use up the retries
    // in a single pass.
    if (!run_due_slot(number_channels_slot_, now, [this] { on_send_number_channels_command(); })) {
        return;
    }
    auto channel_runner = [this, now](std::deque<channel_entry>& queue, void (client::*handler)(std::uint8_t)) {
        // The handler pops the front, which is what moves this loop on. After a failed lock
        // nothing has been popped, so the loop has to be left and the entry stays first in line.
        while (!queue.empty() && now >= due_time(queue.front())) {
            // Copied because the handler removes the entry before it uses the channel.
            const auto channel = queue.front().channel;
            const bool ok = execute_command([this, handler, channel] { (this->*handler)(channel); });
            count_retry(ok);
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    if (!channel_runner(chip_id_queue_, &client::on_send_channel_chip_id_command)) {
        return;
    }
    if (!channel_runner(calibration_queue_, &client::on_send_channel_calibration_command)) {
        return;
    }
    if (!channel_runner(user_calibration_queue_, &client::on_send_channel_user_calibration_command)) {
        return;
    }
    auto point_runner = [this, now](std::deque<point_entry>& queue,
                                    void (client::*handler)(std::uint8_t, std::uint8_t, double, double)) {
        while (!queue.empty() && now >= due_time(queue.front())) {
            // A full copy, for the handler pops this entry while its values are still needed for
            // the request.
            const auto e = queue.front();
            const bool ok = execute_command([this, handler, e] { (this->*handler)(e.channel, e.point, e.x, e.y); });
            count_retry(ok);
            if (!ok) {
                return false;
            }
        }
        return true;
    };
    // Writes come after the calibration reads, so when both are due in one pass the read is
    // submitted before the write.
    if (!point_runner(legacy_write_queue_, &client::on_send_set_legacy_user_calibration_command)) {
        return;
    }
    if (!point_runner(points_write_queue_, &client::on_send_set_user_calibration_points_command)) {
        return;
    }
    while (!coeffs_write_queue_.empty() && now >= due_time(coeffs_write_queue_.front())) {
        const auto e = coeffs_write_queue_.front();
        const bool ok = execute_command(
            [this, e] { on_send_set_user_calibration_coeffs_command(e.channel, e.index, e.coefficient); });
        count_retry(ok);
        if (!ok) {
            return;
        }
    }
    if (!channel_runner(raw_queue_, &client::on_send_channel_raw_command)) {
        return;
    }
    if (!run_due_slot(protocol_vcp_slot_, now, [this] { on_send_protocol_vcp_command(); })) {
        return;
    }
    if (!run_due_slot(reset_slot_, now, [this] { on_send_reset_command(); })) {
        return;
    }
    // Setting goes ahead of getting, so a read due in the same pass is submitted after the write.
    if (!run_due_slot(set_asc_slot_, now, [this] { on_send_set_zam120_asc_command(set_asc_value_); })) {
        return;
    }
    if (!run_due_slot(get_asc_slot_, now, [this] { on_send_get_zam120_asc_command(); })) {
        return;
    }
    if (!run_due_slot(frc_slot_, now, [this] { on_send_set_zam120_frc_command(frc_value_); })) {
        return;
    }
    // The result is ignored because no command follows; count_retry() has already recorded a
    // failure.
    run_due_slot(kz_slot_, now, [this] { on_send_set_zam220_kz_command(kz_value_, kz_write_guard_); });
}

// Ends the pass: first the deferred closes, then a stop requested since pre_process_events(). A
// client that is not started has only its flag cleared.
void client::post_process_events() {
    // Cleared first, so a stop() made from here on takes effect directly instead of being noted
    // for a later pass.
    in_event_pass_ = false;
    if (!started_) {
        return;
    }
    if (handle_) {
        handle_->apply_deferred_closes();
    }
    // Tested again because started_ may have changed during the closes.
    if (started_ && stop_requested_) {
        stop_requested_ = false;
        // The local releases the client's share at the end of this block. If a completion still
        // holds a copy, shutdown() waits for that one.
        auto token = std::move(alive_token_);
        alive_token_.reset();
    }
}

// Returns whether the command was run, not whether its request succeeded. Failed submissions go
// through submitted() and failed transfers through the completion, so neither is counted as a
// retry.
bool client::execute_command(const std::function<void()>& command) {
    if (!command) {
        SORVIK_LOG_WARNING("callback is nullptr");
        return false;
    }
    // Tries once and does not wait, so a busy or unopenable handle cannot hold up the other
    // clients of the pass. The lock is released when the function returns, which may be before the
    // request completes.
    std::unique_lock<sorvik::common::try_locker> lock(handle_locker_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    command();
    return true;
}

// Counts failures in a row over all kinds of command; one success sets the count back to zero.
// With max_retries_ at 3, the first and second failure leave the command queued and the third
// stops the client. With 0 or 1 the first failure stops it.
void client::count_retry(bool ok) {
    if (ok) {
        retry_count_ = 0;
        return;
    }
    ++retry_count_;
    if (retry_count_ < max_retries_) {
        SORVIK_LOG_TRACE("retry({}/{}) for client({})", retry_count_, max_retries_, serial_number_);
        return;
    }
    SORVIK_LOG_WARNING("max number of retries({}) has been reached for client({})", max_retries_, serial_number_);
    // Inside a pass this only sets stop_requested_, so the client remains started until the post
    // step.
    stop();
}

// A request that could not be submitted stops the client instead of being tried again, as the
// handler has already removed its command.
void client::submitted(bool ok) {
    if (!ok && started_) {
        stop();
    }
}

// ---------------------------------------------------------------------------
// Senders
// ---------------------------------------------------------------------------

void client::send_number_channels_command(std::chrono::milliseconds delay) {
    // Commands for a client that is not started are dropped silently, here and in the other
    // senders, so nothing queued before start() is sent later.
    if (!started_) {
        return;
    }
    store_slot(number_channels_slot_, delay);
    run_slot_now(number_channels_slot_, [this] { on_send_number_channels_command(); });
}

// Used by the channel senders after they insert an entry. It runs at most one entry, the front,
// which need not be the new one: if channel 0 has been due since 10 ms and channel 1 is sent at 12
// ms without delay, channel 0 goes out and channel 1 stays queued. Outside a pass it does nothing,
// and a failed lock leaves the entry in place.
#define SORVIK_USB_RUN_CHANNEL_FRONT(queue, handler)                                            \
    do {                                                                                        \
        if (in_event_pass_ && !(queue).empty() && now_ns() >= due_time((queue).front())) {      \
            const auto front_channel = (queue).front().channel;                                 \
            const bool ok = execute_command([this, front_channel] { handler(front_channel); }); \
            count_retry(ok);                                                                    \
        }                                                                                       \
    } while (false)

// Unlike a slot, the queue keeps repeated sends: asking twice for the same channel gives two
// requests and two callbacks.
void client::send_channel_chip_id_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(chip_id_queue_, channel_entry{channel, delay, now_ns()});
    SORVIK_USB_RUN_CHANNEL_FRONT(chip_id_queue_, on_send_channel_chip_id_command);
}

void client::send_channel_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(calibration_queue_, channel_entry{channel, delay, now_ns()});
    SORVIK_USB_RUN_CHANNEL_FRONT(calibration_queue_, on_send_channel_calibration_command);
}

void client::send_channel_user_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(user_calibration_queue_, channel_entry{channel, delay, now_ns()});
    SORVIK_USB_RUN_CHANNEL_FRONT(user_calibration_queue_, on_send_channel_user_calibration_command);
}

// A caller can keep a periodic reading going by sending the next one, with its delay, from the raw
// callback.
void client::send_channel_raw_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(raw_queue_, channel_entry{channel, delay, now_ns()});
    SORVIK_USB_RUN_CHANNEL_FRONT(raw_queue_, on_send_channel_raw_command);
}

#undef SORVIK_USB_RUN_CHANNEL_FRONT

void client::send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point, double x, double y,
                                                      std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(legacy_write_queue_, point_entry{channel, point, x, y, delay, now_ns()});
    // Same rule as for the channel queues: only during a pass, only the front entry and only if it
    // is due by a fresh clock reading.
    if (in_event_pass_ && !legacy_write_queue_.empty() && now_ns() >= due_time(legacy_write_queue_.front())) {
        const auto e = legacy_write_queue_.front();
        const bool ok =
            execute_command([this, e] { on_send_set_legacy_user_calibration_command(e.channel, e.point, e.x, e.y); });
        count_retry(ok);
    }
}

void client::send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point, double x, double y,
                                                      std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(points_write_queue_, point_entry{channel, point, x, y, delay, now_ns()});
    if (in_event_pass_ && !points_write_queue_.empty() && now_ns() >= due_time(points_write_queue_.front())) {
        const auto e = points_write_queue_.front();
        const bool ok =
            execute_command([this, e] { on_send_set_user_calibration_points_command(e.channel, e.point, e.x, e.y); });
        count_retry(ok);
    }
}

// Coefficients are queued one by one, so a set of them becomes as many requests, sent in order of
// their due times.
void client::send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t index, double coefficient,
                                                      std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    insert_by_due_time(coeffs_write_queue_, coeff_entry{channel, index, coefficient, delay, now_ns()});
    if (in_event_pass_ && !coeffs_write_queue_.empty() && now_ns() >= due_time(coeffs_write_queue_.front())) {
        const auto e = coeffs_write_queue_.front();
        const bool ok = execute_command(
            [this, e] { on_send_set_user_calibration_coeffs_command(e.channel, e.index, e.coefficient); });
        count_retry(ok);
    }
}

void client::send_protocol_vcp_command(std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    store_slot(protocol_vcp_slot_, delay);
    run_slot_now(protocol_vcp_slot_, [this] { on_send_protocol_vcp_command(); });
}

void client::send_reset_command(std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    store_slot(reset_slot_, delay);
    run_slot_now(reset_slot_, [this] { on_send_reset_command(); });
}

void client::send_set_zam120_asc_command(bool enabled, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    // Stored apart from the slot, so a second send before the first has run replaces the value
    // too, and the request carries only the last one.
    set_asc_value_ = enabled;
    store_slot(set_asc_slot_, delay);
    run_slot_now(set_asc_slot_, [this] { on_send_set_zam120_asc_command(set_asc_value_); });
}

void client::send_get_zam120_asc_command(std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    store_slot(get_asc_slot_, delay);
    run_slot_now(get_asc_slot_, [this] { on_send_get_zam120_asc_command(); });
}

void client::send_set_zam120_frc_command(int ppm, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    // Sending 400 and then 420 before the slot runs leads to a single request with 420.
    frc_value_ = ppm;
    store_slot(frc_slot_, delay);
    run_slot_now(frc_slot_, [this] { on_send_set_zam120_frc_command(frc_value_); });
}

void client::send_set_zam220_kz_command(int ppm, std::uint16_t write_guard, std::chrono::milliseconds delay) {
    if (!started_) {
        return;
    }
    // Value and guard are replaced together, so a request cannot mix the value of one call with
    // the guard of another.
    kz_value_ = ppm;
    kz_write_guard_ = write_guard;
    store_slot(kz_slot_, delay);
    run_slot_now(kz_slot_, [this] { on_send_set_zam220_kz_command(kz_value_, kz_write_guard_); });
}

// ---------------------------------------------------------------------------
// Handlers and completions
// ---------------------------------------------------------------------------

void client::on_send_number_channels_command() {
    // Cleared before submitting, so that a new send from the completion is stored as a fresh
    // command and not wiped afterwards.
    number_channels_slot_ = {};
    auto self = this;
    // The copy captured by the completion puts off shutdown() until that handler is destroyed, so
    // the client's state is not reset under a running completion.
    auto token = alive_token_;
    submitted(request::number_channels(context_.lock(), handle_, timeout_, [self, token](bool ok, std::uint8_t count) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to get number of channels for client with serial_number({})",
                               self->serial_number_);
            // A failed transfer stops the whole client, not just this command; the caller hears of
            // it through the unavailable callback. Most handlers below follow this pattern.
            self->stop();
            return;
        }
        if (self->started_ && self->number_channels_sent_callback_) {
            self->number_channels_sent_callback_(count);
        }
    }));
}

void client::on_send_channel_chip_id_command(std::uint8_t channel) {
    // Removed before the request is made, so neither a failed submission nor a failed transfer
    // sends the entry again.
    if (!chip_id_queue_.empty()) {
        chip_id_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::chip_id(
        context_.lock(), handle_, timeout_, channel, [self, token](bool ok, std::uint8_t ch, std::uint16_t chip_id) {
            if (!ok) {
                SORVIK_LOG_WARNING("unable to get chip_id for channel({}) for client with serial_number({})", ch,
                                   self->serial_number_);
                self->stop();
                return;
            }
            // The channel comes from the completion rather than from the capture.
            if (self->started_ && self->channel_chip_id_sent_callback_) {
                self->channel_chip_id_sent_callback_(ch, chip_id);
            }
        }));
}

void client::on_send_channel_calibration_command(std::uint8_t channel) {
    if (!calibration_queue_.empty()) {
        calibration_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::calibration(
        context_.lock(), handle_, timeout_, channel,
        [self, token](bool ok, std::uint8_t ch, const std::vector<std::uint8_t>& data) {
            if (!ok) {
                SORVIK_LOG_WARNING("unable to get calibration for channel({}) for client with serial_number({})", ch,
                                   self->serial_number_);
                self->stop();
                return;
            }
            if (self->started_ && self->channel_calibration_sent_callback_) {
                self->channel_calibration_sent_callback_(ch, data);
            }
        }));
}

void client::on_send_channel_user_calibration_command(std::uint8_t channel) {
    if (!user_calibration_queue_.empty()) {
        user_calibration_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::user_calibration(
        context_.lock(), handle_, timeout_, channel,
        [self, token](bool ok, bool supported, std::uint8_t ch, const sorvik::protocol::point_array& points) {
            // Lack of support is not a failure: ok is then still expected to be true, and the
            // callback learns of it through the supported flag.
            if (!ok) {
                SORVIK_LOG_WARNING("unable to get user calibration for channel({}) for client with serial_number({})",
                                   ch, self->serial_number_);
                self->stop();
                return;
            }
            if (self->started_ && self->channel_user_calibration_sent_callback_) {
                self->channel_user_calibration_sent_callback_(ch, supported, points);
            }
        }));
}

void client::on_send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point, double x, double y) {
    if (!legacy_write_queue_.empty()) {
        legacy_write_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_legacy_user_calibration(
        context_.lock(), handle_, timeout_, channel, point, x, y,
        [self, token, channel, point](bool ok) {
            // Set after the first completed write, whatever its result, and passed to later
            // requests. It stays true until reset() clears it.
            self->legacy_write_completed_ = true;
            // A failed legacy write does not stop the client, unlike the other requests; the
            // callback receives ok and has to check it.
            if (self->started_ && self->legacy_user_calibration_sent_callback_) {
                self->legacy_user_calibration_sent_callback_(ok, channel, point);
            }
        },
        legacy_write_completed_));
}

void client::on_send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point, double x, double y) {
    if (!points_write_queue_.empty()) {
        points_write_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_user_calibration_points(
        context_.lock(), handle_, timeout_, channel, point, x, y, [self, token, channel, point](bool ok) {
            if (!ok) {
                SORVIK_LOG_WARNING(
                    "unable to set user calibration points for channel({}) for client with serial_number({})", channel,
                    self->serial_number_);
                self->stop();
                return;
            }
            if (self->started_ && self->user_calibration_points_sent_callback_) {
                // The flag is true here in each case, since a failure has returned above. Channel
                // and point come from the capture because the completion reports only ok.
                self->user_calibration_points_sent_callback_(true, channel, point);
            }
        }));
}

void client::on_send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t index, double coefficient) {
    if (!coeffs_write_queue_.empty()) {
        coeffs_write_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_user_calibration_coeffs(
        context_.lock(), handle_, timeout_, channel, index, coefficient, [self, token, channel, index](bool ok) {
            if (!ok) {
                SORVIK_LOG_WARNING(
                    "unable to set user calibration coeffs for channel({}) for client with serial_number({})", channel,
                    self->serial_number_);
                // One failed coefficient ends the session, and the coefficients still queued are
                // dropped with it when reset() runs.
                self->stop();
                return;
            }
            if (self->started_ && self->user_calibration_coeffs_sent_callback_) {
                self->user_calibration_coeffs_sent_callback_(channel, index);
            }
        }));
}

void client::on_send_channel_raw_command(std::uint8_t channel) {
    if (!raw_queue_.empty()) {
        raw_queue_.pop_front();
    }
    auto self = this;
    auto token = alive_token_;
    // The callback may send the next reading right here: the entry for this one is already gone,
    // and during a pass a reading without delay is submitted at once.
    submitted(request::raw(context_.lock(), handle_, timeout_, channel,
                           [self, token](bool ok, std::uint8_t ch, const std::vector<std::uint8_t>& data) {
                               if (!ok) {
                                   SORVIK_LOG_WARNING(
                                       "unable to get raw for channel({}) for client with serial_number({})", ch,
                                       self->serial_number_);
                                   self->stop();
                                   return;
                               }
                               if (self->started_ && self->channel_raw_sent_callback_) {
                                   self->channel_raw_sent_callback_(ch, data);
                               }
                           }));
}

void client::on_send_protocol_vcp_command() {
    protocol_vcp_slot_ = {};
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_protocol_vcp(context_.lock(), handle_, timeout_, [self, token](bool ok) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to set protocol to VCP for client with serial_number({})", self->serial_number_);
            self->stop();
            return;
        }
        // The client stays started after the switch; only a failure stops it from here.
        if (self->started_ && self->protocol_vcp_sent_callback_) {
            self->protocol_vcp_sent_callback_();
        }
    }));
}

void client::on_send_reset_command() {
    reset_slot_ = {};
    auto self = this;
    auto token = alive_token_;
    submitted(request::reset(context_.lock(), handle_, timeout_, [self, token](bool ok) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to reset client with serial_number({})", self->serial_number_);
            self->stop();
            return;
        }
        if (self->started_ && self->reset_sent_callback_) {
            self->reset_sent_callback_();
        }
        // The client is stopped after a successful reset as well, so going on requires init() and
        // start() again. The callback runs first, while the client still counts as started;
        // commands it queues with a delay are lost in the shutdown.
        self->stop();
    }));
}

void client::on_send_get_zam120_asc_command() {
    get_asc_slot_ = {};
    auto self = this;
    auto token = alive_token_;
    submitted(request::get_zam120_asc(context_.lock(), handle_, timeout_, [self, token](bool ok, bool enabled) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to get zam120 asc for client with serial_number({})", self->serial_number_);
            self->stop();
            return;
        }
        if (self->started_ && self->zam120_asc_received_callback_) {
            self->zam120_asc_received_callback_(enabled);
        }
    }));
}

void client::on_send_set_zam120_asc_command(bool enabled) {
    set_asc_slot_ = {};
    // Clearing the member does not change this request, because enabled was passed by value.
    set_asc_value_ = false;
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_zam120_asc(context_.lock(), handle_, timeout_, enabled, [self, token](bool ok, bool value) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to set zam120 asc for client with serial_number({})", self->serial_number_);
            self->stop();
            return;
        }
        // Reports the value handed over by the completion, not the one that was requested.
        if (self->started_ && self->zam120_asc_sent_callback_) {
            self->zam120_asc_sent_callback_(value);
        }
    }));
}

void client::on_send_set_zam120_frc_command(int ppm) {
    frc_slot_ = {};
    // Back to zero together with the slot; the request uses the ppm parameter, which is a copy.
    frc_value_ = 0;
    auto self = this;
    auto token = alive_token_;
    submitted(request::set_zam120_frc(context_.lock(), handle_, timeout_, ppm, [self, token](bool ok, int value) {
        if (!ok) {
            SORVIK_LOG_WARNING("unable to set zam120 frc for client with serial_number({})", self->serial_number_);
            self->stop();
            return;
        }
        if (self->started_ && self->zam120_frc_sent_callback_) {
            self->zam120_frc_sent_callback_(value);
        }
    }));
}

void client::on_send_set_zam220_kz_command(int ppm, std::uint16_t write_guard) {
    kz_slot_ = {};
    // Value and guard are cleared along with the slot, so neither can carry over into a later
    // command.
    kz_value_ = 0;
    kz_write_guard_ = 0;
    auto self = this;
    auto token = alive_token_;
    submitted(
        request::set_zam220_kz(context_.lock(), handle_, timeout_, ppm, write_guard, [self, token](bool ok, int value) {
            if (!ok) {
                SORVIK_LOG_WARNING("unable to set zam220 kz for client with serial_number({})", self->serial_number_);
                self->stop();
                return;
            }
            if (self->started_ && self->zam220_kz_sent_callback_) {
                self->zam220_kz_sent_callback_(value);
            }
        }));
}

// ---------------------------------------------------------------------------
// Callback setters
// ---------------------------------------------------------------------------

#define SORVIK_USB_SETTER(setter, member, text)                                         \
    void client::setter(decltype(member) callback) {                                    \
        if (!callback) {                                                                \
            SORVIK_LOG_WARNING("unable to set " text " callback: callback is nullptr"); \
            return;                                                                     \
        }                                                                               \
        member = std::move(callback);                                                   \
    }

// An empty function is refused with a warning and the callback already set is kept, so callbacks
// can be replaced but not removed. decltype gives each setter the exact type of its member.
SORVIK_USB_SETTER(set_ready_callback, ready_callback_, "ready")
SORVIK_USB_SETTER(set_unavailable_callback, unavailable_callback_, "unavailable")
SORVIK_USB_SETTER(set_number_channels_sent_callback, number_channels_sent_callback_, "number channels sent")
SORVIK_USB_SETTER(set_channel_chip_id_sent_callback, channel_chip_id_sent_callback_, "channel chip id sent")
SORVIK_USB_SETTER(set_channel_calibration_sent_callback, channel_calibration_sent_callback_, "channel calibration sent")
SORVIK_USB_SETTER(set_channel_user_calibration_sent_callback, channel_user_calibration_sent_callback_,
                  "channel user calibration sent")
SORVIK_USB_SETTER(set_channel_raw_sent_callback, channel_raw_sent_callback_, "channel raw sent")
SORVIK_USB_SETTER(set_protocol_vcp_sent_callback, protocol_vcp_sent_callback_, "protocol vcp sent")
SORVIK_USB_SETTER(set_reset_sent_callback, reset_sent_callback_, "reset sent")
SORVIK_USB_SETTER(set_legacy_user_calibration_sent_callback, legacy_user_calibration_sent_callback_,
                  "legacy user calibration sent")
SORVIK_USB_SETTER(set_user_calibration_points_sent_callback, user_calibration_points_sent_callback_,
                  "user calibration points sent")
SORVIK_USB_SETTER(set_user_calibration_coeffs_sent_callback, user_calibration_coeffs_sent_callback_,
                  "user calibration coeffs sent")
SORVIK_USB_SETTER(set_zam120_asc_received_callback, zam120_asc_received_callback_, "zam120 asc received")
SORVIK_USB_SETTER(set_zam120_asc_sent_callback, zam120_asc_sent_callback_, "zam120 asc sent")
SORVIK_USB_SETTER(set_zam120_frc_sent_callback, zam120_frc_sent_callback_, "zam120 frc sent")
SORVIK_USB_SETTER(set_zam220_kz_sent_callback, zam220_kz_sent_callback_, "zam220 kz sent")

#undef SORVIK_USB_SETTER

}  // namespace sorvik::protocol::usb
