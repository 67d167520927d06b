#include "report/transport/sender.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

#include "report/protocol/dsn.h"
#include "report/protocol/rate_limits.h"
#include "report/protocol/secret_spellings.h"
#include "report/transport/http_client.h"

namespace report {
namespace {

using std::chrono::steady_clock;

// Locks: every thing has its own mutex (the batch box, each queue, each
// signal, the rate-limit table) and no code holds two of them at once, but
// for a flush that sends by itself, which takes its turn to send (a
// semaphore) first and holds it outermost, and for stop, which holds its
// own mutex outermost while it closes the last batch and joins the thread
// (which never takes that mutex). The batch box is itself a lock
// over the current batch: whoever has taken the batch out owns it until
// putting a batch back, and does only short steps meanwhile (one append,
// setting `started`, closing the queue). Nobody waits for the network or for
// a signal with the batch out of the box.

// now + budget without overflow for budgets of "forever".
steady_clock::time_point deadline_after(steady_clock::time_point now, steady_clock::duration budget) {
  if (budget > steady_clock::time_point::max() - now) return steady_clock::time_point::max();
  return now + budget;
}

// A one-shot signal: set once, never cleared, waited for with a deadline.
// Setting it happens-before every wait that sees it set. Whoever waits must
// keep the signal alive (batches are shared for that reason).
class Notification {
 public:
  void notify();
  bool has_been_notified() const;
  // True when set by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// One queued upload and the rate-limit category it was handed over under.
struct SendItem {
  UploadRequest request;
  std::string category;
};

// A first-in-first-out queue of at most `capacity` items with one consumer.
// Once closed nothing more is added, but what is in it can still be taken.
class SendQueue {
 public:
  explicit SendQueue(std::size_t capacity) : capacity_(capacity) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  enum class Push { kQueued, kFull, kNoMemory };
  // Never waits. Anything but kQueued drops the item: the queue is full or
  // closed, or has no memory left for it.
  Push try_push(SendItem item) noexcept;
  // The next item, waiting while the queue is empty and open; nullopt once
  // it is closed and empty.
  std::optional<SendItem> pop();
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SendItem> items_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

// One generation of queued work: what a flush closes and waits for.
struct SendBatch {
  explicit SendBatch(std::size_t capacity) : items(capacity) {}

  SendQueue items;
  Notification started;  // the background sender has begun this batch
  Notification done;     // ... and handled every item of it once closed
  // An item handed over to this batch was lost for want of memory, before
  // it was queued or before its request could go out: the batch then is
  // not dealt with, and its flush does not say so. (A drop the sender
  // chooses, for a rate limit or a full queue, is dealt with.)
  std::atomic<bool> lost{false};
};

// The one-slot holder of the current batch. Taking the batch out acquires
// it; putting a batch back releases it. Its mutex is held only inside these
// calls.
class BatchBox {
 public:
  // Waits until a batch is in the box and takes it out.
  std::shared_ptr<SendBatch> take();
  // The same with a deadline; nullptr when it passes first.
  std::shared_ptr<SendBatch> take_until(std::chrono::steady_clock::time_point deadline);
  // The box must be empty: only the one who took the batch out puts one back.
  void put(std::shared_ptr<SendBatch> batch);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<SendBatch> batch_;  // guarded by mu_
};

// --- Notification ---

void Notification::notify() {
  {
    std::lock_guard lock(mu_);
    notified_ = true;
  }
  cv_.notify_all();
}

bool Notification::has_been_notified() const {
  std::lock_guard lock(mu_);
  return notified_;
}

bool Notification::wait_until(steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return notified_; });
}

// --- SendQueue ---

SendQueue::Push SendQueue::try_push(SendItem item) noexcept {
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return Push::kFull;
    try {
      items_.push_back(std::move(item));
    } catch (...) {
      return Push::kNoMemory;  // no room for another block of the deque
    }
  }
  cv_.notify_one();
  return Push::kQueued;
}

std::optional<SendItem> SendQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  SendItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SendQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// --- BatchBox ---

std::shared_ptr<SendBatch> BatchBox::take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return batch_ != nullptr; });
  return std::move(batch_);
}

std::shared_ptr<SendBatch> BatchBox::take_until(steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return batch_ != nullptr; })) return nullptr;
  return std::move(batch_);
}

void BatchBox::put(std::shared_ptr<SendBatch> batch) {
  {
    std::lock_guard lock(mu_);
    batch_ = std::move(batch);
  }
  // The background thread, a flush and hand-overs may all be waiting.
  cv_.notify_all();
}

}  // namespace

// --- EventSender ---

// What the background thread shares with the sender. The DSN, the
// capacity and the choice of sending thread never change after configure;
// the box and the rate limits lock themselves; the HTTP client is used by
// the background thread alone, or, without one, by the flush that holds
// `flush_turn` (stop cancels it from its own thread, which the client allows).
struct EventSender::State {
  State(Dsn dsn_record, std::size_t queue_capacity, HttpClientSettings http_settings, const Platform& platform_given)
      : platform(platform_given), dsn(std::move(dsn_record)), capacity(queue_capacity),
        http(std::move(http_settings), platform_given) {}

