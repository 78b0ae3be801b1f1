#include "relay/cycle_failure.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>
#include <vector>

namespace fl::relay {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// Every way a cycle's operation fails, and who reports it with what text
// ("" = nobody). The socket-level tests in connection_test.cc cover the
// paths a test gateway can provoke; this table covers the rest (a ping that
// overruns or fails, a write failing for a reason other than its deadline).
TEST(CycleFailureTest, EachFailureIsReportedOnceByTheCoroutineItBelongsTo) {
  Timings t;
  t.ws_read_deadline = 300ms;
  const auto reset = asio::error::make_error_code(asio::error::connection_reset);
  const auto aborted = asio::error::make_error_code(asio::error::operation_aborted);
  const boost::beast::error_code closed = websocket::error::closed;
  struct Case {
    CycleFailure failure;
    Teardown cause;
    bool halted;
    std::string want;
    ErrorKind kind = ErrorKind::kGeneric;
  };
  const websocket::close_reason normal(websocket::close_code::normal);
  const websocket::close_reason away(websocket::close_code::going_away, "bye");
  const websocket::close_reason none;
  const std::vector<Case> cases = {
      // The reader: the gateway's close frames, a lost socket, the deadline.
      {{CycleOp::kRead, closed, false, normal}, Teardown::kNone, false, ""},
      {{CycleOp::kRead, closed, false, away},
       Teardown::kNone,
       false,
       "websocket: close 1001 (going away): bye"},
      {{CycleOp::kRead, closed, false, none},
       Teardown::kNone,
       false,
       "websocket: close 1005 (no status)"},
      {{CycleOp::kRead, asio::error::eof},
       Teardown::kNone,
       false,
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {{CycleOp::kRead, reset}, Teardown::kNone, false, "websocket read: " + reset.message()},
      {{CycleOp::kRead, aborted},
       Teardown::kReadDeadline,
       false,
       "websocket read: i/o timeout (no pong for 300ms)",
       ErrorKind::kTimeout},
      // ... but not when another coroutine or this side ended the socket.
      {{CycleOp::kRead, aborted}, Teardown::kWriteDeadline, false, ""},
      {{CycleOp::kRead, aborted}, Teardown::kReplaced, false, ""},
      {{CycleOp::kRead, aborted}, Teardown::kClosing, true, ""},
      {{CycleOp::kRead, aborted}, Teardown::kReadDeadline, true, ""},
      {{CycleOp::kRead, closed, false, away}, Teardown::kNone, true, ""},
      // The writer: its own deadline always, other failures only its own.
      {{CycleOp::kWrite, aborted, true},
       Teardown::kWriteDeadline,
       false,
       "websocket write: i/o timeout",
       ErrorKind::kTimeout},
      {{CycleOp::kWrite, aborted, true},
       Teardown::kReadDeadline,
       true,
       "websocket write: i/o timeout",
       ErrorKind::kTimeout},
      {{CycleOp::kWrite, reset}, Teardown::kNone, false, "websocket write: " + reset.message()},
      {{CycleOp::kWrite, aborted}, Teardown::kReadDeadline, false, ""},
      {{CycleOp::kWrite, aborted}, Teardown::kReplaced, false, ""},
      {{CycleOp::kWrite, reset}, Teardown::kNone, true, ""},
      {{CycleOp::kPing, aborted, true},
       Teardown::kWriteDeadline,
       false,
       "websocket ping: i/o timeout",
       ErrorKind::kTimeout},
      {{CycleOp::kPing, reset}, Teardown::kNone, false, "websocket ping: " + reset.message()},
      {{CycleOp::kPing, aborted}, Teardown::kClosing, true, ""},
      {{CycleOp::kPing, reset}, Teardown::kNone, true, ""},
      // A window of replies that stays full.
      {{CycleOp::kAckWindow},
       Teardown::kNone,
       false,
       "websocket write: i/o timeout (replies not acknowledged for 300ms)",
       ErrorKind::kTimeout},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto got = ReportedFailure(c.failure, c.cause, c.halted, t);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << i << ": " << got->message();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << i << ": want " << c.want;
    EXPECT_EQ(got->message(), c.want) << i;
    EXPECT_EQ(got->kind(), c.kind) << i;
  }
}

}  // namespace
}  // namespace fl::relay
