/*
 * Dispatches relay messages. Pings get an empty pong. Relay requests are decoded, printed,
 * forwarded, recorded in the history and answered with either a response or a relay error. Every
 * other type is dropped. Each decoded delivery yields exactly one history record and one reply
 * through ctx.send, whatever the forward's outcome. A request that fails to decode gets only a
 * printed error, with no reply and no record.
 */
#include "cli/message_handler.h"

#include <chrono>
#include <memory>

namespace fl::cli {
namespace {

void HandleDelivery(const relay::Message& message, const DeliveryContext& ctx) {
  auto decoded = relay::DecodeRelayRequest(message);
  if (!decoded) {
    ctx.out->Error("Failed to parse request: " + decoded.error().message());
    return;
  }
  // Shared ownership lets the history record keep the request after this call returns.
  auto delivery = std::make_shared<const relay::RelayRequest>(std::move(decoded).value());
  const relay::RelayRequest& d = *delivery;
  PrintRelayRequest(*ctx.out, *ctx.forwarder, ctx.sensitive, d);

  // The delivery's own limit starts after it has been shown; the
  // forwarder's client limit applies as well, so the shorter one wins.
  Context fwd_ctx;
  fwd_ctx.stop = ctx.stop;
  if (d.timeout_ms > 0) {
    // Example: timeout_ms 5000 sets a deadline five seconds from now. Zero or a negative value
    // leaves the delivery without a deadline of its own.
    fwd_ctx.deadline = Clock::now() + std::chrono::milliseconds(d.timeout_ms);
  }
  forward::ForwardResult result = ctx.forwarder->Forward(fwd_ctx, d);
  // Wall-clock time for the record, unlike the Clock used for the deadline.
  const auto finished = std::chrono::system_clock::now();

  history::RequestRecord record;
  record.request_id = d.request_id;
  record.method = d.method;
  record.path = d.path;
  record.duration_ms = result.duration_ms;
  record.created_at = finished;
  record.request = delivery;

  relay::Message reply;
  reply.request_id = d.request_id;
  reply.session_id = ctx.session_id;
  // A non-empty error string marks a failed forward. Status, headers and body are then not sent.
  if (!result.error.empty()) {
    PrintRelayError(*ctx.out, *ctx.forwarder, result, d);
    record.error = result.error;
    ctx.history->Add(std::move(record));
    relay::RelayError err;
    err.request_id = d.request_id;
    err.session_id = ctx.session_id;
    err.error_code = result.error;
    // The same error text serves as both the code and the message.
    err.message = result.error;
    err.duration_ms = result.duration_ms;
    reply.type = relay::kTypeRelayError;
    reply.payload = relay::EncodeRelayError(err);
    reply.payload_encoded = true;
  } else {
    PrintRelayResponse(*ctx.out, result, ctx.sensitive);
    auto response = std::make_shared<relay::RelayResponse>();
    response->request_id = d.request_id;
    response->session_id = ctx.session_id;
    response->status = result.status;
    response->headers = std::move(result.headers);
    response->body = std::move(result.body);
    response->duration_ms = result.duration_ms;
    record.status = result.status;
    record.response = response;
    reply.type = relay::kTypeRelayResponse;
    reply.payload = relay::EncodeRelayResponse(*response);
    reply.payload_encoded = true;
    ctx.history->Add(std::move(record));
  }
  ctx.send(reply);
}

}  // namespace

void HandleMessage(const relay::Message& message, const DeliveryContext& ctx) {
  if (message.type == relay::kTypePing) {
    relay::Message pong;
    pong.type = relay::kTypePong;
    ctx.send(pong);
  } else if (message.type == relay::kTypeRelayRequest) {
    HandleDelivery(message, ctx);
  }
  // Every other type, "pong" and "" included, is ignored.
}

}  // namespace fl::cli
