#include "update/zip_extract.h"

#include <zip.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "platform/files.h"
#include "update/downloader.h"

namespace tavrix {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".tavrix-unzip-";
// The file types of the Unix mode an archive may record for an entry (the st_mode values, which
// the zip format keeps whatever system reads it).
constexpr std::uint32_t kUnixTypeMask = 0170000;
constexpr std::uint32_t kUnixDirectory = 0040000;
constexpr std::uint32_t kUnixRegular = 0100000;
constexpr std::uint32_t kUnixLink = 0120000;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosReparsePoint = 0x400;  // links and junctions on Windows

// "100 МБ" for whole mebibytes, else the byte count.
std::string limitText(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return strf("%llu МБ", static_cast<unsigned long long>(bytes / kMiB));
  return strf("%llu байт", static_cast<unsigned long long>(bytes));
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

// One entry that passed the checks.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;                      // as stored, for messages
  std::vector<std::string> components;   // the path inside the target, one folder or file name each
  bool directory = false;
  unsigned mode = 0644;  // permission bits on the simulated host
};

bool isReservedDeviceName(std::string_view component) {
  static constexpr std::array<std::string_view, 22> kDevices{
      "con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  const std::string stem = toLowerAscii(component.substr(0, component.find('.')));
  for (std::string_view device : kDevices) {
    if (stem == device) return true;
  }
  return false;
}

// Splits an entry name into the components of a path inside the target, or says why it cannot
// stay inside it.
Result<std::vector<std::string>> entryComponents(const std::string& name) {
  const auto refuse = [&name](const char* why) {
    return fail(strf("запись архива \"%s\" отклонена: %s", name.c_str(), why));
  };
  if (name.empty()) return refuse("пустое имя");
  if (name.front() == '/' || name.front() == '\\') return refuse("абсолютный путь (защита от Zip Slip)");
  if (name.size() >= 2 && name[1] == ':') return refuse("путь с буквой диска (защита от Zip Slip)");
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return refuse("выход за пределы папки распаковки через \"..\" (защита от Zip Slip)");
    if (!part.empty() && part != ".") {
      for (const char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
          return refuse("недопустимый символ в имени");
        }
      }
      if (part.back() == '.' || part.back() == ' ') return refuse("имя оканчивается точкой или пробелом");
      if (isReservedDeviceName(part)) return refuse("имя устройства Windows");
      if (components.empty() && startsWith(part, kStagingPrefix)) return refuse("служебное имя");
      components.push_back(part);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return components;
}

std::string archiveError(zip_t* archive) { return zip_strerror(archive); }

// Reads the table of contents and checks every entry against the rules and the declared sizes.
Result<std::vector<PlannedEntry>> planEntries(zip_t* archive, const ZipLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return fail("не удалось прочитать оглавление архива: " + archiveError(archive));
  if (static_cast<std::uint64_t>(count) > limits.maxEntries) {
    return fail(strf("архив отклонён: слишком много записей (%lld, допустимо %llu)", static_cast<long long>(count),
                     static_cast<unsigned long long>(limits.maxEntries)));
  }
  std::vector<PlannedEntry> plan;
  std::uint64_t declaredTotal = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || st.name == nullptr) {
      return fail(strf("не удалось прочитать запись %llu архива: %s", static_cast<unsigned long long>(i),
                       archiveError(archive).c_str()));
    }
    PlannedEntry entry;
    entry.index = i;
    entry.name = st.name;
    const auto refuse = [&entry](const char* why) {
      return fail(strf("запись архива \"%s\" отклонена: %s", entry.name.c_str(), why));
    };

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, i, 0, &opsys, &attributes) != 0) {
      return refuse("не удалось прочитать атрибуты");
    }
    bool directory = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    if (opsys == ZIP_OPSYS_UNIX) {
      const std::uint32_t unixMode = attributes >> 16;
      const std::uint32_t type = unixMode & kUnixTypeMask;
      if (type == kUnixLink) return refuse("символическая ссылка; ссылки не распаковываются");
      if (type != 0 && type != kUnixRegular && type != kUnixDirectory) return refuse("специальный файл");
      if (type == kUnixDirectory) directory = true;
      if (unixMode & 0777) entry.mode = (unixMode & 0755) | 0600;
    }
    if (attributes & kDosReparsePoint) return refuse("ссылка (точка повторной обработки); ссылки не распаковываются");
    if (attributes & kDosDirectory) directory = true;
    entry.directory = directory;

    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return refuse("зашифрованная запись");
    }
    Result<std::vector<std::string>> components = entryComponents(entry.name);
    if (!components) return std::unexpected(components.error());
    entry.components = std::move(*components);
    if (entry.components.empty()) {
      if (entry.directory) continue;  // the target folder itself
      return refuse("пустое имя файла");
    }
    if (!entry.directory) {
      if (isProgramFileName(entry.components.back())) entry.mode |= programImageRule().mode & 0755;
      const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      if (declared > limits.maxFileBytes) {
        return fail(strf("файл %s превышает максимальный лимит %s (защита от Zip Bomb)", entry.name.c_str(),
                         limitText(limits.maxFileBytes).c_str()));
      }
      declaredTotal += declared;
      if (declaredTotal > limits.maxTotalBytes) {
        return fail(strf("превышен максимальный размер распаковываемого архива %s (защита от Zip Bomb)",
                         limitText(limits.maxTotalBytes).c_str()));
      }
    }
    plan.push_back(std::move(entry));
  }
  return plan;
}

