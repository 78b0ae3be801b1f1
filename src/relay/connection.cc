#include "relay/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <charconv>
#include <exception>
#include <list>

#include "base/duration.h"
#include "relay/backoff.h"
#include "relay/cycle_failure.h"
#include "relay/ws_socket.h"
#include "relay/ws_url.h"

namespace fl::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::awaitable;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Under a steady stream of replies, a ping asks for an acknowledgement at
// least this often.
constexpr size_t kAckEvery = 256;
constexpr char kAckPrefix = 'a';

// A timer used as a signal: waiters wait until it is "fired" (cancelled),
// which wakes every waiter of the moment. Waiters re-check their condition.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  // Any number of waiters may wait at once.
  awaitable<void> Wait() { co_await timer_.async_wait(kAwait); }
  // Waits until fired or `until`, whichever comes first; true when fired.
  // For a signal with a single waiter only: it moves the expiry.
  awaitable<bool> WaitUntil(Clock::time_point until) {
    timer_.expires_at(until);
    auto [ec] = co_await timer_.async_wait(kAwait);
    co_return ec == asio::error::operation_aborted;
  }
  void Fire() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Senders waiting for room in the queue, woken one at a time in the order
// they came: with thousands of them, waking all on every written message
// would cost each write the whole crowd.
class WaitLine {
 public:
  explicit WaitLine(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  WaitLine(const WaitLine&) = delete;
  WaitLine& operator=(const WaitLine&) = delete;
  ~WaitLine() { WakeAll(); }

  // Waits until woken; the waiter re-checks its condition.
  awaitable<void> Wait() {
    Waiter w{asio::steady_timer(ex_, asio::steady_timer::time_point::max())};
    waiters_.push_back(&w);
    const auto at = std::prev(waiters_.end());
    struct Leave {
      WaitLine& line;
      Waiter& w;
      std::list<Waiter*>::iterator at;
      // A waiter whose task ends unwoken leaves the line.
      ~Leave() {
        if (!w.woken) line.waiters_.erase(at);
      }
    } leave{*this, w, at};
    co_await w.timer.async_wait(kAwait);
  }
  // Wakes the first waiter, if any.
  void WakeOne() {
    if (waiters_.empty()) return;
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->woken = true;
    w->timer.cancel();
  }
  // Wakes every waiter.
  void WakeAll() {
    while (!waiters_.empty()) WakeOne();
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    bool woken = false;
  };
  asio::any_io_executor ex_;
  std::list<Waiter*> waiters_;
};

std::optional<uint64_t> AckId(std::string_view payload) {
  if (payload.size() < 2 || payload[0] != kAckPrefix) return std::nullopt;
  uint64_t id = 0;
  auto [p, ec] = std::from_chars(payload.data() + 1, payload.data() + payload.size(), id);
  if (ec != std::errc() || p != payload.data() + payload.size()) return std::nullopt;
  return id;
}

}  // namespace

// One connection cycle: a socket and the state of its reader and writer.
struct Connection::Cycle {
  Cycle(const asio::any_io_executor& ex, std::shared_ptr<WsSocket> s)
      : socket(std::move(s)), wake(ex), read_timer(ex), write_watch(ex), writer_done(ex) {}

  std::shared_ptr<WsSocket> socket;
  bool stopped = false;  // the cycle's tasks are to end
  bool reader_ended = false;
  bool writer_running = false;
  Teardown torn_down = Teardown::kNone;
  Clock::time_point read_deadline;
  Clock::time_point next_ping;
  uint64_t awaiting_ack = 0;   // the latest acknowledging ping, while unanswered
  Clock::time_point ack_sent;  // when it was written
  // Since when the window of unacknowledged replies has kept a reply from
  // being written (max: it has not).
  Clock::time_point window_full_since = Clock::time_point::max();
  bool writing = false;  // a write or ping is on its way
  bool write_timed_out = false;
  Clock::time_point write_since;
  Signal wake;                     // new work for the writer
  asio::steady_timer read_timer;   // the read-deadline watchdog
  asio::steady_timer write_watch;  // the write-deadline watchdog
  Signal writer_done;              // fired when the writer ends
};

