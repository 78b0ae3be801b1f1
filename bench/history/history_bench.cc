// What a process occupies while its request history holds large bodies:
// deliveries with request and response bodies are added from several
// threads, as the message handlers add them, to a history of the program's
// capacity and body budget, in rounds. Each round reports what the history
// accounts for (bodies held and let go, hand-backs of memory) beside what
// the allocator and the system report (heap in use, resident set now and at
// its peak). Those last figures depend on the allocator and the machine:
// they are reported here, not held to a limit.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history/history.h"
#include "relay/process.h"

#if defined(__GLIBC__)  // defined by the headers above
#include <malloc.h>
#endif

namespace {

struct Options {
  int deliveries = 1200;  // per round
  int rounds = 3;
  int threads = 4;
  size_t request_kib = 1024;
  size_t response_kib = 256;
};

void Usage() {
  std::printf(
      "history_bench [-n deliveries per round] [--rounds N] [--threads N]\n"
      "              [--request-kib N] [--response-kib N]\n"
      "Defaults: -n 1200 --rounds 3 --threads 4 --request-kib 1024 --response-kib 256\n");
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage();
      std::exit(0);
    }
    if (i + 1 >= argc) bench::Die("missing value after " + a);
    const long v = std::atol(argv[++i]);
    if (v <= 0) bench::Die("not a positive number after " + a);
    if (a == "-n") {
      o.deliveries = static_cast<int>(v);
    } else if (a == "--rounds") {
      o.rounds = static_cast<int>(v);
    } else if (a == "--threads") {
      o.threads = static_cast<int>(v);
    } else if (a == "--request-kib") {
      o.request_kib = static_cast<size_t>(v);
    } else if (a == "--response-kib") {
      o.response_kib = static_cast<size_t>(v);
    } else {
      bench::Die("unknown option " + a);
    }
  }
  return o;
}

// Bytes the allocator hands out now, in its arenas and mapped on their
// own; -1 where that is not known.
long long HeapInUse() {
#if defined(__GLIBC__)
  const struct mallinfo2 m = ::mallinfo2();
  // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a change of sign, not a widening
  return static_cast<long long>(m.uordblks + m.hblkhd);
#else
  return -1;
#endif
}

double MiB(long long bytes) {
  return static_cast<double>(bytes) / (1 << 20);
}

double KbToMiB(long kb) {
  return static_cast<double>(kb) / 1024;
}

fl::history::RequestRecord Delivery(const std::string& id, size_t request_bytes,
                                    size_t response_bytes) {
  fl::history::RequestRecord r;
  r.request_id = id;
  r.method = "POST";
  r.path = "/hook";
  r.status = 200;
  auto req = std::make_shared<fl::wire::RelayRequest>();
  req->request_id = id;
  req->method = "POST";
  req->path = "/hook";
  req->headers = {{"Content-Type", "application/json"}};
  req->body = std::string(request_bytes, 'q');
  r.request = std::move(req);
  auto resp = std::make_shared<fl::wire::RelayResponse>();
  resp->request_id = id;
  resp->status = 200;
  resp->body = std::string(response_bytes, 'p');
  r.response = std::move(resp);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const pid_t self = ::getpid();
  const long rss_before_kb = bench::ProcStatus(self, "VmRSS");
  const long long heap_before = HeapInUse();
  fl::history::History h(1000);

  std::printf(
      "history: capacity 1000, body budget %.0f MiB; %d deliveries per round of %zu KiB "
      "request and %zu KiB response bodies from %d threads\n",
      MiB(static_cast<long long>(fl::history::History::kBodyBudget)), o.deliveries, o.request_kib,
      o.response_kib, o.threads);
  std::printf("process before: RSS %.1f MiB\n\n", KbToMiB(rss_before_kb));
  std::printf("%5s %9s %10s %12s %6s %11s %9s %9s %9s\n", "round", "time ms", "held MiB",
              "let go MiB", "trims", "heap MiB", "RSS MiB", "peak MiB", "RSS-held");

  int next_id = 0;
  for (int round = 1; round <= o.rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    threads.reserve(o.threads);
    for (int t = 0; t < o.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < o.deliveries; i += o.threads) {
          h.Add(Delivery("d" + std::to_string(next_id + i), o.request_kib << 10,
                         o.response_kib << 10));
        }
      });
    }
    for (auto& th : threads) th.join();
    next_id += o.deliveries;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    const long long heap = HeapInUse();
    const long rss_kb = bench::ProcStatus(self, "VmRSS");
    const long peak_kb = bench::ProcStatus(self, "VmHWM");
    const long long held = static_cast<long long>(h.BodyBytes());
    char heap_text[32] = "-";
    if (heap >= 0) std::snprintf(heap_text, sizeof heap_text, "%.1f", MiB(heap - heap_before));
    std::printf("%5d %9lld %10.1f %12.1f %6llu %11s %9.1f %9.1f %9.1f\n", round,
                static_cast<long long>(ms), MiB(held),
                MiB(static_cast<long long>(h.BodyBytesReleased())),
                static_cast<unsigned long long>(h.Trims()), heap_text, KbToMiB(rss_kb),
                KbToMiB(peak_kb), KbToMiB(rss_kb) - MiB(held));
  }
  std::printf("\nWithout the budget the bodies of the last 1000 deliveries would take %.0f MiB.\n",
              // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a change of sign
              MiB(static_cast<long long>(1000 * ((o.request_kib + o.response_kib) << 10))));
  return 0;
}
