#include "session/delivery.h"

#include <chrono>
#include <memory>

#include "forward/forwarded_headers.h"
#include "forward/route.h"

namespace fl::session {

namespace asio = boost::asio;

DeliveryHandler::DeliveryHandler(asio::any_io_executor ex, const forward::Forwarder& forwarder,
                                 ReplySink& replies, history::History& history,
                                 std::string session_id, OutputWriter* writer, Emit emit)
    : ex_(std::move(ex)),
      forwarder_(forwarder),
      replies_(replies),
      history_(history),
      session_id_(std::move(session_id)),
      writer_(writer),
      emit_(std::move(emit)) {}

asio::awaitable<void> DeliveryHandler::Handle(wire::Message message) {
  if (message.type == wire::kTypePing) {
    wire::Message pong;
    pong.type = wire::kTypePong;
    (void)co_await replies_.Send(std::move(pong));
  } else if (message.type == wire::kTypeRelayRequest) {
    co_await HandleDelivery(message);
  }
  // Every other type, "pong" and "" included, is ignored.
}

asio::awaitable<void> DeliveryHandler::HandleDelivery(const wire::Message& message) {
  auto decoded = wire::DecodeRelayRequest(message);
  if (!decoded) {
    emit_(ParseFailed{decoded.error().message()});
    co_return;
  }
  // A reader that stopped reading holds new deliveries here, before anything
  // of theirs is shown, so that waiting output stays within its bound.
  if (writer_ != nullptr) co_await writer_->Room(ex_);

  auto request = std::make_shared<const wire::RelayRequest>(std::move(decoded).value());
  const wire::RelayRequest& d = *request;
  auto delivery = std::make_shared<Delivery>();
  delivery->request = request;
  delivery->target = forwarder_.TargetURL(d);
  delivery->routed = forward::MatchRoute(forwarder_.options().routes, d.path) != nullptr;
  delivery->forwarded_headers = forward::ListedHeaders(forwarder_.options(), d);
  emit_(DeliveryReceived{delivery});

  // The delivery's own limit starts after it has been shown; the
  // forwarder's client limit applies as well, so the shorter one wins.
  auto result = std::make_shared<forward::ForwardResult>(
      co_await forwarder_.Forward(forward::DeadlineFromNow(d), d));
  const auto finished = std::chrono::system_clock::now();
  emit_(DeliveryFinished{delivery, result});

  history::RequestRecord record;
  record.request_id = d.request_id;
  record.method = d.method;
  record.path = d.path;
  record.duration_ms = result->duration_ms;
  record.created_at = finished;
  record.request = request;

  wire::Message reply;
  reply.request_id = d.request_id;
  reply.session_id = session_id_;
  reply.payload_encoded = true;
  if (result->failure) {
    // The gateway and the history get the failure as text, the code too.
    const std::string text = result->failure->Text();
    record.error = text;
    record.error_code = forward::CodeName(result->failure->code);
    history_.Add(std::move(record));
    wire::RelayError err;
    err.request_id = d.request_id;
    err.session_id = session_id_;
    err.error_code = text;
    err.message = text;
    err.duration_ms = result->duration_ms;
    reply.type = wire::kTypeRelayError;
    reply.payload = wire::EncodeRelayError(err);
  } else {
    auto response = std::make_shared<wire::RelayResponse>();
    response->request_id = d.request_id;
    response->session_id = session_id_;
    response->status = result->status;
    response->headers = result->headers;
    response->body = result->body;
    response->duration_ms = result->duration_ms;
    record.status = result->status;
    record.response = response;
    record.response_truncated = result->body_truncated;
    reply.type = wire::kTypeRelayResponse;
    reply.payload = wire::EncodeRelayResponse(*response);
    history_.Add(std::move(record));
  }
  // A reply that cannot be queued any more (the connection is closed) is lost.
  (void)co_await replies_.Send(std::move(reply));
}

}  // namespace fl::session
