// Files on Windows: the wide-character file functions of kernel32. Paths go to them in their
// native UTF-16 form. Windows files carry no permission bits, so FilePermissions is not used here:
// a new file takes the access rules its folder passes on.
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tavrix::platform {

// Opens files for the portable File: the HANDLE is the native handle (INVALID_HANDLE_VALUE is
// File's "none").
struct FileAccess {
  static File adopt(HANDLE handle, fs::path path) { return File(reinterpret_cast<std::intptr_t>(handle), std::move(path)); }
  static HANDLE handle(const File& file) { return reinterpret_cast<HANDLE>(file.handle_); }
  static void forget(File& file) { file.handle_ = File::kNoHandle; }
};

namespace {

using win32::narrow;
using win32::systemMessage;

// --- errors ---

// The path as UTF-8 for messages (path::string() would use the ANSI code page).
std::string shown(const fs::path& path) { return narrow(path.native()); }

std::unexpected<Error> failure(std::string_view what, const fs::path& path, DWORD code = ::GetLastError()) {
  return fail(std::string(what) + " " + shown(path) + ": " + systemMessage(code));
}

std::unexpected<Error> renameFailure(const fs::path& from, const fs::path& to, DWORD code = ::GetLastError()) {
  return fail("cannot rename " + shown(from) + " to " + shown(to) + ": " + systemMessage(code));
}

// --- opening ---

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<File> openFile(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                      std::string_view what) {
  const HANDLE handle = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure(what, path);
  return FileAccess::adopt(handle, path);
}

FileKind kindOfAttributes(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileKind::Directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileKind::Other;
  return FileKind::File;
}

// --- trees ---

// Deeper trees than this are refused rather than held open folder by folder.
constexpr int kMaxTreeDepth = 256;

// Opens the entry itself, never what it points to: FILE_FLAG_OPEN_REPARSE_POINT stops at a
// junction or symbolic link, backup semantics open folders. Without FILE_SHARE_DELETE nobody can
// rename the entry away and put a link in its place while it is open.
HANDLE openEntryForDeletion(const fs::path& path) {
  return ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The names in the folder open as `folder`, read through its handle (not through its path, which
// could meanwhile lead elsewhere).
Result<std::vector<std::wstring>> entriesOf(HANDLE folder, const fs::path& path) {
  std::vector<std::wstring> names;
  alignas(8) std::array<unsigned char, 16 * 1024> buffer;
  FILE_INFO_BY_HANDLE_CLASS query = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(folder, query, buffer.data(), static_cast<DWORD>(buffer.size()))) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) return names;
      return failure("cannot list", path, code);
    }
    query = FileIdBothDirectoryInfo;
    for (std::size_t offset = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// Marks the open entry for deletion (it goes when the handle closes); a read-only attribute, which
// would refuse that, is cleared first.
Result<void> deleteOpenEntry(HANDLE handle, DWORD attributes, const fs::path& path) {
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
    return failure("cannot delete", path);
  }
  return ok();
}

Result<void> deleteEntry(const fs::path& path, int depth) {
  const HANDLE handle = openEntryForDeletion(path);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
    return failure("cannot open for deletion", path, code);
  }
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{handle};
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) return failure("cannot examine", path);
  const DWORD attributes = information.dwFileAttributes;
  // A junction or link is deleted as the entry it is; only a real folder is entered.
  const bool realFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (realFolder) {
    if (depth >= kMaxTreeDepth) return failure("cannot delete", path, ERROR_FILENAME_EXCED_RANGE);
    Result<std::vector<std::wstring>> names = entriesOf(handle, path);
    if (!names) return std::unexpected(names.error());
    Result<void> outcome = ok();
    for (const std::wstring& name : *names) {
      Result<void> deleted = deleteEntry(path / name, depth + 1);
      if (!deleted && outcome) outcome = std::move(deleted);
    }
    if (!outcome) return outcome;
  }
  return deleteOpenEntry(handle, attributes, path);
}

}  // namespace

Result<void> deleteTree(const fs::path& path) { return deleteEntry(path, 0); }

namespace {

std::wstring randomSuffix() {
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, 35);
  std::wstring suffix(8, L'0');
  for (wchar_t& c : suffix) c = kDigits[pick(random)];
  return suffix;
}

}  // namespace

