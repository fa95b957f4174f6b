// Simulated named mutexes with the Win32 outcomes across processes, built on flock:
//
//   root/mutex/<name>.exists  every process with a handle open holds LOCK_SH on it, so the
//                             mutex "exists" while any such lock is held. A creator that can take
//                             LOCK_EX (non-blocking) is the first: the mutex is new, and the creator
//                             writes the object's security into the file (whether an elevated
//                             process made it and who else may open it).
//   root/mutex/<name>.owner   the owning process holds LOCK_EX on it and writes an "owned" marker
//                             into it; releaseMutex clears the marker. When the owning thread ends
//                             (or its process dies) while owning, the lock is dropped but the
//                             marker stays: the next owner learns the mutex was abandoned.
//   root/mutex/create.lock    serialises the "is it new?" test, because flock cannot turn
//                             LOCK_EX into LOCK_SH atomically.
//
// Within one process every name has one shared object; ownership belongs to a thread and is
// recursive, as with Win32 mutexes. Closing handles does not end ownership: when a thread closes
// its process's last handle while owning the mutex, the process leaves the ".exists" lock (it no
// longer has the mutex open) but keeps the owner lock until that thread ends. Only when no other
// process had the mutex open does it go away with that handle, as a kernel object without handles
// does. Waits with a timeout poll the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::chrono::milliseconds kPollInterval{5};
constexpr std::size_t kMaxFileStem = 180;

// The words of the security record in a ".exists" file.
constexpr std::string_view kElevatedCreator = "creator=elevated";
constexpr std::string_view kStandardCreator = "creator=standard";
constexpr std::string_view kOpensForCreatorOnly = "opens=creator-default";
constexpr std::string_view kOpensForInteractiveUsers = "opens=interactive-users";

struct SharedMutex {
  int existsFd = -1;  // -1 once this process has no handle left
  int ownerFd = -1;
  std::thread::id ownerThread;
  unsigned recursion = 0;  // 0: this process does not own it
  int handles = 0;
  std::string name;
};

struct MutexTable {
  std::mutex lock;
  std::map<Handle, std::shared_ptr<SharedMutex>> byHandle;
  std::map<std::string, std::shared_ptr<SharedMutex>> byName;
  Handle nextHandle = 0x100;
};

MutexTable& table() {
  static MutexTable* instance = new MutexTable();  // never destroyed: handles may outlive statics
  return *instance;
}

