// The simulated host's model: one JSON document under the sim root, shared by every process
// that uses the same root. Each change is a read-modify-write under an exclusive flock on
// root/state.lock, saved atomically (temporary file + rename), so a reader never sees half a file
// and a crash leaves either the old or the new state.
#include <shared_mutex>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/environment_lock.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim {

namespace fs = std::filesystem;

namespace {

void createFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) logf("sim: cannot create folder %s: %s", dir.c_str(), ec.message().c_str());
}

// A variable of the environment, "" when unset; read under the environment's lock.
std::string variable(const char* name) {
  std::shared_lock lock(environmentLock());
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string effectiveUserName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name) {
    return pw->pw_name;
  }
  if (std::string user = variable("USER"); !user.empty()) return user;
  return "user";
}

// A user name becomes a folder name: keep it from naming another folder.
std::string asFolderName(std::string name) {
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = "user";
  return name;
}

// Holds a flock on root/state.lock for its lifetime. Every holder opens the file itself, so the
// lock also separates threads of one process (flock belongs to the open file description).
class StateLock {
 public:
  StateLock(const fs::path& lockPath, int operation) {
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      logf("sim: cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
      return;
    }
    while (::flock(fd_, operation) != 0) {
      if (errno == EINTR) continue;
      logf("sim: cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
      break;
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

fs::path statePath(const fs::path& base) { return base / "state.json"; }
fs::path lockPath(const fs::path& base) { return base / "state.lock"; }

Json loadState(const fs::path& base) {
  const fs::path path = statePath(base);
  auto text = platform::readFile(path);
  if (!text) return Json::object();  // no state yet: a fresh host
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) {
    logf("sim: %s is damaged (%s); starting from an empty host state", path.c_str(),
         parsed ? "not a JSON object" : parsed.error().message.c_str());
    return Json::object();
  }
  return std::move(*parsed);
}

void saveState(const fs::path& base, const Json& state) {
  const fs::path path = statePath(base);
  if (auto written = platform::writeFileAtomic(path, toIndentedJson(state)); !written) {
    logf("sim: cannot save %s: %s", path.c_str(), written.error().message.c_str());
  }
}

std::string randomGuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    logf("sim: RAND_bytes failed; the machine GUID is not random");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += strf("%02x", bytes[i]);
  }
  return hex;
}

template <class Record>
std::vector<Record> readRecords(std::string_view list, Record (*decode)(const Json&)) {
  std::vector<Record> out;
  for (const Json& item : detail::recordItems(list)) {
    if (item.is_object()) out.push_back(decode(item));
  }
  return out;
}

std::string textField(const Json& item, const char* key) { return item.value(key, std::string()); }

}  // namespace

fs::path root() {
  fs::path base;
  if (const std::string configured = variable("TAVRIX_SIM_ROOT"); !configured.empty()) {
    base = configured;
  } else if (const std::string home = variable("HOME"); !home.empty()) {
    base = fs::path(home) / ".tavrix-sim";
  } else {
    base = fs::temp_directory_path() / ".tavrix-sim";
  }
  createFolder(base);
  return base;
}

std::string userName() {
  if (std::string user = variable("TAVRIX_SIM_USER"); !user.empty()) return asFolderName(std::move(user));
  return asFolderName(effectiveUserName());
}

fs::path userProfile() {
  fs::path profile = root() / "Users" / userName();
  createFolder(profile);
  return profile;
}

void withState(const std::function<void(Json& state)>& fn) {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_EX);
  Json state = loadState(base);
  const Json before = state;
  fn(state);
  if (state != before) saveState(base, state);
}

Json readState() {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_SH);
  return loadState(base);
}

void setAdmin(std::optional<bool> admin) { detail::setHostValue("admin", admin ? Json(*admin) : Json(nullptr)); }
void setUacAccepts(bool accepts) { detail::setHostValue("uacAccepts", accepts); }
void setGlobalNamespaceAllowed(bool allowed) { detail::setHostValue("globalNamespaceAllowed", allowed); }
void setDataProtectionAvailable(bool available) { detail::setHostValue("dataProtectionAvailable", available); }
void setShellFolderAvailable(bool available) { detail::setHostValue("shellFolderAvailable", available); }

