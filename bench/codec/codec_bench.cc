// Throughput of the relay codec and of the body preview, in bytes of the
// record or body handled per second.
#include <benchmark/benchmark.h>

#include <string>

#include "session/display.h"
#include "wire/message.h"

namespace {

// Mostly printable text with some characters that need escaping, so the
// escaping paths are exercised as they are with real JSON bodies.
std::string BodyText(size_t size) {
  static const std::string kChunk =
      "{\"event\":\"invoice.paid\",\"amount\":1999,\"note\":\"a <b> & \\\"c\\\"\"}\n";
  std::string s;
  while (s.size() < size) s += kChunk;
  s.resize(size);
  return s;
}

void BM_EncodeRelayResponse64K(benchmark::State& state) {
  fl::wire::RelayResponse r;
  r.request_id = "r_0123456789abcdef";
  r.session_id = "s_0123456789abcdef";
  r.status = 200;
  r.headers = {{"Content-Type", "application/json"},
               {"Date", "Mon, 01 Jan 2024 00:00:00 GMT"},
               {"Server", "nginx"}};
  r.body = BodyText(64 * 1024);
  r.duration_ms = 3;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string payload = fl::wire::EncodeRelayResponse(r);
    fl::wire::Message m{std::string(fl::wire::kTypeRelayResponse), r.request_id, r.session_id,
                        std::move(payload), true};
    auto text = fl::wire::EncodeMessage(m);
    benchmark::DoNotOptimize(text);
    bytes += r.body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeRelayResponse64K);

void BM_DecodeRelayRequest8K(benchmark::State& state) {
  fl::wire::RelayRequest d;
  std::string json = "{\"request_id\":\"r_0123456789abcdef\",\"method\":\"POST\",";
  json += "\"path\":\"/webhooks/orders\",\"headers\":{";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) json += ",";
    json += "\"X-Header-" + std::to_string(i) + "\":\"value-" + std::to_string(i) + "-abcdefgh\"";
  }
  std::string body = BodyText(8 * 1024);
  json += "},\"body\":\"";
  for (char c : body) {
    if (c == '"' || c == '\\') json += '\\';
    if (c == '\n') {
      json += "\\n";
      continue;
    }
    json += c;
  }
  json += "\",\"timeout_ms\":5000,\"created_at\":\"2024-01-01T00:00:00Z\"}";
  std::string envelope = "{\"type\":\"relay.request\",\"payload\":" + json + "}";
  for (auto _ : state) {
    auto m = fl::wire::DecodeMessage(envelope);
    auto r = fl::wire::DecodeRelayRequest(*m);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * envelope.size()));
}
BENCHMARK(BM_DecodeRelayRequest8K);

void BM_FormatBodyPreview8K(benchmark::State& state) {
  // Compact JSON of just under 8 KiB, so it is re-indented, not shown raw.
  std::string body = "{\"items\":[";
  for (int i = 0; body.size() < 8 * 1024 - 64; ++i) {
    if (i > 0) body += ",";
    body += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) + "\"}";
  }
  body += "]}";
  for (auto _ : state) {
    auto preview = fl::session::FormatBodyPreview(body);
    benchmark::DoNotOptimize(preview);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormatBodyPreview8K);

}  // namespace

BENCHMARK_MAIN();
