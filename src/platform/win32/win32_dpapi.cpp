// Data protection on Windows: CryptProtectData / CryptUnprotectData of crypt32, loaded on demand.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <wincrypt.h>

#include <string>
#include <string_view>

#include "platform/dpapi.h"

namespace tavrix::platform {

using win32::failWith;
using win32::procAddress;

namespace {

// crypt32 is loaded on demand: "available" means it was found.

using CryptProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                     DATA_BLOB*);
using CryptUnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                       DATA_BLOB*);

struct Crypt32 {
  CryptProtectFn protect = nullptr;
  CryptUnprotectFn unprotect = nullptr;
};

const Crypt32& crypt32() {
  static const Crypt32 functions = [] {
    Crypt32 f;
    HMODULE module = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      f.protect = procAddress<CryptProtectFn>(module, "CryptProtectData");
      f.unprotect = procAddress<CryptUnprotectFn>(module, "CryptUnprotectData");
    }
    return f;
  }();
  return functions;
}

DATA_BLOB blobOf(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

// What a blob the system allocated holds, and then the blob freed. Clear text is wiped first, so
// that the freed memory does not keep the secret.
enum class BlobContent { Protected, ClearText };

std::string takeBlob(DATA_BLOB& blob, BlobContent content) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  if (content == BlobContent::ClearText) ::SecureZeroMemory(blob.pbData, blob.cbData);
  ::LocalFree(blob.pbData);
  blob = DATA_BLOB{};
  return bytes;
}

}  // namespace

bool dataProtectionAvailable() { return crypt32().protect != nullptr && crypt32().unprotect != nullptr; }

Result<std::string> cryptProtectData(std::string_view plain) {
  if (!dataProtectionAvailable()) return failWith(ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB out{};
  if (!crypt32().protect(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return failWith(static_cast<LSTATUS>(::GetLastError()));
  }
  return takeBlob(out, BlobContent::Protected);
}

Result<std::string> cryptUnprotectData(std::string_view blob) {
  if (!dataProtectionAvailable()) return failWith(ERROR_PROC_NOT_FOUND);
  DATA_BLOB in = blobOf(blob);
  DATA_BLOB out{};
  if (!crypt32().unprotect(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return failWith(static_cast<LSTATUS>(::GetLastError()));
  }
  return takeBlob(out, BlobContent::ClearText);
}

}  // namespace tavrix::platform
