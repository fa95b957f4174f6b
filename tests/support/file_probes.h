#pragma once
// Test support: a file's bytes and permission bits, in a form that makes a failed comparison
// readable.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/files.h"

namespace tavrix::testing {

// A file's bytes, or "<unreadable: reason>".
inline std::string contentOf(const std::filesystem::path& p) {
  auto r = platform::readFile(p);
  return r ? *r : "<unreadable: " + r.error().message + ">";
}

// A file's permission bits, or 07777 when it cannot be examined.
inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

}  // namespace tavrix::testing
