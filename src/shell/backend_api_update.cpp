// The main page's update functions: check, skip, perform, cancel, progress.
#include <future>
#include <stdexcept>

#include "common/log.h"
#include "common/task.h"
#include "platform/webview.h"
#include "shell/backend_api.h"

namespace tavrix {

namespace {

template <class T>
T updateArgument(Result<T> value) {
  if (!value) throw std::invalid_argument(value.error().message);
  return std::move(*value);
}

}  // namespace

Json BackendAPI::CheckUpdate() {
  // The window waits meanwhile: at most updateCheck, then "no update" (the check goes on alone).
  auto promise = std::make_shared<std::promise<UpdateInfo>>();
  std::future<UpdateInfo> result = promise->get_future();
  goTask("CheckUpdate", [promise, manager = mgr] { promise->set_value(manager->CheckForUpdates()); });
  if (result.wait_for(timings_.updateCheck) != std::future_status::ready) return toJson(UpdateInfo{});
  return toJson(result.get());
}

Json BackendAPI::SkipUpdate(std::int64_t versionCode) {
  mgr->SkipVersion(versionCode);
  return Json{{"status", "ok"}};
}

Json BackendAPI::PerformUpdate(const std::string& url) {
  background("PerformUpdate", [manager = mgr, url] {
    if (Result<void> done = manager->PerformUpdate(url); !done) logf("[Update] Update failed: %s", done.error().message.c_str());
  });
  return Json{{"status", "started"}, {"success", true}};
}

Json BackendAPI::CancelUpdate() {
  mgr->CancelUpdate();
  return Json{{"status", "cancelled"}, {"success", true}};
}

Json BackendAPI::GetUpdateProgress() { return toJson(mgr->GetUpdateProgress()); }

const std::vector<PageFunction>& updateFunctions() {
  using A = BackendAPI;
  static const std::vector<PageFunction> functions = {
      {"api_checkUpdate", 0, [](A& a, const Json&) { return a.CheckUpdate(); }, kInBackground},
      {"api_skipUpdate", 1, [](A& a, const Json& args) { return a.SkipUpdate(updateArgument(platform::intArg(args, 0))); }},
      {"api_performUpdate", 1,
       [](A& a, const Json& args) { return a.PerformUpdate(updateArgument(platform::stringArg(args, 0))); }},
      {"api_cancelUpdate", 0, [](A& a, const Json&) { return a.CancelUpdate(); }},
      {"api_getUpdateProgress", 0, [](A& a, const Json&) { return a.GetUpdateProgress(); }},
  };
  return functions;
}

}  // namespace tavrix
