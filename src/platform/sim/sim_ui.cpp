// Simulated message boxes and file dialogs: nothing is shown; every call is recorded in the
// state file, and file dialogs answer from the queue the tests fill.
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"
#include "platform/ui.h"

namespace tavrix::platform {

namespace {

const char* kindName(FileDialogSpec::Kind kind) { return kind == FileDialogSpec::Kind::Save ? "save" : "open"; }

// Takes the first queued answer; an empty queue answers "" (the user cancelled).
std::string popDialogAnswer(Json& state) {
  Json& answers = state["dialogAnswers"];
  if (!answers.is_array() || answers.empty()) {
    answers = Json::array();
    return {};
  }
  std::string answer = answers.front().is_string() ? answers.front().get<std::string>() : std::string();
  answers.erase(answers.begin());
  return answer;
}

}  // namespace

namespace {

// A process's DPI awareness is set once; later calls are refused, as Windows refuses them.
std::atomic<bool> dpiAwarenessSet{false};

void recordIdentity(std::string_view call, Json value) {
  sim::detail::appendRecord("appIdentity", Json{{"pid", currentProcessId()}, {"call", call}, {"value", std::move(value)}});
}

}  // namespace

bool setProcessDpiAwarenessPerMonitorV2() {
  if (dpiAwarenessSet.exchange(true)) {
    sim::detail::setLastErrorText("Access is denied.");
    return false;
  }
  recordIdentity("SetProcessDpiAwarenessContext", "per-monitor-v2");
  return true;
}

bool setProcessDpiAware() {
  recordIdentity("SetProcessDPIAware", true);
  dpiAwarenessSet = true;
  return true;
}

bool setCurrentProcessAppUserModelId(std::string_view id) {
  recordIdentity("SetCurrentProcessExplicitAppUserModelID", id);
  return true;
}

int messageBox(Hwnd /*owner*/, std::string_view text, std::string_view caption, std::uint32_t style) {
  sim::detail::appendRecord("messageBoxes", Json{{"caption", caption}, {"text", text}, {"style", style}});
  std::fprintf(stderr, "[MessageBox] %.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  return kIdOk;
}

std::string fileDialog(Hwnd /*owner*/, const FileDialogSpec& spec) {
  std::string answer;
  sim::withState([&](Json& state) { answer = popDialogAnswer(state); });
  sim::detail::appendRecord("fileDialogs", Json{{"kind", kindName(spec.kind)}, {"title", spec.title}, {"answer", answer}});
  return answer;
}

}  // namespace tavrix::platform
