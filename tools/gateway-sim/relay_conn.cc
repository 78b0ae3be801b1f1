/*
 * Runs one relay WebSocket as two coroutines on one executor. ReadLoop, awaited by Run, parses
 * frames from rbuf_ and handles each one in turn. WriteLoop, spawned with a shared_ptr that keeps
 * the connection alive, drains outq_. Queue pushes bytes and cancels wake_, a timer parked at the
 * far future, so the writer resumes. Delivery frames are booked in st_.ledger under st_.mu when
 * queued, written, failed or discarded, and ping and close records are pushed to State before
 * st_.cv is notified. Ending is split across three steps: closed_ stops new queueing and writing,
 * Shut closes the socket and cancels both timers, and DiscardQueue books whatever is still queued
 * as not sent.
 */
#include "relay_conn.h"

namespace fl::sim {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
// How long a pong is held back when only the latest ping is answered.
constexpr auto kPongHold = 500ms;
}  // namespace

RelayConn::RelayConn(tcp::socket sock, int id, std::string session_id, State& st, const SimLog& log,
                     RelayListener& listener)
    : sock_(std::move(sock)),
      wake_(sock_.get_executor()),
      pong_hold_(sock_.get_executor()),
      id_(id),
      session_id_(std::move(session_id)),
      st_(st),
      log_(log),
      listener_(listener) {
  // Parked at the maximum time, the timer's wait ends only when it is cancelled, never on its own.
  wake_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> RelayConn::Run(std::string read_ahead, std::string upgrade_answer) {
  rbuf_ = std::move(read_ahead);
  // The upgrade answer is queued before WriteLoop starts, so it is the first thing written on the
  // socket.
  Queue(std::move(upgrade_answer));
  // shared_from_this requires that the connection is already owned by a shared_ptr. The copy
  // handed to the writer keeps the object alive until WriteLoop returns.
  asio::co_spawn(sock_.get_executor(), WriteLoop(shared_from_this()), log_.Reporter());
  co_await ReadLoop();
}

void RelayConn::Queue(std::string bytes, bool close_after) {
  if (closed_) return;
  // Empty request_id: plain bytes, which the ledger never sees.
  outq_.push_back({std::move(bytes), close_after, {}});
  wake_.cancel();
}

bool RelayConn::QueueDelivery(const std::string& request_id, std::string frame) {
  if (closed_) return false;
  {
    std::lock_guard lk(st_.mu);
    // Booking happens under st_.mu before the frame is queued, so anyone reading the ledger sees
    // the delivery as queued before it can be written.
    st_.ledger.Queued(request_id);
  }
  outq_.push_back({std::move(frame), false, request_id});
  wake_.cancel();
  return true;
}

void RelayConn::Close(int code, const std::string& reason,
                      std::chrono::steady_clock::duration grace) {
  // close_sent_ is set first, so usable() turns false and the program's answering close makes
  // OnClose end the read loop.
  close_sent_ = true;
  Queue(EncodeFrame(kOpClose, ClosePayload(code, reason)));
  // The timer owns itself through the handler's capture, and self keeps the connection alive. The
  // error code is ignored, so Shut runs once grace has passed, even if the connection has already
  // ended.
  auto t = std::make_shared<asio::steady_timer>(sock_.get_executor(), grace);
  t->async_wait([t, self = shared_from_this()](error_code) { self->Shut(); });
}

void RelayConn::Drop(bool reset) {
  error_code ec;
  // A linger of zero makes the close send a TCP RST instead of a FIN. Failing to set the option is
  // ignored.
  if (reset) sock_.set_option(asio::socket_base::linger(true, 0), ec);
  // closed_ is set before Shut, so the writer woken by Shut exits without writing anything still
  // queued.
  closed_ = true;
  Shut();
}

void RelayConn::Shut() {
  error_code ec;
  // Closing the socket makes the reader's pending read fail, which ends ReadLoop. Cancelling
  // pong_hold_ makes a held pong's handler see an error and send nothing.
  sock_.close(ec);
  wake_.cancel();
  pong_hold_.cancel();
}

void RelayConn::DiscardQueue() {
  if (outq_.empty()) return;
  {
    std::lock_guard lk(st_.mu);
    for (const Out& out : outq_) {
      // Only delivery frames are booked. Frames of other kinds are dropped without a record.
      if (!out.request_id.empty()) st_.ledger.NotSent(out.request_id, true);
    }
  }
  outq_.clear();
  // Waiters on the cv are notified after the lock is released, so they can take st_.mu at once.
  st_.cv.notify_all();
}

// Each read takes up to 16 KiB and may go past n. The surplus stays in rbuf_ as the start of the
// next frame.
asio::awaitable<bool> RelayConn::Fill(size_t n) {
  while (rbuf_.size() < n) {
    char buf[16384];
    error_code ec;
    size_t got = co_await sock_.async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    rbuf_.append(buf, got);
  }
  co_return true;
}

// Plain statements around each co_await: g++ 12 traps at run time on some
// shapes (a co_return from an if with an initialiser, among them).
asio::awaitable<std::optional<FrameHeader>> RelayConn::ReadHeader() {
  std::optional<FrameHeader> h = ParseFrameHeader(rbuf_);
  while (!h) {
    // Asking for one byte more than is buffered makes each pass read at least once before the
    // header is parsed again. With only 0x82 buffered, this becomes Fill(2).
    bool more = co_await Fill(rbuf_.size() + 1);
    if (!more) break;
    h = ParseFrameHeader(rbuf_);
  }
  co_return h;
}

// Control frames may come between the fragments of a message; fragments
// already read count as processed even while their message is incomplete.
asio::awaitable<void> RelayConn::ReadLoop() {
  std::string msg;
  bool msg_binary = false;
  bool in_msg = false;
  for (;;) {
    std::optional<FrameHeader> h = co_await ReadHeader();
    if (!h) break;
    // The limit is checked before the payload is read, both for the single frame and for the
    // message it would extend, so an oversized payload is never buffered.
    if (h->length > kMaxMessage || msg.size() + h->length > kMaxMessage) {
      close_sent_ = true;
      Queue(EncodeFrame(kOpClose, ClosePayload(1009, "message too big")), true);
      // The close frame is queued with close_after, and this wait gives the writer time to send it
      // before the break leads to Shut.
      asio::steady_timer flush(sock_.get_executor(), 500ms);  // let the writer send it
      error_code ig;
      co_await flush.async_wait(asio::redirect_error(asio::use_awaitable, ig));
      break;
    }
    // The whole frame is header plus payload. A masked 5-byte text frame is 6 + 5 = 11 bytes.
    size_t frame_size = h->size + size_t(h->length);
    if (!co_await Fill(frame_size)) break;
    std::string payload = FramePayload(rbuf_, *h);
    rbuf_.erase(0, frame_size);
    if (h->opcode == kOpText || h->opcode == kOpBinary || h->opcode == kOpContinuation) {
      // A new text or binary frame discards any unfinished message. A continuation with no open
      // message is skipped.
      if (h->opcode != kOpContinuation) {
        msg.clear();
        msg_binary = h->opcode == kOpBinary;
        in_msg = true;
      }
      if (!in_msg) continue;  // stray continuation frame
      msg += payload;
      if (h->fin) {
        in_msg = false;
        messages_++;
        // After the move, msg is cleared so it is in a known empty state for the next message.
        listener_.OnRelayMessage(*this, msg_binary, std::move(msg));
        msg.clear();
      }
    } else if (h->opcode == kOpPing) {
      OnPing(payload);
    } else if (h->opcode == kOpClose) {
      if (OnClose(payload)) break;
    }
    // pongs are ignored
  }
  // The order matters: closed_ makes later Queue calls no-ops, Shut wakes the writer so it can
  // exit, DiscardQueue books deliveries that were never written, and only then is the owner told
  // that the connection ended.
  closed_ = true;
  Shut();
  DiscardQueue();
  listener_.OnRelayEnded(*this);
}

void RelayConn::OnPing(const std::string& payload) {
  bool answer;
  bool hold;
  size_t index;
  // The pong echoes the ping payload unless empty_pongs clears it. The ping record keeps the
  // original payload either way.
  std::string pong = payload;
  {
    std::lock_guard lk(st_.mu);
    if (st_.empty_pongs) pong.clear();
    answer = st_.answer_pings && usable();
    // drop_pongs is spent only on pings that would otherwise be answered. With drop_pongs at 2,
    // the next two answerable pings get no pong.
    if (answer && st_.drop_pongs > 0) {
      --st_.drop_pongs;
      answer = false;
    }
    hold = answer && st_.latest_ping_only;
    index = st_.pings.size();
    // answered is true here only for an immediate pong. A held pong marks its record later, when
    // it is sent.
    st_.pings.push_back({SimClock::now(), id_, payload, messages_, answer && !hold});
  }
  st_.cv.notify_all();
  if (!answer) return;
  if (!hold) {
    Queue(EncodeFrame(kOpPong, pong));
    return;
  }
  // When a hold is already armed, only the pending pong is replaced, and the timer started by the
  // first ping keeps running. Pings at 0, 200 and 400 ms give one pong at 500 ms carrying the 400
  // ms ping's payload.
  const bool armed = held_pong_.has_value();
  held_pong_ = HeldPong{pong, index};
  if (armed) return;
  pong_hold_.expires_after(kPongHold);
  pong_hold_.async_wait([self = shared_from_this()](error_code ec) {
    // A cancelled wait, as Shut causes, sends nothing.
    if (ec || !self->held_pong_) return;
    HeldPong held = std::move(*self->held_pong_);
    self->held_pong_.reset();
    {
      std::lock_guard lk(self->st_.mu);
      auto& pings = self->st_.pings;
      // The index is checked because the ping records may have been cleared while the pong was
      // held.
      if (held.ping_index < pings.size()) pings[held.ping_index].answered = true;
    }
    self->Queue(EncodeFrame(kOpPong, held.payload));
  });
}

bool RelayConn::OnClose(const std::string& payload) {
  // A payload shorter than two bytes is recorded as 1005.
  int code = CloseCode(payload);
  {
    std::lock_guard lk(st_.mu);
    st_.closes.emplace_back(id_, code);
  }
  st_.cv.notify_all();
  log_("relay close received from program: " + std::to_string(code));
  if (close_sent_) return true;  // our close answered: done
  bool answer;
  {
    std::lock_guard lk(st_.mu);
    answer = st_.answer_closes;
  }
  if (!answer) return false;  // a frozen gateway: the program must give up by itself
  close_sent_ = true;
  // The echo carries only the two code bytes, without the reason. Returning false keeps reading
  // until the writer's shutdown makes the socket fail.
  Queue(EncodeFrame(kOpClose, payload.substr(0, 2)), true);
  return false;
}

asio::awaitable<void> RelayConn::WriteLoop(std::shared_ptr<RelayConn> self) {
  RelayConn& c = *self;
  for (;;) {
    // Everything runs on one I/O thread, so there is no gap between checking outq_ and starting
    // the wait in which a Queue call could go unseen. The timer is re-parked before each wait
    // because a cancel leaves it expired.
    while (c.outq_.empty() && !c.closed_) {
      error_code ec;
      c.wake_.expires_at(asio::steady_timer::time_point::max());
      co_await c.wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // closed_ is checked even when frames are queued, so after Drop nothing more is written.
    if (c.closed_) break;
    Out out = std::move(c.outq_.front());
    c.outq_.pop_front();
    // Booked before the write: the program may answer before this coroutine
    // resumes.
    if (!out.request_id.empty()) {
      std::lock_guard lk(c.st_.mu);
      c.st_.ledger.Written(out.request_id);
    }
    error_code ec;
    co_await asio::async_write(c.sock_, asio::buffer(out.bytes),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!out.request_id.empty()) {
        std::lock_guard lk(c.st_.mu);
        c.st_.ledger.WriteFailed(out.request_id);
      }
      // After a failed write the socket is shut, which also makes the reader's next read fail.
      c.Shut();
      break;
    }
    if (out.close_after) {
      error_code ig;
      // Shutting down the send side first lets the peer see the end of the stream after the last
      // frame before the socket is closed.
      c.sock_.shutdown(tcp::socket::shutdown_send, ig);
      c.Shut();
      break;
    }
  }
  // Any frames left when the writer stops are booked as not sent.
  c.DiscardQueue();
}

}  // namespace fl::sim
