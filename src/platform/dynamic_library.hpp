#pragma once

// Libraries opened by name on first use rather than linked, and their functions looked up.

#include <dlfcn.h>

#include <expected>
#include <string>
#include <string_view>

namespace zimbrel::platform {

// The handle of the library `soname`, resolving every symbol now, or "<what> could not be loaded:
// <the loader's reason>".
inline std::expected<void*, std::string> open_library(const char* soname, std::string_view what) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  const char* why = ::dlerror();
  return std::unexpected(std::string(what) + " could not be loaded: " + (why != nullptr ? why : soname));
}

// Sets `slot` to the function `name` of the library; when it has none, adds the name to the
// comma-separated `missing` and answers false.
template <typename Function>
bool resolve(void* handle, const char* name, Function& slot, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace zimbrel::platform
