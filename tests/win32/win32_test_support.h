#pragma once
// Support for the tests of the Windows layer: starting the helper program (tavrix_win32_helper.exe,
// next to the test program) through the layer's own child processes, reading what it printed, and
// the few system facts the layer does not expose (the text Windows gives an error code), which
// the tests read straight from Windows.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace tavrix::win32test {

namespace fs = std::filesystem;

// Generous bounds: they only keep a broken test from hanging.
inline constexpr std::chrono::seconds kHelperLimit{30};

inline fs::path helperProgram() {
  const auto self = platform::programPath();
  return self ? self->parent_path() / L"tavrix_win32_helper.exe" : fs::path();
}

// A name no other test run uses at the same time (mutexes, registry keys, files).
inline std::string uniqueTestName(std::string_view what) {
  static int counter = 0;
  return strf("Tavrix.WineTest.%.*s.%u.%d", static_cast<int>(what.size()), what.data(), platform::currentProcessId(),
              ++counter);
}

inline std::string utf8Of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  std::string out(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr,
                                                                 nullptr)),
                  '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
  return out;
}

inline fs::path pathFromUtf8(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// The text Windows (or Wine) gives a system error code, as the layer reports it.
inline std::string systemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "system error " + std::to_string(code);
  std::wstring text(buffer, length);
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
  return utf8Of(text);
}

// Checks for text inside a message (the harness builds GoogleTest without its matchers).
inline ::testing::AssertionResult hasText(const std::string& text, std::string_view part) {
  if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not contain \"" << part << "\"";
}
inline ::testing::AssertionResult startsWithText(const std::string& text, std::string_view start) {
  if (text.starts_with(start)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not start with \"" << start << "\"";
}
// The list in order, for comparing lists whose order the system chooses.
inline std::vector<std::string> sortedList(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// A file in the temporary folder that the helper writes its output into; removed when done.
class HelperOutput {
 public:
  HelperOutput() : path_(platform::tempFolder() / fs::path(uniqueTestName("out") + ".txt")) {
    auto opened = platform::openAppendStream(path_);
    if (opened) stream_ = *opened;
  }
  ~HelperOutput() {
    if (stream_ != nullptr) std::fclose(stream_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  HelperOutput(const HelperOutput&) = delete;
  HelperOutput& operator=(const HelperOutput&) = delete;

  std::FILE* stream() const { return stream_; }
  const fs::path& path() const { return path_; }
  std::string text() const { return platform::readFile(path_).value_or(std::string()); }
  // The first line once the helper has written a whole one; nullopt when none came in time.
  std::optional<std::string> waitFirstLine(std::chrono::milliseconds limit = kHelperLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string all = text();
      if (const auto end = all.find('\n'); end != std::string::npos) return trimmedLine(all.substr(0, end));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // The lines written so far, without their line ends.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = text();
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(trimmedLine(all.substr(start, end - start)));
    }
    return out;
  }

 private:
  static std::string trimmedLine(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  fs::path path_;
  std::FILE* stream_ = nullptr;
};

// The helper started with `args`, its output into `output`.
inline Result<std::unique_ptr<platform::ChildProcess>> startHelper(const std::vector<std::string>& args,
                                                                   const HelperOutput& output,
                                                                   std::vector<std::string> extraEnv = {},
                                                                   fs::path workingDir = {}) {
  platform::ChildProcessSpec spec;
  spec.program = helperProgram();
  spec.args = args;
  spec.output = output.stream();
  spec.extraEnv = std::move(extraEnv);
  spec.workingDir = std::move(workingDir);
  return platform::startChildProcess(spec);
}

// What a helper run that ends by itself leaves: its exit code (nullopt when it did not end in
// time, and was then killed) and its output lines.
struct HelperRun {
  std::optional<int> exitCode;
  std::vector<std::string> lines;
  std::string error;  // why it could not be started
};

inline HelperRun runHelper(const std::vector<std::string>& args) {
  HelperOutput output;
  auto child = startHelper(args, output);
  if (!child) return {std::nullopt, {}, child.error().message};
  HelperRun run;
  if ((*child)->waitForExit(kHelperLimit)) {
    run.exitCode = (*child)->exitCode();
  } else {
    (void)(*child)->kill();
  }
  run.lines = output.lines();
  return run;
}

}  // namespace tavrix::win32test