  const Platform& platform;
  const Dsn dsn;
  const std::size_t capacity;
  bool flush_sends = false;  // no background thread: the flush does its work
  ThreadHandle thread;       // the background thread, until stop joins it (under stop_mutex)
  std::mutex stop_mutex;     // one stop at a time
  std::atomic<bool> stopped{false};  // set by stop: nothing is taken or waited for any more
  BatchBox box;
  RateLimits rate_limits;
  HttpClient http;
  std::binary_semaphore flush_turn{1};  // with flush_sends: one flush sends at a time
};

namespace {

// How an item's turn ended.
enum class Handled {
  kDealtWith,  // sent, whatever came of it, or skipped for a rate limit
  kOutOfTime,  // the deadline cut the exchange off, or passed before it began
  kLost,       // no memory to send it: its request never went out whole
};

// One exchange, ended by `deadline` at the latest. A failed one changes
// nothing; a response of any status contributes only its rate limits.
// Either way the item is dealt with, unless the exchange says that the
// deadline or the memory ran out: its own word on how it ended, never a
// reading of the clock.
template <typename State>
Handled exchange(State& state, const SendItem& item, steady_clock::time_point deadline) {
  std::chrono::milliseconds limit = std::chrono::milliseconds::max();
  if (deadline != steady_clock::time_point::max()) {
    limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - state.platform.monotonic_now());
    if (limit.count() <= 0) return Handled::kOutOfTime;
  }
  std::expected<HttpResponse, Error> response = state.http.send(item.request, limit);
  if (!response) {
    if (response.error().is_out_of_time()) return Handled::kOutOfTime;
    return response.error().is_out_of_memory() ? Handled::kLost : Handled::kDealtWith;
  }
  try {
    state.rate_limits.merge(limits_from_response(response->status, response->headers, state.platform.wall_now()));
  } catch (...) {
    // No memory for the response's limits: the service has the event all
    // the same.
  }
  return response->out_of_time ? Handled::kOutOfTime : Handled::kDealtWith;
}

// Sends the batch's items in order until its queue is closed and empty,
// each exchange ending by `deadline`. True when every item was dealt with
// before it; an item lost for want of memory marks the batch.
template <typename State>
bool send_items(State& state, SendBatch& batch, steady_clock::time_point deadline) {
  bool in_time = true;
  while (std::optional<SendItem> item = batch.items.pop()) {
    Handled handled = Handled::kLost;
    try {
      // A limit may have arrived while the item waited.
      handled = state.rate_limits.is_limited(item->category, state.platform.wall_now())
                    ? Handled::kDealtWith
                    : exchange(state, *item, deadline);
    } catch (...) {
      // No lock for the rate limits: nothing was sent.
    }
    if (handled == Handled::kOutOfTime) in_time = false;
    if (handled == Handled::kLost) batch.lost = true;
  }
  return in_time;
}

// The background thread: one batch after another, until the process ends
// or stop has been called (it closes the batch the thread may wait in).
template <typename State>
void send_batches(const std::shared_ptr<State>& state) {
  while (true) {
    std::shared_ptr<SendBatch> batch = state->box.take();
    batch->started.notify();
    state->box.put(batch);
    // No deadline here: the flush that waits for `done` has its own.
    (void)send_items(*state, *batch, steady_clock::time_point::max());
    // Closed and empty: the flush that closed it may be waiting. The next
    // take waits for the successor that flush installed.
    batch->done.notify();
    if (state->stopped.load(std::memory_order_acquire)) return;
  }
}

// The flush without a background thread: it sends the closed batch itself.
template <typename State>
bool send_in_flush(State& state, std::shared_ptr<SendBatch> successor, steady_clock::time_point deadline) noexcept {
  // Held while the batch is sent: the HTTP client serves one exchange at a
  // time, and a second flush waits for the first (within its own budget).
  if (!state.flush_turn.try_acquire_until(deadline)) return false;
  bool dealt_with = false;
  if (std::shared_ptr<SendBatch> batch = state.box.take_until(deadline)) {
    batch->started.notify();
    batch->items.close();
    state.box.put(std::move(successor));
    // The same rule as a flush that waits for the background thread: the
    // batch is dealt with when every exchange ended by itself in time.
    dealt_with = send_items(state, *batch, deadline) && !batch->lost;
    batch->done.notify();
  }
  state.flush_turn.release();
  return dealt_with;
}

}  // namespace

std::expected<void, Error> EventSender::configure(const SenderSettings& settings, const Platform& platform) {
  std::expected<void, Error> result = std::unexpected(Error("the sender is already configured"));
  // Nothing may be thrown through call_once: it runs the lambda inside the C
  // library's pthread_once, and an exception unwinding through it aborts
  // when the unwinder itself cannot be loaded for want of memory.
  std::call_once(configure_once_, [&]() noexcept {
    try {
      result = configure_state(settings, platform);
    } catch (const std::exception&) {
      result = std::unexpected(Error::out_of_memory());
    }
  });
  return result;
}

