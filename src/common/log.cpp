#include "common/log.h"

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>

#include "common/text.h"
#include "common/timefmt.h"

namespace tavrix {

namespace {

struct LogSink {
  std::mutex mu;
  std::FILE* file = nullptr;  // owned; nullptr means standard error
};

LogSink& sink() {
  // Never destroyed, so tasks still running during process exit can log safely.
  static LogSink* s = new LogSink;
  return *s;
}

// The descriptor under a C stream. The log sits below the platform layer (the platform logs
// through it), so it asks the C runtime directly: fileno on POSIX, _fileno in the Windows CRT;
// both declared by <cstdio>.
int descriptorOf(std::FILE* stream) {
#ifdef _WIN32
  return ::_fileno(stream);
#else
  return ::fileno(stream);
#endif
}

std::string formatLine(std::string_view message) {
  std::string line = formatBootLogTime(std::chrono::system_clock::now());
  line.reserve(line.size() + 1 + message.size() + 1);
  line.append(" ").append(message).append("\n");
  return line;
}

}  // namespace

void logLine(std::string_view message) {
  const std::string line = formatLine(message);
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  std::FILE* out = s.file != nullptr ? s.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string message = vstrf(fmt, args);
  va_end(args);
  logLine(message);
}

void setLogFile(std::FILE* file) {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr && s.file != file) std::fclose(s.file);
  s.file = file;
}

int logFileDescriptor() {
  LogSink& s = sink();
  std::lock_guard lock(s.mu);
  return descriptorOf(s.file != nullptr ? s.file : stderr);
}

}  // namespace tavrix
