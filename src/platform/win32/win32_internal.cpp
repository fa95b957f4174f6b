// UTF-8 <-> UTF-16 conversion, system error texts and child handle lists shared by the Win32 platform files.
#include "platform/win32/win32_internal.h"

#include "platform/child_process.h"

namespace tavrix::platform::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::string text = narrow(std::wstring_view(buffer, length));
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

Result<std::wstring> systemFolderPath(SystemFolder folder) {
  const auto query = folder == SystemFolder::System ? ::GetSystemDirectoryW : ::GetWindowsDirectoryW;
  const UINT needed = query(nullptr, 0);  // with the terminating null
  std::wstring path(needed, L'\0');
  const UINT length = needed == 0 ? 0 : query(path.data(), needed);
  if (length == 0 || length >= needed) {
    return fail(std::string(folder == SystemFolder::System ? "the system folder" : "the Windows folder") +
                " is unknown: " + systemMessage(::GetLastError()));
  }
  path.resize(length);
  return path;
}

Result<std::wstring> systemProgramPath(std::string_view program, SystemFolder folder) {
  const Result<std::string> file = systemProgramFileName(program);
  if (!file) return std::unexpected(file.error());
  Result<std::wstring> base = systemFolderPath(folder);
  if (!base) return fail("cannot start " + std::string(program) + ": " + base.error().message);
  return *base + L"\\" + widen(*file);
}

InheritList::~InheritList() {
  if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
}

Result<void> InheritList::init(HANDLE* handles, std::size_t count) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buffer_.resize(size);
  list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
    list_ = nullptr;
    return fail("cannot prepare the child's handle list: " + systemMessage(::GetLastError()));
  }
  if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return fail("cannot prepare the child's handle list: " + systemMessage(::GetLastError()));
  }
  return ok();
}

std::unexpected<Error> failWith(LSTATUS status) { return fail(systemMessage(static_cast<DWORD>(status))); }

}  // namespace tavrix::platform::win32
