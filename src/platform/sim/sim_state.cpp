// The simulated host's model: one JSON document under the sim root, shared by every process
// that uses the same root. Each change is a read-modify-write under an exclusive flock on
// root/state.lock, saved atomically (temporary file + rename), so a reader never sees half a file
// and a crash leaves either the old or the new state. Each process keeps the last document it
// read and reads the file again only when its version (a generation in the lock file, and the
// file's identity) changed. Records go to an append-only log of their own, capped.
#include <shared_mutex>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// Keeps the host model behind two entry points: withState locks, loads, lets a callback edit the
// JSON and saves it if it changed, while readState hands out a private copy loaded under a shared
// lock. The setters and lookups below are built on these two. Host settings sit under "host" and
// call logs under "records", while the clipboard, the queued dialog answers and the machine GUID
// are top-level members. The lookups check the type of what they find, so a missing or mistyped
// member counts as unset. Nothing is cached between calls, which lets other processes' changes
// show up at once.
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
    // A separator would split the name into several path components: "a/b" becomes "a_b" and stays
    // one folder.
    if (c == '/' || c == '\0') c = '_';
  }
  // Joined to a path, these names would mean the Users folder itself or its parent instead of a
  // folder inside it.
  if (name.empty() || name == "." || name == "..") name = "user";
  return name;
}

fs::path statePath(const fs::path& base) { return base / "state.json"; }
fs::path lockPath(const fs::path& base) { return base / "state.lock"; }
fs::path recordsPath(const fs::path& base) { return base / "records.jsonl"; }