std::expected<void, Error> EventSender::configure_state(const SenderSettings& settings, const Platform& platform) {
  if (!settings.dsn) return std::unexpected(Error("the sender has no DSN to send to"));
  const Dsn& dsn = *settings.dsn;
  http_global_init();  // before the first background thread
  HttpClientSettings http_settings{.debug = settings.http_debug,
                                   .secrets = secret_spellings(dsn.secret_key),
                                   .environment = settings.http_environment,
                                   .http_proxy = settings.http_proxy,
                                   .https_proxy = settings.https_proxy,
                                   .ca_certs = settings.ca_certs};
  const std::size_t capacity = settings.enable_tracing ? kTracingQueueCapacity : kQueueCapacity;
  auto state = std::make_shared<State>(dsn, capacity, std::move(http_settings), platform);
  state->box.put(std::make_shared<SendBatch>(capacity));
  // Unless stop joins it, the process exit abandons it.
  std::expected<ThreadHandle, Error> thread = platform.start_thread([state] { send_batches(state); });
  if (thread) {
    state->thread = std::move(*thread);
  } else if (thread.error().is_out_of_memory()) {
    return std::unexpected(std::move(thread.error()));
  } else {
    // No thread to be had (a process limit): each flush sends what is
    // queued itself, within its budget, so that a flush reported done is
    // one that happened.
    state->flush_sends = true;
  }
  state_ = std::move(state);
  return {};
}

void EventSender::submit_event(Event event) noexcept {
  if (state_ == nullptr || state_->stopped.load(std::memory_order_acquire)) return;
  std::optional<SendItem> item;
  try {
    std::string category(rate_limit_category(event));
    if (state_->rate_limits.is_limited(category, state_->platform.wall_now())) return;
    // Built before the batch is taken, so the box is never held for
    // encoding, and nothing that can fail happens while it is out.
    std::expected<UploadRequest, Error> request = build_upload_request(event, state_->dsn, state_->platform.local_now());
    // An event without a document is dropped as the sender's choice; one
    // that memory ran out for is lost, and the batch says so below.
    if (!request && !request.error().is_out_of_memory()) return;
    if (request) item.emplace(SendItem{std::move(*request), std::move(category)});
  } catch (...) {
    // Out of memory before the hand-over: lost.
  }
  try {
    std::shared_ptr<SendBatch> batch = state_->box.take();
    // A full queue drops the item: the hand-over never waits for room.
    if (!item || batch->items.try_push(std::move(*item)) == SendQueue::Push::kNoMemory) batch->lost = true;
    state_->box.put(std::move(batch));
  } catch (...) {
    // The box's lock failed: nothing was taken out.
  }
}

bool EventSender::flush(steady_clock::duration budget) noexcept {
  // After stop nothing is sent any more: what was queued was dropped.
  if (state_ == nullptr || state_->stopped.load(std::memory_order_acquire)) return true;
  const steady_clock::time_point deadline = deadline_after(state_->platform.monotonic_now(), budget);
  // The successor is made before the current batch is taken out: once that
  // is out, nothing may fail before a batch is back in the box.
  std::shared_ptr<SendBatch> successor;
  try {
    successor = std::make_shared<SendBatch>(state_->capacity);
  } catch (...) {
    return false;
  }

  if (state_->flush_sends) return send_in_flush(*state_, std::move(successor), deadline);

  std::shared_ptr<SendBatch> batch;
  while (true) {
    batch = state_->box.take_until(deadline);
    if (batch == nullptr) return false;
    if (batch->started.has_been_notified()) break;
    // Not begun yet: give it back so the background thread can begin it.
    std::shared_ptr<SendBatch> waiting = batch;
    state_->box.put(std::move(batch));
    if (!waiting->started.wait_until(deadline)) return false;
  }
  batch->items.close();
  // Later hand-overs go to the successor, and this flush does not wait for them.
  state_->box.put(std::move(successor));
  return batch->done.wait_until(deadline) && !batch->lost;
}

void EventSender::stop() noexcept {
  if (state_ == nullptr) return;
  state_->stopped.store(true, std::memory_order_release);
  state_->http.cancel();
  try {
    std::lock_guard lock(state_->stop_mutex);
    if (!state_->thread.joinable()) return;
    // The batch in the box, closed: the thread, waiting in it or about to
    // take it, runs through it (every exchange failing at once now) and
    // ends, as `stopped` was set before.
    std::shared_ptr<SendBatch> batch = state_->box.take();
    batch->items.close();
    state_->box.put(std::move(batch));
    state_->thread.join();
  } catch (...) {
    // A lock failed: the thread cannot be told, and stays.
  }
}

std::expected<std::shared_ptr<Sender>, Error> make_sender(const SenderSettings& settings, const Platform& platform) {
  if (!settings.dsn) return std::make_shared<NullSender>();
  auto sender = std::make_shared<EventSender>();
  std::expected<void, Error> configured = sender->configure(settings, platform);
  if (!configured) return std::unexpected(std::move(configured.error()));
  return sender;
}

}  // namespace report
