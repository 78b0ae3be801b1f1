// The inspector's answers for editing a delivery before replaying it and for
// revealing masked header values for one copy of a request.
#include <string_view>

#include "inspect/connection.h"
#include "inspect/server_state.h"
#include "json/decode.h"

namespace fl::inspect {

namespace {

std::string_view View(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

bool IsJson(const http::request<http::string_body>& req) {
  return View(req[http::field::content_type]).starts_with("application/json");
}

}  // namespace

// POST /replay/edited with an EditRequest: answers the session's
// {"request":...,"outcome":...}, or {"error":...} with 400 or 404.
void Connection::EditReplay(ServerState& s, const Request& req) {
  if (!IsJson(req)) {
    return Send(TextResponse(http::status::unsupported_media_type,
                             "a replay request is a JSON object", version_, keep_alive_));
  }
  auto edit = DecodeEditRequest(req.body());
  if (!edit) {
    return Send(MakeResponse(http::status::bad_request, "application/json",
                             ErrorJson(edit.error().message()), version_, keep_alive_));
  }
  if (!s.hooks.edit_replay) {
    return Send(MakeResponse(http::status::service_unavailable, "application/json",
                             ErrorJson("this session cannot replay"), version_, keep_alive_));
  }
  awaiting_replay_ = true;
  // As for a replay: nothing may follow this call, it may answer at once.
  s.hooks.edit_replay(std::move(*edit), [self = shared_from_this()](int status, std::string json) {
    self->OnEditReplayed(status, std::move(json));
  });
}

void Connection::OnEditReplayed(int status, std::string json) {
  if (!awaiting_replay_) return;
  awaiting_replay_ = false;
  if (!Live()) return Close();
  Send(MakeResponse(static_cast<http::status>(status), "application/json", std::move(json),
                    version_, keep_alive_));
}

// POST /reveal with {"request_id":"..."}: the masked values of that
// delivery's headers, for one copy the user asked to see them in.
void Connection::Reveal(ServerState& s, const Request& req) {
  if (!IsJson(req)) {
    return Send(TextResponse(http::status::unsupported_media_type,
                             "a reveal request is a JSON object", version_, keep_alive_));
  }
  std::string request_id;
  json::Fields fields("reveal request");
  fields.String("request_id", &request_id);
  if (!json::DecodeObject(req.body(), fields).ok() || request_id.empty()) {
    return Send(MakeResponse(http::status::bad_request, "application/json",
                             ErrorJson("expected {\"request_id\":\"...\"}"), version_,
                             keep_alive_));
  }
  if (!s.hooks.reveal) {
    return Send(MakeResponse(http::status::service_unavailable, "application/json",
                             ErrorJson("this session cannot reveal values"), version_,
                             keep_alive_));
  }
  auto revealed = s.hooks.reveal(request_id);
  if (!revealed) {
    return Send(MakeResponse(http::status::not_found, "application/json",
                             ErrorJson(revealed.error().message()), version_, keep_alive_));
  }
  Send(MakeResponse(http::status::ok, "application/json", std::move(*revealed), version_,
                    keep_alive_));
}

}  // namespace fl::inspect
