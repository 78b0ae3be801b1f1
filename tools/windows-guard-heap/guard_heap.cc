// An operator new and delete for test builds of the Windows program: every
// allocation gets pages of its own, ending at a page that cannot be touched,
// and freed pages are given back but never handed out again. A write past a
// block's end, or any use of a freed block, then faults at the culprit
// instead of corrupting the heap for someone else to trip over later. Windows
// builds have no AddressSanitizer; this catches the faults that matter most
// to it in C++ code (blocks from malloc are not covered).
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kPage = 4096;

size_t RoundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// A block of `size` bytes aligned to `align` (a power of two, at most a
// page), its end against the guard page. The start of its reservation is
// stored just below it for the release.
void* Take(size_t size, size_t align) {
  if (size == 0) size = 1;
  if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
  if (align > kPage) return nullptr;
  const size_t rounded = RoundUp(size, align);
  const size_t data = RoundUp(rounded + sizeof(void*), kPage);
  auto* base = static_cast<char*>(
      VirtualAlloc(nullptr, data + kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base == nullptr) return nullptr;
  DWORD old = 0;
  if (!VirtualProtect(base + data, kPage, PAGE_NOACCESS, &old)) std::abort();
  char* user = base + data - rounded;
  reinterpret_cast<char**>(user)[-1] = base;
  return user;
}

// Decommits the block's pages and keeps their addresses reserved, so that a
// later touch faults and no new block ever takes their place.
void Give(void* p) {
  if (p == nullptr) return;
  char* base = static_cast<char**>(p)[-1];
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(base, &info, sizeof info) == 0) std::abort();
  if (!VirtualFree(base, info.RegionSize, MEM_DECOMMIT)) std::abort();
}

void* TakeOrThrow(size_t size, size_t align) {
  void* p = Take(size, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) {
  return TakeOrThrow(n, 0);
}
void* operator new[](size_t n) {
  return TakeOrThrow(n, 0);
}
void* operator new(size_t n, std::align_val_t a) {
  return TakeOrThrow(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return TakeOrThrow(n, static_cast<size_t>(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Take(n, 0);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Take(n, 0);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Take(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Take(n, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept {
  Give(p);
}
void operator delete[](void* p) noexcept {
  Give(p);
}
void operator delete(void* p, size_t) noexcept {
  Give(p);
}
void operator delete[](void* p, size_t) noexcept {
  Give(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Give(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Give(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  Give(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  Give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Give(p);
}