struct Connection::Impl {
  Impl(Connection& conn, asio::any_io_executor executor)
      : c(conn),
        ex(std::move(executor)),
        dialer(ex, conn.token_),
        reconnect_timer(ex),
        room(ex),
        idle(ex),
        closed(ex) {}

  void Spawn(awaitable<void> task) {
    ++tasks;
    asio::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          c.Report(Error(std::string("relay connection: ") + ex.what()));
        } catch (...) {
          c.Report(Error("relay connection: unknown failure"));
        }
      }
      if (--tasks == 0) idle.Fire();
    });
  }

  bool Halted(const Cycle& cy) const { return cy.stopped || c.Closing(); }

  // Tears the cycle's socket down; the first cause is the one kept.
  static void Tear(Cycle& cy, Teardown cause) {
    if (cy.torn_down == Teardown::kNone) cy.torn_down = cause;
    cy.socket->Teardown();
  }

  // Reports `f` when it is this coroutine's to report.
  void ReportFailure(const Cycle& cy, const CycleFailure& f) const {
    if (auto e = ReportedFailure(f, cy.torn_down, Halted(cy), c.timings_)) c.Report(*e);
  }

  void WakeWriter() {
    if (cycle) cycle->wake.Fire();
  }

  static void StopCycle(Cycle& cy) {
    cy.stopped = true;
    cy.wake.Fire();
    cy.write_watch.cancel();
  }

  // Runs `op` on the cycle's socket. When it has not finished within `limit`
  // the socket is torn down, which fails the operation; timed_out is then set.
  struct TimedResult {
    beast::error_code ec;
    bool timed_out = false;
  };
  awaitable<TimedResult> Timed(std::shared_ptr<Cycle> cy, std::chrono::milliseconds limit,
                               awaitable<beast::error_code> op) {
    struct Flags {
      bool finished = false;
      bool fired = false;
    };
    auto flags = std::make_shared<Flags>();
    auto timer = std::make_shared<asio::steady_timer>(ex, limit);
    timer->async_wait([cy, flags, timer](beast::error_code ec) {
      if (ec || flags->finished) return;
      flags->fired = true;
      Tear(*cy, Teardown::kWriteDeadline);
    });
    auto ec = co_await std::move(op);
    flags->finished = true;
    timer->cancel();
    co_return TimedResult{ec, flags->fired};
  }

  // Installs a dialled socket as the current one and starts its tasks.
  void StartCycle(std::shared_ptr<WsSocket> sock) {
    cycle = std::make_shared<Cycle>(ex, std::move(sock));
    c.state_ = State::kOpen;
    cycle->writer_running = true;
    Spawn(ReadPump(cycle));
    Spawn(WritePump(cycle));
    Spawn(WriteWatchdog(cycle));
  }

  // Ends the read when no pong renewed the deadline in time.
  awaitable<void> ReadWatchdog(std::shared_ptr<Cycle> cy) {
    for (;;) {
      cy->read_timer.expires_at(cy->read_deadline);
      co_await cy->read_timer.async_wait(kAwait);
      if (Halted(*cy) || cy->reader_ended) co_return;
      if (Clock::now() >= cy->read_deadline) {
        Tear(*cy, Teardown::kReadDeadline);
        co_return;
      }
    }
  }

  // Ends a write or ping that overran its deadline by closing the socket.
  // One coarse watchdog per cycle rather than a timer per write: moving the
  // loop's earliest timer is a system call each time.
  awaitable<void> WriteWatchdog(std::shared_ptr<Cycle> cy) {
    const auto limit = c.timings_.ws_write_deadline;
    const auto tick = std::max<Clock::duration>(limit / 8, std::chrono::milliseconds(1));
    for (;;) {
      cy->write_watch.expires_after(tick);
      co_await cy->write_watch.async_wait(kAwait);
      if (Halted(*cy) || !cy->writer_running) co_return;
      if (cy->writing && Clock::now() - cy->write_since >= limit) {
        cy->write_timed_out = true;
        Tear(*cy, Teardown::kWriteDeadline);
        co_return;
      }
    }
  }

  // Runs a write or ping of the writer under the write deadline.
  awaitable<TimedResult> Guarded(std::shared_ptr<Cycle> cy, awaitable<beast::error_code> op) {
    cy->writing = true;
    cy->write_since = Clock::now();
    auto ec = co_await std::move(op);
    cy->writing = false;
    co_return TimedResult{ec, cy->write_timed_out};
  }

  awaitable<void> ReadPump(std::shared_ptr<Cycle> cy) {
    auto sock = cy->socket;
    const auto limit = c.timings_.ws_read_deadline;
    cy->read_deadline = Clock::now() + limit;
    // Only pongs renew the deadline: a gateway that streams data but no
    // longer answers pings is still dropped. A pong to an acknowledging ping
    // also confirms every reply written before that ping.
    sock->SetPongHook([this, weak = std::weak_ptr<Cycle>(cy), limit](std::string_view payload) {
      auto live = weak.lock();
      if (!live) return;
      live->read_deadline = Clock::now() + limit;
      if (auto id = AckId(payload)) {
        c.queue_.Acknowledge(*id);
        if (*id >= live->awaiting_ack || c.queue_.unacked() == 0) live->awaiting_ack = 0;
        live->wake.Fire();
      }
    });
    Spawn(ReadWatchdog(cy));

    beast::flat_buffer buf;
    while (!Halted(*cy)) {
      auto ec = co_await sock->Read(buf);
      if (ec) {
        ReportFailure(*cy, {CycleOp::kRead, ec, false, sock->Reason()});
        break;
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      auto m = wire::DecodeMessage(text);
      if (!m) {
        c.Report(Error::Wrap("unmarshal message: ", m.error()));
        continue;
      }
      if (c.on_message_) c.on_message_(std::move(m.value()));
    }
    cy->reader_ended = true;
    cy->read_timer.cancel();
    if (cycle == cy && c.state_ == State::kOpen) c.state_ = State::kLost;
    co_await MaybeReconnect(cy);
  }

  // The only writer of a cycle's socket: queued messages, the keep-alive
  // ping every period, and the pings that ask the gateway to acknowledge.
  awaitable<void> WritePump(std::shared_ptr<Cycle> cy) {
    struct Done {
      Cycle& cy;
      ~Done() {
        cy.writer_running = false;
        cy.write_watch.cancel();
        cy.writer_done.Fire();
      }
    } done{*cy};
    const auto period = c.timings_.ws_ping_period;
    cy->next_ping = Clock::now() + period;
    const auto ack_retry = c.timings_.ws_ack_retry;
    const auto window_limit = c.timings_.ws_read_deadline;
    for (;;) {
      if (Halted(*cy)) co_return;
      const auto now = Clock::now();
      if (now >= cy->next_ping) {
        cy->next_ping += period;
        if (cy->next_ping < now) cy->next_ping = now + period;
        // While replies wait for their acknowledgement, the keep-alive asks
        // for it too: a gateway that answers only the latest of several
        // pings then still confirms them.
        // A named payload: g++ 12 frees a conditional's temporary twice
        // inside a co_await expression.
        std::string payload;
        if (c.queue_.unacked() > 0) payload = AckPayload(*cy);
        if (!co_await Ping(cy, std::move(payload))) co_return;
        continue;
      }
      const SendQueue::Entry* next = c.queue_.Next();
      // One acknowledging ping at a time: under load it covers everything
      // written while the previous one was on its way. One left unanswered
      // for a while is followed by another that covers everything written
      // so far; its pong confirms the earlier ones' replies too.
      const bool stale =
          cy->awaiting_ack != 0 && c.queue_.unacked() > 0 && now - cy->ack_sent >= ack_retry;
      const bool ask = stale || (c.queue_.Uncovered() > 0 && cy->awaiting_ack == 0 &&
                                 (next == nullptr || c.queue_.Uncovered() >= kAckEvery));
      if (ask) {
        if (!co_await Ping(cy, AckPayload(*cy))) co_return;
        continue;
      }
      // A window that stays full although pings go out means the gateway no
      // longer confirms what it reads: the connection is treated as failed
      // and its replies are written again on the next one.
      if (next == nullptr && c.queue_.unsent() > 0) {
        if (cy->window_full_since == Clock::time_point::max()) cy->window_full_since = now;
        if (now - cy->window_full_since >= window_limit) {
          ReportFailure(*cy, {CycleOp::kAckWindow});
          Tear(*cy, Teardown::kWriteDeadline);
          co_return;
        }
      } else {
        cy->window_full_since = Clock::time_point::max();
      }
      if (next != nullptr) {
        // The message leaves the queue only once written: one whose write
        // fails is written again by the next cycle rather than lost.
        const std::shared_ptr<const std::string> text = next->text;
        auto r = co_await Guarded(cy, cy->socket->WriteText(*text));
        if (r.ec) {
          ReportFailure(*cy, {CycleOp::kWrite, r.ec, r.timed_out});
          co_return;
        }
        c.queue_.Written();
        room.WakeOne();
        continue;
      }
      auto until = cy->next_ping;
      if (cy->awaiting_ack != 0 && c.queue_.unacked() > 0) {
        until = std::min(until, cy->ack_sent + ack_retry);
      }
      if (cy->window_full_since != Clock::time_point::max()) {
        until = std::min(until, cy->window_full_since + window_limit);
      }
      co_await cy->wake.WaitUntil(until);
    }
  }

  // The payload of an acknowledging ping about to be written after
  // everything written so far; it becomes the one awaited.
  std::string AckPayload(Cycle& cy) {
    const uint64_t id = c.queue_.NextPing();
    cy.awaiting_ack = id;
    cy.ack_sent = Clock::now();
    return std::string(1, kAckPrefix) + std::to_string(id);
  }

  // Sends one ping; false (after reporting) when the socket failed.
  awaitable<bool> Ping(std::shared_ptr<Cycle> cy, std::string payload) {
    auto r = co_await Guarded(cy, cy->socket->Ping(payload));
    if (!r.ec) co_return true;
    ReportFailure(*cy, {CycleOp::kPing, r.ec, r.timed_out});
    co_return false;
  }

  awaitable<void> MaybeReconnect(std::shared_ptr<Cycle> ended) {
    if (!c.auto_reconnect_ || c.Closing()) co_return;
    StopCycle(*ended);
    // The ended socket has failed for reading; closing it ends a write still
    // in progress, and waiting for the old writer keeps two writers from
    // ever taking the same queued message.
    Tear(*ended, Teardown::kReplaced);
    while (ended->writer_running) co_await ended->writer_done.Wait();
    // What the old socket took without a proof of delivery goes out again.
    c.queue_.Requeue();
    Backoff backoff(c.timings_.backoff_initial, c.timings_.backoff_max);
    while (!c.Closing()) {
      reconnect_timer.expires_after(backoff.NextWithJitter());
      co_await reconnect_timer.async_wait(kAwait);
      if (c.Closing()) co_return;
      auto r = co_await dialer.Dial(c.url_ + "?token=" + c.token_,
                                    Clock::now() + c.timings_.ws_handshake, false,
                                    c.timings_.ws_close_wait);
      if (c.Closing()) {
        // Close ran during the dial: the new socket must not outlive it.
        if (r) r.value()->Teardown();
        co_return;
      }
      if (r) {
        backoff.Reset();
        if (c.on_reconnect_) c.on_reconnect_();
        if (!c.Closing()) StartCycle(std::move(r.value()));
        co_return;
      }
      c.Report(Error::WithCause("reconnect failed (retry in " + FormatDuration(backoff.Current()) +
                                    "): " + r.error().message(),
                                r.error()));
    }
  }

  Connection& c;
  asio::any_io_executor ex;
  Dialer dialer;
  asio::steady_timer reconnect_timer;
  WaitLine room;  // senders waiting for room; all woken on Close
  Signal idle;    // fired when the last task ends
  Signal closed;  // fired when the first Close has finished
  int tasks = 0;
  std::shared_ptr<Cycle> cycle;  // the current socket and its tasks
};