// What identifies one version of the state file: the writers' generation (kept in the lock file,
// bumped before every save) and the file's own identity, which also changes when something other
// than this code replaces the file.
struct StateVersion {
  std::uint64_t generation = 0;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const StateVersion& other) const {
    return generation == other.generation && exists == other.exists && device == other.device &&
           inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

// Holds a flock on root/state.lock for its lifetime. Every holder opens the file itself, so the
// lock also separates threads of one process (flock belongs to the open file description). The
// lock file also carries the writers' generation counter.
class StateLock {
 public:
  // The operation is LOCK_EX for a change or LOCK_SH for a read; shared holders can overlap each
  // other but not an exclusive one.
  StateLock(const fs::path& lockPath, int operation) {
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      logf("sim: cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
      return;
    }
    while (::flock(fd_, operation) != 0) {
      // A signal can interrupt the wait before the lock is granted, so the call is repeated.
      if (errno == EINTR) continue;
      logf("sim: cannot lock %s: %s", lockPath.c_str(), std::strerror(errno));
      break;
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
  }
  // A copy would close the same descriptor a second time, and the first close would already end
  // the lock.
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  std::uint64_t generation() const {
    std::uint64_t value = 0;
    if (fd_ < 0 || ::pread(fd_, &value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) return 0;
    return value;
  }
  // Called with the exclusive lock before the state file is replaced: a writer killed between the
  // two steps leaves a new generation over the old file, which readers merely read again.
  void bumpGeneration() {
    const std::uint64_t next = generation() + 1;
    if (fd_ >= 0 && ::pwrite(fd_, &next, sizeof next, 0) != static_cast<ssize_t>(sizeof next)) {
      logf("sim: cannot advance the state generation: %s", std::strerror(errno));
    }
  }

 private:
  int fd_ = -1;
};

StateVersion currentVersion(const fs::path& base, const StateLock& lock) {
  StateVersion version;
  version.generation = lock.generation();
  struct stat info {};
  if (::stat(statePath(base).c_str(), &info) != 0) return version;
  version.exists = true;
  version.device = info.st_dev;
  version.inode = info.st_ino;
  version.size = info.st_size;
  version.modified = info.st_mtim;
  return version;
}

Json loadState(const fs::path& base) {
  const fs::path path = statePath(base);
  auto text = platform::readFile(path);
  if (!text) return Json::object();  // no state yet: a fresh host
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) {
    logf("sim: %s is damaged (%s); starting from an empty host state", path.c_str(),
         parsed ? "not a JSON object" : parsed.error().message.c_str());
    // The result is an object on every path, so callers can index it by key without checking. The
    // damaged file stays on disk until the next change replaces it.
    return Json::object();
  }
  return std::move(*parsed);
}

// Compact text, replaced by rename so that another process sees the old or the new file. No
// fsync: a process that is killed leaves its written pages to the kernel, and the next reader
// sees them; only a machine losing power would lose them, and the simulated host need not
// outlive that.
void saveState(const fs::path& base, const Json& state) {
  const fs::path path = statePath(base);
  const fs::path staged = base / strf("state.json.%d.tmp", static_cast<int>(::getpid()));
  const std::string text = state.dump(-1, ' ', false, Json::error_handler_t::replace);
  Result<void> written = platform::writeFile(staged, text);
  if (written && ::rename(staged.c_str(), path.c_str()) != 0) {
    written = fail(std::string("rename: ") + std::strerror(errno));
  }
  if (!written) {
    logf("sim: cannot save %s: %s", path.c_str(), written.error().message.c_str());
    std::error_code ignored;
    fs::remove(staged, ignored);
  }
}

// The last state this process read or wrote, valid while the file's version is unchanged.
struct StateCache {
  std::mutex mu;
  fs::path base;
  StateVersion version;
  std::shared_ptr<const Json> state;
};

StateCache& stateCache() {
  static StateCache cache;
  return cache;
}

// The state as of `version`: the cached document when nothing changed it since, else the file.
std::shared_ptr<const Json> cachedState(const fs::path& base, const StateVersion& version) {
  StateCache& cache = stateCache();
  {
    std::lock_guard guard(cache.mu);
    if (cache.state && cache.base == base && cache.version == version) return cache.state;
  }
  auto loaded = std::make_shared<const Json>(loadState(base));
  std::lock_guard guard(cache.mu);
  cache.base = base;
  cache.version = version;
  cache.state = loaded;
  return loaded;
}

void rememberState(const fs::path& base, const StateVersion& version, std::shared_ptr<const Json> state) {
  StateCache& cache = stateCache();
  std::lock_guard guard(cache.mu);
  cache.base = base;
  cache.version = version;
  cache.state = std::move(state);
}

// The records log keeps at most this many bytes: beyond it the oldest records are dropped, down
// to half of it, so that appending stays cheap however long the host has been used.
constexpr std::size_t kRecordsCapBytes = std::size_t{2} << 20;

// One line of the records log: {"list": NAME, "record": RECORD}.
std::string recordLine(std::string_view list, const Json& record) {
  return Json{{"list", list}, {"record", record}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Keeps the newest whole lines of `text` that fit in `budget` bytes.
std::string_view newestLines(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t start = text.size() - budget;
  if (start > 0 && text[start - 1] != '\n') {
    const std::size_t next = text.find('\n', start);
    start = next == std::string_view::npos ? text.size() : next + 1;
  }
  return text.substr(start);
}

void dropOldestRecords(const fs::path& base) {
  const fs::path path = recordsPath(base);
  auto text = platform::readFile(path);
  if (!text) return;
  const fs::path staged = base / strf("records.jsonl.%d.tmp", static_cast<int>(::getpid()));
  if (auto written = platform::writeFile(staged, newestLines(*text, kRecordsCapBytes / 2));
      !written || ::rename(staged.c_str(), path.c_str()) != 0) {
    logf("sim: cannot shorten %s: %s", path.c_str(), written ? std::strerror(errno) : written.error().message.c_str());
  }
}

// Calls fn(list, record) for every record of the log, oldest first.
void forEachRecord(const fs::path& base, const std::function<void(const std::string&, Json&)>& fn) {
  auto text = platform::readFile(recordsPath(base));
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto entry = parseJson(line);
    if (!entry || !entry->is_object()) continue;  // a line cut short by a killed writer
    const Json* list = detail::findMember(*entry, "list");
    Json* record = entry->contains("record") ? &(*entry)["record"] : nullptr;
    if (list != nullptr && list->is_string() && record != nullptr) fn(list->get<std::string>(), *record);
  }
}

std::string randomGuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    logf("sim: RAND_bytes failed; the machine GUID is not random");
  }
  // The mask keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B. The next line
  // fixes the top two bits to binary 10 in the same way, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 hex digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += strf("%02x", bytes[i]);
  }
  return hex;
}

