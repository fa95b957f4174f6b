// The registry on Windows: advapi32's Reg* functions, always on the 64-bit view.
#include "platform/win32/win32_internal.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#endif

namespace tavrix::platform {

using win32::failWith;
using win32::narrow;
using win32::widen;

namespace {

HKEY hiveKey(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return HKEY_LOCAL_MACHINE;
    case Hive::Users:
      return HKEY_USERS;
    case Hive::CurrentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

// Same view of HKLM\SOFTWARE from 32-bit and 64-bit builds.
constexpr REGSAM kView = KEY_WOW64_64KEY;

class RegKey {
 public:
  RegKey() = default;
  ~RegKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

LSTATUS createKey(Hive hive, std::string_view key, RegKey& opened) {
  return ::RegCreateKeyExW(hiveKey(hive), widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE | kView, nullptr, opened.out(), nullptr);
}

LSTATUS openKey(Hive hive, std::string_view key, REGSAM access, RegKey& opened) {
  return ::RegOpenKeyExW(hiveKey(hive), widen(key).c_str(), 0, access | kView, opened.out());
}

Result<void> setValue(Hive hive, std::string_view key, std::string_view name, DWORD type, const void* data,
                      DWORD size) {
  RegKey opened;
  if (LSTATUS status = createKey(hive, key, opened); status != ERROR_SUCCESS) return failWith(status);
  const LSTATUS status = ::RegSetValueExW(opened.get(), widen(name).c_str(), 0, type,
                                          static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

// Names listed by an enumeration function (RegEnumKeyExW or RegEnumValueW).
template <class Enumerate>
std::vector<std::string> enumerateNames(Hive hive, std::string_view key, REGSAM access, Enumerate enumerate) {
  std::vector<std::string> names;
  RegKey opened;
  if (openKey(hive, key, access, opened) != ERROR_SUCCESS) return names;
  std::wstring buffer(16384, L'\0');  // the longest key or value name the registry allows
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(buffer.size());
    const LSTATUS status = enumerate(opened.get(), index, buffer.data(), &length);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) break;
    names.push_back(narrow(std::wstring_view(buffer.data(), length)));
  }
  return names;
}

}  // namespace

Result<void> regCreateKey(Hive hive, std::string_view key) {
  RegKey opened;
  if (LSTATUS status = createKey(hive, key, opened); status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

Result<void> regSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  const std::wstring wide = widen(value);
  return setValue(hive, key, name, REG_SZ, wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

Result<void> regSetDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value) {
  const DWORD data = value;
  return setValue(hive, key, name, REG_DWORD, &data, sizeof data);
}

Result<std::string> regGetString(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_QUERY_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  const std::wstring wname = widen(name);
  std::wstring buffer(256, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    const LSTATUS status =
        ::RegGetValueW(opened.get(), nullptr, wname.c_str(), RRF_RT_REG_SZ, nullptr, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      buffer.resize(size / sizeof(wchar_t) + 1);
      continue;
    }
    if (status != ERROR_SUCCESS) return failWith(status);
    std::size_t length = size / sizeof(wchar_t);
    if (length > 0 && buffer[length - 1] == L'\0') --length;  // RegGetValue counts the terminator
    return narrow(std::wstring_view(buffer.data(), length));
  }
}

Result<std::uint32_t> regGetDword(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_QUERY_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status =
      ::RegGetValueW(opened.get(), nullptr, widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &data, &size);
  if (status != ERROR_SUCCESS) return failWith(status);
  return static_cast<std::uint32_t>(data);
}

bool regKeyExists(Hive hive, std::string_view key) {
  RegKey opened;
  return openKey(hive, key, KEY_READ, opened) == ERROR_SUCCESS;
}

Result<void> regDeleteValue(Hive hive, std::string_view key, std::string_view name) {
  RegKey opened;
  if (LSTATUS status = openKey(hive, key, KEY_SET_VALUE, opened); status != ERROR_SUCCESS) return failWith(status);
  if (LSTATUS status = ::RegDeleteValueW(opened.get(), widen(name).c_str()); status != ERROR_SUCCESS) {
    return failWith(status);
  }
  return ok();
}

Result<void> regDeleteTree(Hive hive, std::string_view key) {
  if (key.empty()) return failWith(ERROR_ACCESS_DENIED);  // never the whole hive
  {
    RegKey opened;
    LSTATUS status = openKey(hive, key, KEY_READ | KEY_WRITE | DELETE, opened);
    if (status != ERROR_SUCCESS) return failWith(status);
    status = ::RegDeleteTreeW(opened.get(), nullptr);  // everything below the key
    if (status != ERROR_SUCCESS) return failWith(status);
  }
  const LSTATUS status = ::RegDeleteKeyExW(hiveKey(hive), widen(key).c_str(), kView, 0);  // the key itself
  if (status != ERROR_SUCCESS) return failWith(status);
  return ok();
}

std::vector<std::string> regValueNames(Hive hive, std::string_view key) {
  return enumerateNames(hive, key, KEY_QUERY_VALUE, [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumValueW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

std::vector<std::string> regSubKeyNames(Hive hive, std::string_view key) {
  return enumerateNames(hive, key, KEY_ENUMERATE_SUB_KEYS, [](HKEY k, DWORD index, wchar_t* name, DWORD* length) {
    return ::RegEnumKeyExW(k, index, name, length, nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace tavrix::platform