void setShellOpenResult(std::optional<std::intptr_t> result) {
  detail::setHostValue("shellOpenResult", result ? Json(*result) : Json(nullptr));
}

void setClipboardContent(std::optional<std::string> text) {
  withState([&](Json& state) { state["clipboard"] = text ? Json(*text) : Json(nullptr); });
}

std::optional<std::string> clipboardContent() {
  const Json state = readState();
  const Json* text = detail::findMember(state, "clipboard");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

void setClipboardBusy(bool busy) { detail::setHostValue("clipboardBusy", busy); }

void pushDialogAnswer(const std::string& answer) {
  withState([&](Json& state) {
    Json& answers = state["dialogAnswers"];
    if (!answers.is_array()) answers = Json::array();
    answers.push_back(answer);
  });
}

std::vector<MessageBoxRecord> messageBoxes() {
  return readRecords<MessageBoxRecord>("messageBoxes", [](const Json& item) {
    return MessageBoxRecord{textField(item, "caption"), textField(item, "text"),
                            item.value("style", std::uint32_t{0})};
  });
}

std::vector<ShellExecuteRecord> shellExecutes() {
  return readRecords<ShellExecuteRecord>("shellExecutes", [](const Json& item) {
    return ShellExecuteRecord{textField(item, "verb"),      textField(item, "file"),
                              textField(item, "parameters"), textField(item, "directory"),
                              item.value("show", 0),        item.value("result", std::intptr_t{0}),
                              item.value("pid", 0)};
  });
}

std::vector<DetachedStartRecord> detachedStarts() {
  return readRecords<DetachedStartRecord>("detachedStarts", [](const Json& item) {
    const Json args = item.value("args", Json::array());
    return DetachedStartRecord{textField(item, "program"),
                               args.is_array() ? args.get<std::vector<std::string>>() : std::vector<std::string>{}};
  });
}

std::vector<ConsoleStartRecord> consoleStarts() {
  return readRecords<ConsoleStartRecord>("consoleStarts", [](const Json& item) {
    return ConsoleStartRecord{textField(item, "program"), textField(item, "commandLine")};
  });
}

void setComputerName(std::optional<std::string> name) {
  detail::setHostValue("computerName", name ? Json(*name) : Json());
}

std::vector<FileDialogRecord> fileDialogs() {
  return readRecords<FileDialogRecord>("fileDialogs", [](const Json& item) {
    return FileDialogRecord{textField(item, "kind"), textField(item, "title"), textField(item, "answer")};
  });
}

namespace detail {

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json& objectMember(Json& object, std::string_view key) {
  if (!object.is_object()) object = Json::object();
  Json& member = object[std::string(key)];
  if (!member.is_object()) member = Json::object();
  return member;
}

std::optional<bool> hostOptionalFlag(std::string_view name) {
  const Json state = readState();
  const Json* host = findMember(state, "host");
  const Json* value = host ? findMember(*host, name) : nullptr;
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool hostFlag(std::string_view name, bool fallback) { return hostOptionalFlag(name).value_or(fallback); }

void setHostValue(std::string_view name, Json value) {
  withState([&](Json& state) { objectMember(state, "host")[std::string(name)] = std::move(value); });
}

void appendRecord(std::string_view list, Json record) {
  withState([&](Json& state) {
    Json& items = objectMember(state, "records")[std::string(list)];
    if (!items.is_array()) items = Json::array();
    items.push_back(std::move(record));
  });
}

std::vector<Json> recordItems(std::string_view list) {
  const Json state = readState();
  const Json* records = findMember(state, "records");
  const Json* items = records ? findMember(*records, list) : nullptr;
  if (items == nullptr || !items->is_array()) return {};
  return std::vector<Json>(items->begin(), items->end());
}

std::string machineGuidIn(Json& state) {
  Json& guid = state["machineGuid"];
  if (!guid.is_string() || guid.get_ref<const std::string&>().empty()) guid = randomGuid();
  return guid.get<std::string>();
}

std::string machineGuid() {
  std::string guid;
  withState([&](Json& state) { guid = machineGuidIn(state); });
  return guid;
}

}  // namespace detail

}  // namespace tavrix::sim
