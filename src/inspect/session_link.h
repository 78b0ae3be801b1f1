// The inspector of one debug session: it serves the session's deliveries
// (those already in the history, then each event as it happens), the
// session's summary (a session.summary event after each delivery event, and
// at the end of what a page that opens later gets first), and replays
// a delivery with the session's own forwarder, locally: a replay never calls
// the gateway and never answers over the relay.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "forward/forwarder.h"
#include "history/history.h"
#include "inspect/server.h"
#include "session/event_json.h"
#include "session/events.h"
#include "session/session.h"

namespace fl::inspect {

class SessionInspector : public session::Output {
 public:
  // Listens on `addr` now, on the loop the session will run on, so that a
  // busy port is an error before the session is created.
  static Result<std::unique_ptr<SessionInspector>> Bind(boost::asio::io_context& loop,
                                                        std::string_view addr,
                                                        session::SensitiveList sensitive,
                                                        const history::History& history);
  ~SessionInspector() override;

  // What the user opens (the key included).
  std::string URL() const { return server_->URL(); }
  // Starts serving, with replays through the session's forwarder; on the
  // loop, before the session runs. An inspector that other machines can
  // reach is announced to the session's outputs as a warning.
  void Start(session::Session& session);

  void OnEvent(const session::Event& e) override;
  // Closes the inspector with the session.
  void Finish() override;

 private:
  SessionInspector(boost::asio::io_context& loop, session::SensitiveList sensitive,
                   const history::History& history);
  std::vector<std::string> Snapshot() const;
  // The session.summary event of the session's figures now.
  std::string SummaryLine(session::WallTime t) const;
  // The history as a HAR log.
  std::string Har() const;
  void Replay(std::string request_id, std::function<void(Result<std::string>)> done);
  // A replay of a delivery as the page edited it; see Hooks::edit_replay.
  void EditReplay(EditRequest edit, std::function<void(int, std::string)> done);
  // The unmasked values of a delivery's masked headers; see Hooks::reveal.
  Result<std::string> Reveal(const std::string& request_id) const;

  boost::asio::io_context& loop_;
  const session::SensitiveList sensitive_;
  const history::History& history_;
  const forward::Forwarder* forwarder_ = nullptr;
  const session::Session* session_ = nullptr;  // for its summary; set by Start
  std::unique_ptr<Server> server_;
  // The session.started event and the latest connection.lost or
  // connection.reconnected, for pages that open later (on the loop).
  std::string started_;
  std::string connection_;
};

}  // namespace fl::inspect