// A private folder inside the target for the extracted files until all of them are complete.
class StagingFolder {
 public:
  ~StagingFolder() {
    if (!path_.empty()) (void)platform::deleteTree(path_);
  }

  Result<void> create(const fs::path& parent) {
    Result<fs::path> created = platform::createUniqueFolder(parent, kStagingPrefix);
    if (!created) return fail(strf("не удалось создать временную папку: %s", created.error().message.c_str()));
    path_ = std::move(*created);
    return ok();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Extracts one entry into `file`, counting the bytes really produced against both caps.
Result<void> extractEntry(zip_t* archive, const PlannedEntry& entry, const fs::path& file, const ZipLimits& limits,
                          std::uint64_t& total) {
  Result<platform::File> out = platform::createFileExclusive(file, platform::FilePermissions::requested(entry.mode));
  if (!out) return fail(strf("не удалось распаковать файл %s: %s", entry.name.c_str(), out.error().message.c_str()));

  EntryFile source(zip_fopen_index(archive, entry.index, 0));
  if (!source) {
    return fail(strf("не удалось прочитать файл архива %s: %s", entry.name.c_str(), archiveError(archive).c_str()));
  }
  std::array<char, 64 * 1024> buffer;
  std::uint64_t written = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return fail(strf("не удалось прочитать файл архива %s: %s", entry.name.c_str(), zip_file_strerror(source.get())));
    }
    if (n == 0) break;
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > limits.maxFileBytes) {
      return fail(strf("файл %s превышает максимальный лимит %s (защита от Zip Bomb)", entry.name.c_str(),
                       limitText(limits.maxFileBytes).c_str()));
    }
    if (total > limits.maxTotalBytes) {
      return fail(strf("превышен максимальный размер распаковываемого архива %s (защита от Zip Bomb)",
                       limitText(limits.maxTotalBytes).c_str()));
    }
    if (Result<void> w = out->writeAll(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) {
      return fail(strf("не удалось распаковать файл %s: %s", entry.name.c_str(), w.error().message.c_str()));
    }
  }
  if (Result<void> closed = out->close(); !closed) {
    return fail(strf("не удалось распаковать файл %s: %s", entry.name.c_str(), closed.error().message.c_str()));
  }
  return ok();
}

// Makes sure every folder of `components` exists under root as a real folder, creating the
// missing ones; a link or a file in the way stops it (links are never followed).
Result<fs::path> ensureFolders(const fs::path& root, const std::vector<std::string>& components, std::size_t count) {
  fs::path current = root;
  for (std::size_t i = 0; i < count; ++i) {
    current /= components[i];
    switch (platform::fileKind(current)) {
      case platform::FileKind::Directory:
        continue;
      case platform::FileKind::Link:
        return fail(strf("%s является ссылкой; распаковка через ссылки запрещена", utf8Text(current).c_str()));
      case platform::FileKind::Missing:
        break;
      default:
        return fail(strf("%s уже существует и не является папкой", utf8Text(current).c_str()));
    }
    std::error_code ec;
    fs::create_directory(current, ec);
    if (ec) return fail(strf("не удалось создать папку %s: %s", utf8Text(current).c_str(), ec.message().c_str()));
  }
  return current;
}

}  // namespace

Result<void> unzipFile(const fs::path& zipPath, const fs::path& destDir, const ZipLimits& limits) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(destDir, ec);
  if (ec) return fail(strf("недопустимая папка распаковки %s: %s", utf8Text(destDir).c_str(), ec.message().c_str()));
  const fs::path root = absolute.lexically_normal();
  fs::create_directories(root, ec);
  if (ec) return fail(strf("не удалось создать папку %s: %s", utf8Text(root).c_str(), ec.message().c_str()));

  int openError = 0;
  Archive archive(zip_open(utf8Text(zipPath).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, openError);
    std::string text = strf("не удалось открыть архив %s: %s", utf8Text(zipPath).c_str(), zip_error_strerror(&error));
    zip_error_fini(&error);
    return fail(text);
  }

  Result<std::vector<PlannedEntry>> plan = planEntries(archive.get(), limits);
  if (!plan) return std::unexpected(plan.error());

  StagingFolder staging;
  if (Result<void> created = staging.create(root); !created) return created;
  std::uint64_t total = 0;
  std::map<std::size_t, fs::path> staged;  // plan position -> extracted file
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const PlannedEntry& entry = (*plan)[i];
    if (entry.directory) continue;
    const fs::path file = staging.path() / std::to_string(i);
    if (Result<void> done = extractEntry(archive.get(), entry, file, limits, total); !done) return done;
    staged.emplace(i, file);
  }

  // Every entry came out whole: move them into place in archive order (a later entry of the same
  // name wins, as it would when extracting one by one).
  for (std::size_t i = 0; i < plan->size(); ++i) {
    const PlannedEntry& entry = (*plan)[i];
    const std::size_t folders = entry.directory ? entry.components.size() : entry.components.size() - 1;
    Result<fs::path> parent = ensureFolders(root, entry.components, folders);
    if (!parent) return std::unexpected(parent.error());
    if (entry.directory) continue;
    const fs::path target = *parent / entry.components.back();
    if (platform::fileKind(target) == platform::FileKind::Directory) {
      return fail(strf("не удалось распаковать файл %s: %s уже существует как папка", entry.name.c_str(), utf8Text(target).c_str()));
    }
    if (Result<void> placed = platform::replaceFile(staged.at(i), target); !placed) {
      return fail(strf("не удалось распаковать файл %s: %s", entry.name.c_str(), placed.error().message.c_str()));
    }
  }
  return ok();
}

}  // namespace tavrix