Result<void> File::writeAll(std::string_view data) {
  constexpr std::size_t kMaxPiece = 0x40000000;  // WriteFile takes a 32-bit length
  while (!data.empty()) {
    DWORD written = 0;
    const auto piece = static_cast<DWORD>(std::min(data.size(), kMaxPiece));
    if (!::WriteFile(FileAccess::handle(*this), data.data(), piece, &written, nullptr)) {
      return failure("cannot write", path_);
    }
    if (written == 0) return failure("cannot write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(written);
  }
  return ok();
}

Result<std::size_t> File::read(std::span<char> buffer) {
  constexpr std::size_t kMaxPiece = 0x40000000;  // ReadFile takes a 32-bit length
  DWORD got = 0;
  const auto wanted = static_cast<DWORD>(std::min(buffer.size(), kMaxPiece));
  if (!::ReadFile(FileAccess::handle(*this), buffer.data(), wanted, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return failure("cannot read", path_, code);
  }
  return static_cast<std::size_t>(got);
}

Result<FileInfo> File::info() const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(FileAccess::handle(*this), &information)) return failure("cannot examine", path_);
  FileInfo info;
  // The handle reached past any link, so a reparse point here is the target's own attribute.
  info.kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Directory : FileKind::File;
  info.size = (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  info.permissions = FilePermissions::standard();
  return info;
}

Result<void> File::flushToDisk() {
  if (!::FlushFileBuffers(FileAccess::handle(*this))) return failure("cannot flush", path_);
  return ok();
}

Result<void> File::close() {
  if (!isOpen()) return ok();
  const HANDLE handle = FileAccess::handle(*this);
  FileAccess::forget(*this);
  if (!::CloseHandle(handle)) return failure("cannot close", path_);
  return ok();
}

Result<File> createFileExclusive(const fs::path& path, FilePermissions) {
  return openFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, "cannot create");
}

Result<File> createOrTruncateFile(const fs::path& path, FilePermissions) {
  return openFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, "cannot create");
}

Result<File> openFileForReading(const fs::path& path) {
  return openFile(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                  "cannot open");
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return renameFailure(from, to);
  }
  return ok();
}

Result<void> renameFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileW(from.c_str(), to.c_str())) return renameFailure(from, to);
  return ok();
}

Result<void> deleteFile(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) return failure("cannot delete", path);
  return ok();
}

FileKind fileKind(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::Missing;
  return kindOfAttributes(attributes);
}

std::optional<FileInfo> fileInfo(const fs::path& path) {
  // No access rights are needed to read the attributes; backup semantics also open folders.
  Result<File> file = openFile(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, "cannot open");
  if (!file) return std::nullopt;
  Result<FileInfo> info = file->info();
  if (!info) return std::nullopt;
  return *info;
}

Result<std::FILE*> openAppendStream(const fs::path& path) {
  // FILE_APPEND_DATA alone: every write goes to the end. Others may read the log (and the pruning
  // of old logs may delete it) while it is open. The default security attributes make the handle
  // non-inheritable.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure("cannot open for appending", path);
  // Without _O_TEXT the descriptor is binary: line feeds stay line feeds.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_APPEND | _O_WRONLY);
  if (fd < 0) {
    ::CloseHandle(handle);
    return failure("cannot open for appending", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  std::FILE* stream = ::_fdopen(fd, "ab");
  if (stream == nullptr) {
    ::_close(fd);  // closes the handle too
    return failure("cannot open for appending", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return stream;
}

Result<void> flushStreamToDisk(std::FILE* stream) {
  if (std::fflush(stream) != 0) return fail("cannot flush a log stream: " + systemMessage(ERROR_WRITE_FAULT));
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  if (handle == INVALID_HANDLE_VALUE || !::FlushFileBuffers(handle)) {
    return fail("cannot flush a log stream to disk: " + systemMessage(::GetLastError()));
  }
  return ok();
}

Result<fs::path> createUniqueFolder(const fs::path& parent, std::string_view prefix) {
  const std::wstring start = fs::path(std::u8string(prefix.begin(), prefix.end())).native();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path folder = parent / (start + randomSuffix());
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return failure("cannot create a folder in", parent, code);
  }
  return failure("cannot create a folder in", parent, ERROR_ALREADY_EXISTS);
}

}  // namespace tavrix::platform