// Turns one list under "records" into typed records, oldest first, since appendRecord adds at the
// end. Items that are not objects are skipped, and the decoders fill absent fields with defaults.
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
  const std::shared_ptr<const Json> before = cachedState(base, currentVersion(base, lock));
  auto state = std::make_shared<Json>(*before);
  fn(*state);
  if (*state == *before) return;
  lock.bumpGeneration();
  saveState(base, *state);
  rememberState(base, currentVersion(base, lock), std::move(state));
}

Json readState() {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_SH);
  Json state = *cachedState(base, currentVersion(base, lock));
  forEachRecord(base, [&](const std::string& list, Json& record) {
    Json& items = detail::objectMember(state, "records")[list];
    if (!items.is_array()) items = Json::array();
    items.push_back(std::move(record));
  });
  return state;
}

// An empty optional is stored as null, which hostOptionalFlag reads back as no value, the same as
// a setting never made.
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
  const std::shared_ptr<const Json> held = detail::stateSnapshot();
  const Json& state = *held;
  const Json* text = detail::findMember(state, "clipboard");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

void setClipboardBusy(bool busy) { detail::setHostValue("clipboardBusy", busy); }

void pushDialogAnswer(const std::string& answer) {
  withState([&](Json& state) {
    Json& answers = state["dialogAnswers"];
    // Indexing creates a null member on first use, so it is made an array before the answer joins
    // the end of the queue.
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

// The pointer leads into the given object, so it is valid only while that object lives and the
// member stays in place.
const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Creates the member if needed and replaces a value of another type with an empty object, so the
// caller can index the result directly. The reference belongs to the parent object.
Json& objectMember(Json& object, std::string_view key) {
  if (!object.is_object()) object = Json::object();
  Json& member = object[std::string(key)];
  if (!member.is_object()) member = Json::object();
  return member;
}

std::optional<bool> hostOptionalFlag(std::string_view name) {
  const std::shared_ptr<const Json> held = stateSnapshot();
  const Json& state = *held;
  const Json* host = findMember(state, "host");
  const Json* value = host ? findMember(*host, name) : nullptr;
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

bool hostFlag(std::string_view name, bool fallback) { return hostOptionalFlag(name).value_or(fallback); }

void setHostValue(std::string_view name, Json value) {
  // Moving out of the captured value is fine because withState calls the function once.
  withState([&](Json& state) { objectMember(state, "host")[std::string(name)] = std::move(value); });
}

std::shared_ptr<const Json> stateSnapshot() {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_SH);
  return cachedState(base, currentVersion(base, lock));
}

void appendRecord(std::string_view list, Json record) {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_EX);  // the shortening below replaces the file
  const fs::path path = recordsPath(base);
  const std::string line = recordLine(list, record);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    logf("sim: cannot open %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  const ssize_t written = ::write(fd, line.data(), line.size());
  if (written != static_cast<ssize_t>(line.size())) {
    logf("sim: cannot append to %s: %s", path.c_str(), written < 0 ? std::strerror(errno) : "short write");
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  if (size > static_cast<off_t>(kRecordsCapBytes)) dropOldestRecords(base);
}

std::vector<Json> recordItems(std::string_view list) {
  const fs::path base = root();
  StateLock lock(lockPath(base), LOCK_SH);
  std::vector<Json> items;
  forEachRecord(base, [&](const std::string& name, Json& record) {
    if (name == list) items.push_back(std::move(record));
  });
  return items;
}

// Creates the GUID on first use and returns the stored one afterwards. It only edits the given
// state; the surrounding withState call saves it, so two processes asking at once still agree on
// one GUID.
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