Connection::Connection(asio::any_io_executor ex, std::string url, std::string token,
                       std::string session_id, Timings timings)
    : url_(std::move(url)),
      token_(std::move(token)),
      session_id_(std::move(session_id)),
      timings_(timings),
      impl_(std::make_unique<Impl>(*this, std::move(ex))) {}

Connection::~Connection() = default;

void Connection::SetProxy(ProxyChoice proxy) {
  impl_->dialer.SetProxy(std::move(proxy));
}

awaitable<Status> Connection::Connect(std::optional<Clock::time_point> deadline) {
  if (Closing()) {
    co_return Error::Wrap("websocket dial: ", Error("connection closed", ErrorKind::kClosed));
  }
  state_ = State::kConnecting;
  auto limit = Clock::now() + timings_.ws_handshake;
  bool callers = false;
  if (deadline && *deadline < limit) {
    limit = *deadline;
    callers = true;
  }
  auto r = co_await impl_->dialer.Dial(url_ + "?token=" + token_, limit, callers,
                                       timings_.ws_close_wait);
  if (!r) {
    if (state_ == State::kConnecting) state_ = State::kIdle;
    co_return r.error();
  }
  if (Closing()) {
    r.value()->Teardown();
    co_return Error("websocket dial: connection closed", ErrorKind::kClosed);
  }
  impl_->StartCycle(std::move(r.value()));
  co_return Status::Ok();
}

