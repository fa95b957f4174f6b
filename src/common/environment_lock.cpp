#include "common/environment_lock.h"

namespace tavrix {

std::shared_mutex& environmentLock() {
  static std::shared_mutex lock;
  return lock;
}

}  // namespace tavrix
