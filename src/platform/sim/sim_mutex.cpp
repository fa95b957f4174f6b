// Simulated named mutexes with the Win32 outcomes across processes, built on flock:
//
//   root/mutex/<name>.exists  every process with a handle open holds LOCK_SH on it, so the
//                             mutex "exists" while any such lock is held. A creator that can take
//                             LOCK_EX (non-blocking) is the first: the mutex is new.
//   root/mutex/<name>.owner   the owning process holds LOCK_EX on it and writes an "owned" marker
//                             into it; releaseMutex clears the marker. When the owner dies or
//                             closes its last handle while owning, the kernel drops the lock but
//                             the marker stays: the next owner learns the mutex was abandoned.
//   root/mutex/create.lock    serialises the "is it new?" test, because flock cannot turn
//                             LOCK_EX into LOCK_SH atomically.
//
// Within one process every name has one shared object; ownership belongs to a thread and is
// recursive, as with Win32 mutexes. Waits with a timeout poll the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

#include "common/log.h"
#include "common/text.h"
#include "platform/named_mutex.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::chrono::milliseconds kPollInterval{5};
constexpr std::size_t kMaxFileStem = 180;

struct SharedMutex {
  int existsFd = -1;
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

void closeFds(SharedMutex& m) {
  if (m.ownerFd >= 0) ::close(m.ownerFd);
  if (m.existsFd >= 0) ::close(m.existsFd);
  m.ownerFd = m.existsFd = -1;
}

// Opens the object's lock files and joins the processes that have it open.
// Returns whether this process created it (nobody else had it open).
Result<bool> attach(SharedMutex& m) {
  const fs::path dir = mutexFolder();
  const std::string stem = fileStem(m.name);
  FileLock creating(dir / "create.lock");
  if (!creating.held()) return fail(sim::detail::kTextAccessDenied);
  m.existsFd = openLockFile(dir / (stem + ".exists"));
  m.ownerFd = openLockFile(dir / (stem + ".owner"));
  if (m.existsFd < 0 || m.ownerFd < 0) {
    const std::string reason = std::strerror(errno);
    closeFds(m);
    return fail(strf("cannot open the lock files of mutex %s: %s", m.name.c_str(), reason.c_str()));
  }
  const bool isNew = ::flock(m.existsFd, LOCK_EX | LOCK_NB) == 0;
  if (isNew) clearOwnedMarker(m.ownerFd);  // left by a process that died owning an older object
  if (!retryingFlock(m.existsFd, LOCK_SH)) {
    const std::string reason = std::strerror(errno);
    closeFds(m);
    return fail(strf("cannot lock mutex %s: %s", m.name.c_str(), reason.c_str()));
  }
  return isNew;
}

// Tries to become the owner now. Returns kWaitObject0, kWaitAbandoned, or kWaitTimeout.
std::uint32_t tryAcquire(SharedMutex& m) {
  const auto self = std::this_thread::get_id();
  if (m.recursion > 0) {
    if (m.ownerThread != self) return kWaitTimeout;
    ++m.recursion;
    return kWaitObject0;
  }
  if (::flock(m.ownerFd, LOCK_EX | LOCK_NB) != 0) return kWaitTimeout;
  const bool abandoned = ownedMarkerSet(m.ownerFd);
  writeOwnedMarker(m.ownerFd);
  m.ownerThread = self;
  m.recursion = 1;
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

}  // namespace

CreateMutexResult createMutex(std::string_view name, bool initialOwner) {
  if (name.empty()) {
    sim::detail::setLastErrorText(sim::detail::kTextInvalidName);
    return {0, kErrorInvalidName};
  }
  const std::string canonical = canonicalName(name);
  if (isGlobal(canonical) && !sim::detail::hostFlag("globalNamespaceAllowed", true)) {
    sim::detail::setLastErrorText(sim::detail::kTextAccessDenied);
    return {0, kErrorAccessDenied};
  }
  MutexTable& t = table();
  std::lock_guard guard(t.lock);
  if (auto it = t.byName.find(canonical); it != t.byName.end()) {
    return {addHandle(t, it->second), kErrorAlreadyExists};
  }
  auto m = std::make_shared<SharedMutex>();
  m->name = canonical;
  auto isNew = attach(*m);
  if (!isNew) {
    logf("sim: %s", isNew.error().message.c_str());
    sim::detail::setLastErrorText(isNew.error().message);
    return {0, kErrorAccessDenied};
  }
  if (*isNew && initialOwner) tryAcquire(*m);
  t.byName[canonical] = m;
  return {addHandle(t, m), *isNew ? kErrorSuccess : kErrorAlreadyExists};
}

std::uint32_t waitForMutex(Handle mutex, std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  MutexTable& t = table();
  std::unique_lock guard(t.lock);
  for (;;) {
    auto m = lookup(t, mutex);
    if (!m) return kWaitFailed;
    const std::uint32_t outcome = tryAcquire(*m);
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
    clearOwnedMarker(m->ownerFd);
    retryingFlock(m->ownerFd, LOCK_UN);
    m->ownerThread = {};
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
  // The last handle of this process: closing the descriptors drops both locks. An owner's marker
  // stays behind, so the next owner sees the mutex abandoned.
  closeFds(*m);
  t.byName.erase(m->name);
  return true;
}

}  // namespace tavrix::platform