bool retryingFlock(int fd, int operation) {
  while (::flock(fd, operation) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

class FileLock {
 public:
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0 && !retryingFlock(fd_, LOCK_EX)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// "Global\x" and "Local\x" keep their namespace; a bare name lives in the session ("Local\").
// Object names are case-sensitive; the namespace prefix is not.
std::string canonicalName(std::string_view name) {
  if (startsWith(toLowerAscii(name.substr(0, 7)), "global\\")) return "Global\\" + std::string(name.substr(7));
  if (startsWith(toLowerAscii(name.substr(0, 6)), "local\\")) return "Local\\" + std::string(name.substr(6));
  return "Local\\" + std::string(name);
}

bool isGlobal(const std::string& canonical) { return startsWith(canonical, "Global\\"); }

// A one-to-one file name for an object name: bytes outside [A-Za-z0-9._-] are %XX-escaped.
// Very long names are cut and told apart by a hash of the whole name.
std::string fileStem(const std::string& canonical) {
  std::string stem;
  for (unsigned char c : canonical) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      stem.push_back(static_cast<char>(c));
    } else {
      stem += strf("%%%02X", c);
    }
  }
  if (stem.size() > kMaxFileStem) {
    const auto hash = static_cast<unsigned long long>(sim::detail::fnv1a(canonical));
    stem = stem.substr(0, kMaxFileStem - 17) + "~" + strf("%016llx", hash);
  }
  return stem;
}

fs::path mutexFolder() {
  fs::path dir = sim::root() / "mutex";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path existsFile(const fs::path& dir, const SharedMutex& m) { return dir / (fileStem(m.name) + ".exists"); }
fs::path ownerFile(const fs::path& dir, const SharedMutex& m) { return dir / (fileStem(m.name) + ".owner"); }

int openLockFile(const fs::path& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

bool ownedMarkerSet(int ownerFd) {
  char c = 0;
  return ::pread(ownerFd, &c, 1, 0) == 1;
}

void writeOwnedMarker(int ownerFd) {
  const std::string marker = strf("owned by process %d\n", static_cast<int>(::getpid()));
  if (::ftruncate(ownerFd, 0) != 0 ||
      ::pwrite(ownerFd, marker.data(), marker.size(), 0) != static_cast<ssize_t>(marker.size())) {
    logf("sim: cannot mark a mutex owned: %s", std::strerror(errno));
  }
}

void clearOwnedMarker(int ownerFd) {
  if (::ftruncate(ownerFd, 0) != 0) logf("sim: cannot clear a mutex's owned marker: %s", std::strerror(errno));
}

// The security of a new mutex: an elevated creator's default security keeps standard processes out.
void writeSecurityRecord(int existsFd, MutexSecurity security) {
  const std::string record =
      strf("%s %s\n", std::string(isUserAnAdmin() ? kElevatedCreator : kStandardCreator).c_str(),
           std::string(security == MutexSecurity::InteractiveUsers ? kOpensForInteractiveUsers : kOpensForCreatorOnly)
               .c_str());
  if (::ftruncate(existsFd, 0) != 0 ||
      ::pwrite(existsFd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    logf("sim: cannot record a mutex's security: %s", std::strerror(errno));
  }
}

// Whether this process may open the existing mutex whose ".exists" file is open as `existsFd`.
bool securityAllowsOpening(int existsFd) {
  char buffer[128] = {};
  const ssize_t length = ::pread(existsFd, buffer, sizeof buffer - 1, 0);
  const std::string_view record(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  const bool elevatedCreator = record.find(kElevatedCreator) != std::string_view::npos;
  const bool interactiveUsers = record.find(kOpensForInteractiveUsers) != std::string_view::npos;
  return !elevatedCreator || interactiveUsers || isUserAnAdmin();
}

void closeFds(SharedMutex& m) {
  if (m.ownerFd >= 0) ::close(m.ownerFd);
  if (m.existsFd >= 0) ::close(m.existsFd);
  m.ownerFd = m.existsFd = -1;
}

enum class Attached { Created, Opened, Missing, Denied };

// Opens the object's lock files and joins the processes that have it open. With `create`, a mutex
// nobody has open is made (with the given security); without, it is reported missing.
Result<Attached> attach(SharedMutex& m, bool create, MutexSecurity security) {
  const fs::path dir = mutexFolder();
  FileLock creating(dir / "create.lock");
  if (!creating.held()) return fail(sim::detail::kTextAccessDenied);
  m.existsFd = openLockFile(existsFile(dir, m));
  m.ownerFd = openLockFile(ownerFile(dir, m));
  if (m.existsFd < 0 || m.ownerFd < 0) {
    const std::string reason = std::strerror(errno);
    closeFds(m);
    return fail(strf("cannot open the lock files of mutex %s: %s", m.name.c_str(), reason.c_str()));
  }
  const bool isNew = ::flock(m.existsFd, LOCK_EX | LOCK_NB) == 0;
  if (isNew && !create) {
    closeFds(m);
    return Attached::Missing;
  }
  if (isNew) {
    clearOwnedMarker(m.ownerFd);  // left by a process that died owning an older object
    writeSecurityRecord(m.existsFd, security);
  } else if (!securityAllowsOpening(m.existsFd)) {
    closeFds(m);
    return Attached::Denied;
  }
  if (!retryingFlock(m.existsFd, LOCK_SH)) {
    const std::string reason = std::strerror(errno);
    closeFds(m);
    return fail(strf("cannot lock mutex %s: %s", m.name.c_str(), reason.c_str()));
  }
  return isNew ? Attached::Created : Attached::Opened;
}

// This process is about to have no handle of the mutex left. True when another process still has
// it open; the mutex then lives on and this process leaves it. False when nobody else has it
// open: the mutex ends with this handle.
bool othersKeepItOpen(SharedMutex& m) {
  FileLock creating(mutexFolder() / "create.lock");
  // Taking LOCK_EX fails while another process holds LOCK_SH. Either way this process's own lock
  // is gone afterwards (a failed conversion drops it), which is what leaving means.
  const bool alone = ::flock(m.existsFd, LOCK_EX | LOCK_NB) == 0;
  ::close(m.existsFd);
  m.existsFd = -1;
  return !alone;
}

// A thread of this process still owns the mutex although the process closed its last handle, and
// now the process opens it again: true when the mutex still exists (another process kept it open)
// and this process has it open once more; false when it ended meanwhile.
bool reopenOwnedMutex(SharedMutex& m) {
  const fs::path dir = mutexFolder();
  FileLock creating(dir / "create.lock");
  const int fd = openLockFile(existsFile(dir, m));
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || !retryingFlock(fd, LOCK_SH)) {
    ::close(fd);
    return false;
  }
  m.existsFd = fd;
  return true;
}

void forgetName(MutexTable& t, const SharedMutex& m) {
  if (auto it = t.byName.find(m.name); it != t.byName.end() && it->second.get() == &m) t.byName.erase(it);
}

// The mutexes a thread owns. When the thread ends, each one it still owns is abandoned: the owner
// lock is dropped with the marker left in place, as Windows does when an owning thread exits.
class ThreadOwnership {
 public:
  ThreadOwnership() : self_(std::this_thread::get_id()) {}
  ~ThreadOwnership();
  ThreadOwnership(const ThreadOwnership&) = delete;
  ThreadOwnership& operator=(const ThreadOwnership&) = delete;

  void add(const std::shared_ptr<SharedMutex>& m) { owned_.push_back(m); }
  void remove(const SharedMutex& m) {
    std::erase_if(owned_, [&](const std::weak_ptr<SharedMutex>& entry) {
      const auto held = entry.lock();
      return !held || held.get() == &m;
    });
  }

 private:
  std::thread::id self_;
  std::vector<std::weak_ptr<SharedMutex>> owned_;
};

thread_local ThreadOwnership threadOwnership;

// Ends the ownership of a mutex. Abandoned: the marker stays for the next owner to find; else it
// is cleared. A mutex this process no longer has open is then forgotten.
void endOwnership(MutexTable& t, SharedMutex& m, bool abandoned) {
  if (!abandoned) clearOwnedMarker(m.ownerFd);
  retryingFlock(m.ownerFd, LOCK_UN);
  m.recursion = 0;
  m.ownerThread = {};
  if (m.handles == 0) {
    closeFds(m);
    forgetName(t, m);
  }
}

ThreadOwnership::~ThreadOwnership() {
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  for (const auto& entry : owned_) {
    const auto m = entry.lock();
    if (m && m->recursion > 0 && m->ownerThread == self_) endOwnership(t, *m, true);
  }
}

// Tries to become the owner now. Returns kWaitObject0, kWaitAbandoned, or kWaitTimeout.
std::uint32_t tryAcquire(const std::shared_ptr<SharedMutex>& m) {
  const auto self = std::this_thread::get_id();
  if (m->recursion > 0) {
    if (m->ownerThread != self) return kWaitTimeout;
    ++m->recursion;
    return kWaitObject0;
  }
  if (::flock(m->ownerFd, LOCK_EX | LOCK_NB) != 0) return kWaitTimeout;
  const bool abandoned = ownedMarkerSet(m->ownerFd);
  writeOwnedMarker(m->ownerFd);
  m->ownerThread = self;
  m->recursion = 1;
  threadOwnership.add(m);
  return abandoned ? kWaitAbandoned : kWaitObject0;
}

Handle addHandle(MutexTable& t, const std::shared_ptr<SharedMutex>& m) {
  const Handle handle = t.nextHandle;
  t.nextHandle += 4;
  t.byHandle[handle] = m;
  ++m->handles;
  return handle;
}

// The mutex behind `handle`; nullptr with the invalid-handle error set when there is none.
std::shared_ptr<SharedMutex> lookup(MutexTable& t, Handle handle) {
  auto it = t.byHandle.find(handle);
  if (it != t.byHandle.end()) return it->second;
  sim::detail::setLastErrorText(sim::detail::kTextInvalidHandle);
  return nullptr;
}

CreateMutexResult failure(std::uint32_t code, const std::string& text) {
  sim::detail::setLastErrorText(text);
  return {0, code};
}

// The object this process already has for the name, or nullptr. One whose last handle was closed
// while a thread still owns it is taken up again when it still exists, else its ownership ends.
std::shared_ptr<SharedMutex> knownMutex(MutexTable& t, const std::string& canonical) {
  auto it = t.byName.find(canonical);
  if (it == t.byName.end()) return nullptr;
  std::shared_ptr<SharedMutex> m = it->second;
  if (m->existsFd >= 0 || reopenOwnedMutex(*m)) return m;
  endOwnership(t, *m, false);  // nobody can see the ended object any more
  return nullptr;
}

// createMutex and openMutex: one way to look a name up, with or without making it.
CreateMutexResult createOrOpen(std::string_view name, bool create, bool initialOwner, MutexSecurity security) {
  if (name.empty()) return failure(kErrorInvalidName, sim::detail::kTextInvalidName);
  const std::string canonical = canonicalName(name);
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  if (auto known = knownMutex(t, canonical)) return {addHandle(t, known), create ? kErrorAlreadyExists : kErrorSuccess};
  auto m = std::make_shared<SharedMutex>();
  m->name = canonical;
  // The namespace's refusal concerns new objects only; an existing one is found first.
  const bool createHere = create && (!isGlobal(canonical) || sim::detail::hostFlag("globalNamespaceAllowed", true));
  auto attached = attach(*m, createHere, security);
  if (!attached) {
    logf("sim: %s", attached.error().message.c_str());
    return failure(kErrorAccessDenied, attached.error().message);
  }
  switch (*attached) {
    case Attached::Missing:
      return create ? failure(kErrorAccessDenied, sim::detail::kTextAccessDenied)
                    : failure(kErrorFileNotFound, sim::detail::kTextFileNotFound);
    case Attached::Denied:
      return failure(kErrorAccessDenied, sim::detail::kTextAccessDenied);
    case Attached::Created:
      if (initialOwner) tryAcquire(m);
      break;
    case Attached::Opened:
      break;
  }
  t.byName[canonical] = m;
  const bool existed = *attached == Attached::Opened;
  return {addHandle(t, m), create && existed ? kErrorAlreadyExists : kErrorSuccess};
}

}  // namespace

CreateMutexResult createMutex(std::string_view name, bool initialOwner, MutexSecurity security) {
  return createOrOpen(name, true, initialOwner, security);
}

CreateMutexResult openMutex(std::string_view name) {
  return createOrOpen(name, false, false, MutexSecurity::CreatorDefault);
}

std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexTable& t = table();
  std::unique_lock guard(t.lock);
  for (;;) {
    auto m = lookup(t, mutex);
    if (!m) return kWaitFailed;
    const std::uint32_t outcome = tryAcquire(m);
    if (outcome != kWaitTimeout) return outcome;
    if (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
    guard.unlock();
    std::this_thread::sleep_for(kPollInterval);
    guard.lock();
  }
}

bool releaseMutex(Handle mutex) {
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  auto m = lookup(t, mutex);
  if (!m) return false;
  if (m->recursion == 0 || m->ownerThread != std::this_thread::get_id()) {
    sim::detail::setLastErrorText(sim::detail::kTextNotOwner);
    return false;
  }
  if (--m->recursion == 0) {
    endOwnership(t, *m, false);
    threadOwnership.remove(*m);
  }
  return true;
}

bool closeMutexHandle(Handle mutex) {
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  auto m = lookup(t, mutex);
  if (!m) return false;
  t.byHandle.erase(mutex);
  if (--m->handles > 0) return true;
  if (m->recursion > 0 && othersKeepItOpen(*m)) return true;  // still owned; the owner's thread decides
  // The last handle anywhere, or an unowned mutex: this process is done with it. Closing the
  // descriptors drops both locks.
  if (m->recursion > 0) {
    clearOwnedMarker(m->ownerFd);  // the object ends here; no later owner can see it
    m->recursion = 0;
    m->ownerThread = {};
  }
  closeFds(*m);
  forgetName(t, *m);
  return true;
}

}  // namespace tavrix::platform
