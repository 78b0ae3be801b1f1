// libcurl is loaded the first time one of its functions is called rather
// than when the program starts: most commands (version, help, shell
// completion on every Tab press) never make a request, and loading libcurl
// with its dozens of dependencies was most of their start-up time. This
// file defines the libcurl functions the program calls; each one forwards
// to the library loaded at run time, so the rest of the code uses the
// ordinary libcurl API.
//
// The library is loaded with RTLD_LOCAL and these definitions are not
// exported, so libcurl's own calls stay inside libcurl.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// The ABI version that these headers describe.
constexpr const char* kLibrary = "libcurl.so.4";

using Callback = void (*)();

struct Api {
  CURLcode (*global_init)(long);
  void (*global_cleanup)();
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  const char* (*multi_strerror)(CURLMcode);
  CURLSH* (*share_init)();
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fernloop-cli: cannot load %s: %s\n", kLibrary, what);
  std::_Exit(1);
}

template <typename F>
void Bind(void* lib, F& slot, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) Fail(dlerror());
  slot = reinterpret_cast<F>(sym);
}

// Loaded once, by whichever thread needs it first; read-only afterwards.
const Api& Curl() {
  static const Api api = [] {
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) Fail(dlerror());
    Api a{};
    Bind(lib, a.global_init, "curl_global_init");
    Bind(lib, a.global_cleanup, "curl_global_cleanup");
    Bind(lib, a.easy_init, "curl_easy_init");
    Bind(lib, a.easy_cleanup, "curl_easy_cleanup");
    Bind(lib, a.easy_reset, "curl_easy_reset");
    Bind(lib, a.easy_perform, "curl_easy_perform");
    Bind(lib, a.easy_setopt, "curl_easy_setopt");
    Bind(lib, a.easy_getinfo, "curl_easy_getinfo");
    Bind(lib, a.easy_strerror, "curl_easy_strerror");
    Bind(lib, a.multi_init, "curl_multi_init");
    Bind(lib, a.multi_cleanup, "curl_multi_cleanup");
    Bind(lib, a.multi_add_handle, "curl_multi_add_handle");
    Bind(lib, a.multi_remove_handle, "curl_multi_remove_handle");
    Bind(lib, a.multi_perform, "curl_multi_perform");
    Bind(lib, a.multi_poll, "curl_multi_poll");
    Bind(lib, a.multi_wakeup, "curl_multi_wakeup");
    Bind(lib, a.multi_info_read, "curl_multi_info_read");
    Bind(lib, a.multi_setopt, "curl_multi_setopt");
    Bind(lib, a.multi_strerror, "curl_multi_strerror");
    Bind(lib, a.share_init, "curl_share_init");
    Bind(lib, a.share_cleanup, "curl_share_cleanup");
    Bind(lib, a.share_setopt, "curl_share_setopt");
    Bind(lib, a.slist_append, "curl_slist_append");
    Bind(lib, a.slist_free_all, "curl_slist_free_all");
    Bind(lib, a.url, "curl_url");
    Bind(lib, a.url_cleanup, "curl_url_cleanup");
    Bind(lib, a.url_set, "curl_url_set");
    Bind(lib, a.url_get, "curl_url_get");
    Bind(lib, a.url_strerror, "curl_url_strerror");
    Bind(lib, a.free, "curl_free");
    return a;
  }();
  return api;
}

// Passes on the one argument after `option`, read as the type that the
// option's number announces, as libcurl itself reads it; easy and multi
// options number their types alike.
template <typename R, typename Handle, typename Option>
R ForwardOption(R (*setopt)(Handle, Option, ...), Handle h, Option option, va_list ap) {
  const long kind = option;
  if (kind < CURLOPTTYPE_OBJECTPOINT) return setopt(h, option, va_arg(ap, long));
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) return setopt(h, option, va_arg(ap, void*));
  if (kind < CURLOPTTYPE_OFF_T) return setopt(h, option, va_arg(ap, Callback));
  if (kind < CURLOPTTYPE_BLOB) return setopt(h, option, va_arg(ap, curl_off_t));
  return setopt(h, option, va_arg(ap, void*));
}

}  // namespace

// The variadic functions take their last named parameter as an enum, as
// libcurl declares them; it is passed as an int on every ABI, which is what
// clang warns about.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().global_init(flags);
}
void curl_global_cleanup() {
  Curl().global_cleanup();
}
CURL* curl_easy_init() {
  return Curl().easy_init();
}
void curl_easy_cleanup(CURL* h) {
  Curl().easy_cleanup(h);
}
void curl_easy_reset(CURL* h) {
  Curl().easy_reset(h);
}
CURLcode curl_easy_perform(CURL* h) {
  return Curl().easy_perform(h);
}
const char* curl_easy_strerror(CURLcode c) {
  return Curl().easy_strerror(c);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLcode rc = ForwardOption(Curl().easy_setopt, h, option, ap);
  va_end(ap);
  return rc;
}

// Every info is written through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode rc = Curl().easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLM* curl_multi_init() {
  return Curl().multi_init();
}
CURLMcode curl_multi_cleanup(CURLM* m) {
  return Curl().multi_cleanup(m);
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  return Curl().multi_add_handle(m, h);
}
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  return Curl().multi_remove_handle(m, h);
}
CURLMcode curl_multi_perform(CURLM* m, int* running) {
  return Curl().multi_perform(m, running);
}
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeout_ms, int* ret) {
  return Curl().multi_poll(m, extra, n, timeout_ms, ret);
}
CURLMcode curl_multi_wakeup(CURLM* m) {
  return Curl().multi_wakeup(m);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  return Curl().multi_info_read(m, left);
}
const char* curl_multi_strerror(CURLMcode c) {
  return Curl().multi_strerror(c);
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  va_list ap;
  va_start(ap, option);
  const CURLMcode rc = ForwardOption(Curl().multi_setopt, m, option, ap);
  va_end(ap);
  return rc;
}

CURLSH* curl_share_init() {
  return Curl().share_init();
}
CURLSHcode curl_share_cleanup(CURLSH* s) {
  return Curl().share_cleanup(s);
}

CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = Curl().share_setopt(s, option, va_arg(ap, Callback));
      break;
    case CURLSHOPT_USERDATA:
      rc = Curl().share_setopt(s, option, va_arg(ap, void*));
      break;
    default:  // CURLSHOPT_SHARE and CURLSHOPT_UNSHARE: a lock data kind
      rc = Curl().share_setopt(s, option, va_arg(ap, int));
      break;
  }
  va_end(ap);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Curl().slist_append(list, s);
}
void curl_slist_free_all(curl_slist* list) {
  Curl().slist_free_all(list);
}

CURLU* curl_url() {
  return Curl().url();
}
void curl_url_cleanup(CURLU* u) {
  Curl().url_cleanup(u);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return Curl().url_set(u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return Curl().url_get(u, what, part, flags);
}
const char* curl_url_strerror(CURLUcode c) {
  return Curl().url_strerror(c);
}
void curl_free(void* p) {
  Curl().free(p);
}

}  // extern "C"