void Connection::CancelConnect() {
  impl_->dialer.Cancel(Dialer::Cut::kCancelled);
}

awaitable<Status> Connection::Send(wire::Message m) {
  auto encoded = wire::EncodeMessage(m);
  if (!encoded) co_return encoded.error();
  while (!Closing() && queue_.Full()) co_await impl_->room.Wait();
  if (Closing()) co_return Error("connection closed", ErrorKind::kClosed);
  const bool reply = m.type == wire::kTypeRelayResponse || m.type == wire::kTypeRelayError;
  queue_.Push(std::move(encoded.value()), reply);
  // Room left over goes to the next in line, so that no wake-up is lost.
  if (!queue_.Full()) impl_->room.WakeOne();
  impl_->WakeWriter();
  co_return Status::Ok();
}

awaitable<void> Connection::Close() {
  Impl& m = *impl_;
  if (Closing()) {
    while (state_ != State::kClosed) co_await m.closed.Wait();
    co_return;
  }
  state_ = State::kClosing;
  queue_.Clear();
  m.room.WakeAll();
  m.reconnect_timer.cancel();
  m.dialer.Cancel(Dialer::Cut::kClosed);
  if (auto cy = m.cycle) {
    Impl::StopCycle(*cy);
    cy->read_timer.cancel();
    if (cy->torn_down == Teardown::kNone) {
      cy->torn_down = Teardown::kClosing;
      // The gateway's answer is awaited only briefly: an unresponsive gateway
      // must not hold up the end of the session.
      co_await m.Timed(cy, timings_.ws_close_wait, cy->socket->CloseNormal());
    }
    cy->socket->Teardown();
  }
  while (m.tasks > 0) co_await m.idle.Wait();
  if (on_close_) on_close_();
  state_ = State::kClosed;
  m.closed.Fire();
}

void Connection::Report(const Error& e) const {
  if (on_error_) on_error_(e);
}

}  // namespace fl::relay
