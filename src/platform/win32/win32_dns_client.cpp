// The DNS client's resolver cache on Windows: dnsapi's DnsFlushResolverCache, found at run time
// (it is exported but not declared in the SDK headers).
#include "platform/win32/win32_defines.h"
// after the defines:
#include <windows.h>

#include "platform/dns_client.h"
#include "platform/win32/win32_internal.h"

namespace tavrix::platform {

namespace {

using DnsFlushResolverCacheFn = BOOL(WINAPI*)();

DnsFlushResolverCacheFn flushFunction() {
  static const DnsFlushResolverCacheFn fn = [] {
    HMODULE module = ::GetModuleHandleW(L"dnsapi.dll");
    if (module == nullptr) module = ::LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module == nullptr ? nullptr : win32::procAddress<DnsFlushResolverCacheFn>(module, "DnsFlushResolverCache");
  }();
  return fn;
}

}  // namespace

std::optional<bool> dnsFlushResolverCache() {
  const DnsFlushResolverCacheFn fn = flushFunction();
  if (fn == nullptr) return std::nullopt;
  return fn() != FALSE;
}

}  // namespace tavrix::platform
