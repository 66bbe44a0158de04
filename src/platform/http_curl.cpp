/*
 * Reaches libcurl through a table of function pointers filled at run time, so that the program
 * does not link against the library. The first call of curl_library runs load, which opens the
 * shared object, resolves each function into one static table and then initialises libcurl. The
 * outcome, a pointer to the table or an error text, is what later callers are given.
 */
#include "platform/http_curl.hpp"

#include <string>

#include "platform/dynamic_library.hpp"

namespace zimbrel::platform {

namespace {

// The library's name by its ABI version, as the dynamic loader finds it.
constexpr const char* curl_soname = "libcurl.so.4";

std::expected<const CurlLibrary*, std::string> load() {
  // Kept for the life of the process: nothing unloads it.
  const auto opened = open_library(curl_soname, "libcurl");
  if (!opened) return std::unexpected(opened.error());
  void* handle = *opened;
  // Static, because the pointer returned below outlives this call. A load that fails returns no
  // pointer to the half-filled table.
  static CurlLibrary library;
  std::string missing;
  bool ok = true;
  // Joined with `&=` and not `&&`, so that a failed lookup does not keep the later ones from being
  // tried.
  ok &= resolve(handle, "curl_global_init", library.global_init, missing);
  ok &= resolve(handle, "curl_easy_init", library.easy_init, missing);
  ok &= resolve(handle, "curl_easy_cleanup", library.easy_cleanup, missing);
  ok &= resolve(handle, "curl_easy_setopt", library.easy_setopt, missing);
  ok &= resolve(handle, "curl_easy_getinfo", library.easy_getinfo, missing);
  ok &= resolve(handle, "curl_easy_strerror", library.easy_strerror, missing);
  ok &= resolve(handle, "curl_multi_init", library.multi_init, missing);
  ok &= resolve(handle, "curl_multi_cleanup", library.multi_cleanup, missing);
  ok &= resolve(handle, "curl_multi_add_handle", library.multi_add_handle, missing);
  ok &= resolve(handle, "curl_multi_remove_handle", library.multi_remove_handle, missing);
  ok &= resolve(handle, "curl_multi_perform", library.multi_perform, missing);
  ok &= resolve(handle, "curl_multi_poll", library.multi_poll, missing);
  ok &= resolve(handle, "curl_multi_wakeup", library.multi_wakeup, missing);
  ok &= resolve(handle, "curl_multi_info_read", library.multi_info_read, missing);
  ok &= resolve(handle, "curl_multi_strerror", library.multi_strerror, missing);
  ok &= resolve(handle, "curl_share_init", library.share_init, missing);
  ok &= resolve(handle, "curl_share_setopt", library.share_setopt, missing);
  ok &= resolve(handle, "curl_share_cleanup", library.share_cleanup, missing);
  ok &= resolve(handle, "curl_slist_append", library.slist_append, missing);
  ok &= resolve(handle, "curl_slist_free_all", library.slist_free_all, missing);
  ok &= resolve(handle, "curl_url", library.url, missing);
  ok &= resolve(handle, "curl_url_cleanup", library.url_cleanup, missing);
  ok &= resolve(handle, "curl_url_set", library.url_set, missing);
  ok &= resolve(handle, "curl_url_get", library.url_get, missing);
  ok &= resolve(handle, "curl_free", library.free, missing);
  // Tested before the first call through the table, as global_init itself may be among the
  // functions that did not resolve.
  if (!ok) return std::unexpected("the loaded libcurl lacks " + missing + " (version 7.68 or later is needed)");
  // curl_global_init is not thread-safe: it runs here, once, under the loader's once-flag.
  if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string("libcurl could not be set up: ") + library.easy_strerror(code));
  return &library;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  // Threads that arrive during the first call wait for this initialiser. A failure is kept as
  // well, so a later call does not try the load again.
  static const std::expected<const CurlLibrary*, std::string> library = load();
  return library;
}

}  // namespace zimbrel::platform
