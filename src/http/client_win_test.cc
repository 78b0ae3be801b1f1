// <thread> first on purpose: this source sees the platform's pthread.h
// before Asio does, as some of the program's sources do and others do not.
#include <thread>

#include <windows.h>
// windows.h first: tlhelp32.h depends on it.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http/client.h"

namespace fl::http {
namespace {

// The threads of this process as the system lists them; -1 if it cannot.
int ThreadCount() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// A client's engine keeps a timer, and on Windows Asio waits for timers on a
// thread of its own. Destroying the client must join that thread: one left
// running writes into the freed io_context and corrupts the heap. An
// io_context made here as well puts this source's view of Asio into the
// program, so that both views meet.
TEST(ClientWinTest, ADestroyedClientLeavesNoThreadBehind) {
  { const boost::asio::io_context here; }
  const int before = ThreadCount();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 50; ++i) {
    { const Client client; }
    ASSERT_EQ(ThreadCount(), before) << "after client " << i;
  }
}

}  // namespace
}  // namespace fl::http
