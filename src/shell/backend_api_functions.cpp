// BackendAPI: the plain forwards to the manager and the platform, the SNI choices, and the table
// of the main page's functions with their binding.
#include <stdexcept>
#include <string>
#include <utility>

#include "common/app_version.h"
#include "common/text.h"
#include "manager/main_page.h"
#include "manager/page_events.h"
#include "manager/session_log.h"
#include "model/routing_rules.h"
#include "model/settings.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "profile/build_profile.h"
#include "shell/backend_api.h"
#include "shell/elevation.h"
#include "shell/tray_broker.h"
#include "shell/webview_host.h"
#include "subscription/server_cache.h"
#include "winnet/file_dialogs.h"
#include "winnet/running_processes.h"

namespace tavrix {

namespace {

Json statusOk() { return Json{{"status", "ok"}}; }

// A record encoded in its field order, as the page receives it.
Json pageValue(const OrderedJson& record) {
  // Written out and parsed again to turn one JSON type into the other. The replace handler puts a
  // substitute character where a string holds invalid UTF-8; the strict default would throw, and
  // one malformed server name would cost the page the whole list.
  return Json::parse(record.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

Json backupResultToJson(const BackupResult& result) {
  // All three fields are present in each answer. The error text is empty when no error was
  // recorded, and `done` is passed on separately, so the page has to read "success" and not infer
  // it from an empty error.
  return Json{{"success", result.done},
              {"filename", result.fileName},
              {"error", result.error ? result.error->message : std::string()}};
}

// A typed argument of a page call; a wrong one rejects the page's promise.
template <class T>
T argument(Result<T> value) {
  // Thrown, not returned: the call runs inside the function bound into the page, where an
  // exception becomes the rejection of the promise, with this message as its text.
  if (!value) throw std::invalid_argument(value.error().message);
  return std::move(*value);
}

// For checks that yield no value, such as the argument count. A Result<void> fits the template
// above too, but the language prefers a plain function on a tie, so this one is chosen.
void argument(const Result<void>& checked) {
  if (!checked) throw std::invalid_argument(checked.error().message);
}

int intArgument(const Json& args, std::size_t index) {
  return static_cast<int>(argument(platform::intArg(args, index)));
}

std::string stringArgument(const Json& args, std::size_t index) { return argument(platform::stringArg(args, index)); }

bool boolArgument(const Json& args, std::size_t index) { return argument(platform::boolArg(args, index)); }

// A balloon the page asks for: title, text and the error flag (anything but true is information).
Json ShowNotificationFromPage(const Json& args) {
  // Index 2 exists because the table gives this function an arity of 3 and the count is checked
  // before the call. The flag is lenient, so a number or null there means information, while a
  // title or text of the wrong type rejects the promise.
  const bool error = args.at(2).is_boolean() && args.at(2).get<bool>();
  ShowTrayNotification(stringArgument(args, 0), stringArgument(args, 1), error);
  return nullptr;  // the page's promise resolves with no value
}

}  // namespace

Json serverListToJson(const std::vector<ServerProfile>& servers) {
  if (servers.empty()) return nullptr;
  Json rows = Json::array();
  for (const ServerProfile& server : servers) rows.push_back(pageValue(serverProfileToJson(server)));
  return rows;
}

std::vector<SniOption> sniOptions() {
  const BuildProfile& profile = buildProfile();
  // The first field is the id. In the rows "auto", "default" and "custom" the domain field holds a
  // label for display and not a host name, so code that needs a real domain must go by the id
  // first. The other four take their host from the build profile, copied from its views into
  // strings of their own.
  return {
      {"auto", "Автовыбор", "Автоматический Failover",
       "Умное переключение между доверенными узлами Cloudflare при замедлении", "РЕКОМЕНДУЕТСЯ"},
      {"default", "По профилю", "По умолчанию из подписки", "Использовать оригинальный SNI, указанный в профиле сервера",
       "ПРОФИЛЬ"},
      {"cloudflare", std::string(profile.cloudflareMainHost), "Cloudflare Главный (Edge)",
       "Основной CDN-портал Cloudflare, максимальное доверие DPI", "НАДЁЖНЫЙ"},
      {"timeline", std::string(profile.cloudflareTimelineHost), "Cloudflare Timeline",
       "Высокоскоростной endpoint инфраструктуры Cloudflare", "СКОРОСТЬ"},
      {"radar", std::string(profile.cloudflareRadarHost), "Cloudflare Radar",
       "Глобальная телеметрия сети, устойчив к фильтрации ТСПУ", "АНТИ-DPI"},
      {"blog", std::string(profile.cloudflareBlogHost), "Cloudflare Blog",
       "Контентный узел Cloudflare, маскировка под чтение статей", "СТАБИЛЬНЫЙ"},
      {"custom", "Пользовательский", "Свой домен маскировки",
       "Указать собственный домен SNI (должен поддерживаться сервером)", "КАСТОМ"},
  };
}

Json toJson(const SniOption& option) {
  return Json{{"id", option.ID},
              {"domain", option.Domain},
              {"name", option.Name},
              {"description", option.Description},
              {"badge", option.Badge}};
}

Json BackendAPI::RefreshPings() { return serverListToJson(mgr->RefreshPings()); }

Json BackendAPI::GetRealTraffic() { return toJson(mgr->GetRealTraffic()); }

std::string BackendAPI::GetAppVersion() { return std::string(kAppVersion); }

// Only the map goes to the page; the rest of the manager's result is dropped here.
Json BackendAPI::SwitchProxyMode(bool tunWanted) { return mgr->SwitchProxyMode(tunWanted).map; }

// The table does not mark this call as a background one, so the dialog is opened from the page's
// UI thread, with the main window's handle as read at that moment.
std::string BackendAPI::BrowseProcessFile() { return SelectExecutableDialog(mainWindowHandle.load()); }

Json BackendAPI::GetRunningProcesses() { return Json(GetRunningUserProcesses()); }

std::string BackendAPI::GetClipboard() { return platform::getClipboardText(); }

bool BackendAPI::CopyToClipboard(const std::string& text) { return platform::setClipboardText(text); }

Json BackendAPI::GetSettings() { return pageValue(settingsToJson(mgr->GetSettings())); }

Json BackendAPI::SaveSettings(const Json& settings) {
  // Checked before the merge, so an array, a string or null rejects the promise and leaves the
  // settings untouched. The text counts arguments from one, while the code counts them from zero.
  if (!settings.is_object()) throw std::invalid_argument("argument 1 must be a settings object");
  // A refused merge rejects the promise too. On success the returned actions are not used here,
  // and the page learns only that the save went through.
  if (Result<SettingsActions> merged = mgr->MergeSettings(settings); !merged) {
    throw std::invalid_argument(merged.error().message);
  }
  return statusOk();
}

Json BackendAPI::OpenLogsFolder() {
  mgr->OpenLogsFolder();
  return statusOk();
}

Json BackendAPI::OpenLatestLog() {
  mgr->OpenLatestLogInNotepad();
  return statusOk();
}

std::string BackendAPI::GetLatestLog() { return mgr->GetLatestLog(); }

Json BackendAPI::OpenExternalUrl(const std::string& link) {
  const std::string target = trim(link);
  if (startsWith(target, "https://")) (void)ShellOpen(target);
  return statusOk();
}

bool BackendAPI::IsAdmin() { return platform::isUserAnAdmin(); }

// The namespace is needed: inside this method the bare name means the method itself, and the call
// would recurse. The page gets true or false, and the reason for a failure is dropped.
bool BackendAPI::RestartAsAdmin() { return tavrix::RestartAsAdmin().has_value(); }

Json BackendAPI::GetSniOptions() {
  Json rows = Json::array();
  for (const SniOption& option : sniOptions()) rows.push_back(toJson(option));
  return rows;
}

Json BackendAPI::ExportSettingsBackup() {
  return backupResultToJson(mgr->ExportSettingsBackup(mainWindowHandle.load()));
}

Json BackendAPI::ImportSettingsBackup() {
  return backupResultToJson(mgr->ImportSettingsBackup(mainWindowHandle.load()));
}

Json BackendAPI::UpdateGeoDatabases() {
  Result<Json> updated = mgr->UpdateGeoDatabases();
  // A failure is an ordinary answer with "success": false here, not a rejected promise. On success
  // the manager's own object is passed on unchanged, moved out of the Result.
  if (!updated) return Json{{"success", false}, {"error", updated.error().message}};
  return std::move(*updated);
}

Json BackendAPI::SyncRemoteSmartRules() {
  Result<bool> synced = mgr->SyncRemoteSmartRules();
  if (!synced) return Json{{"success", false}, {"updated", false}, {"error", synced.error().message}};
  // "updated" is a second answer beside "success": true with false means the sync worked and
  // changed nothing.
  return Json{{"success", true}, {"updated", *synced}};
}

Json BackendAPI::CheckLiveIP() { return mgr->CheckLiveIP(); }

Json BackendAPI::ForceRefreshLiveIP() { return mgr->ForceRefreshLiveIP(); }

Json BackendAPI::CheckClockSkew() { return mgr->CheckClockSkew(); }

std::string BackendAPI::GetRoutingGroups() { return mgr->GetRoutingGroups(); }

namespace {

// A save of the routing window changes the settings the main page holds: it reads them again.
Json toldToMainPage(Json saved) {
  // Two shapes count as a successful save, {"success": true} and {"status": "ok"}, because results
  // are built in both ways. The object test comes first, since value() throws on anything else. A
  // failed save sends no event, so the main page does not reload settings that have not changed,
  // and the answer itself goes back to the caller as it came.
  if (saved.is_object() && (saved.value("success", false) || saved.value("status", "") == "ok")) {
    runMainPageScript(pageEventScript(PageEvent::SettingsChanged));
  }
  return saved;
}

}  // namespace

// Saved first, announced second: the argument is evaluated before toldToMainPage() runs, so the
// main page reads the settings again only when the new groups are in place.
Json BackendAPI::SaveRoutingGroups(const std::string& text) { return toldToMainPage(mgr->SaveRoutingGroups(text)); }

std::string BackendAPI::GetDomainStrategy() { return mgr->GetDomainStrategy(); }

Json BackendAPI::SetDomainStrategy(const std::string& strategy) { return mgr->SetDomainStrategy(strategy); }

Json BackendAPI::SaveRoutesFile(const std::string& text) { return toldToMainPage(mgr->SaveRoutesFile(text)); }

std::string BackendAPI::GetRoutingPreset() { return defaultRoutingRules(); }

std::string BackendAPI::ExportRoutingRules() { return mgr->ExportRoutingRules(); }

Json BackendAPI::ImportRoutingRules(const std::string& text) { return mgr->ImportRoutingRules(text); }

const std::vector<PageFunction>& routingEditorFunctions() {
  using A = BackendAPI;
  // The lambdas capture nothing, which lets them convert to the plain function pointer in
  // PageFunction; whatever a call needs comes in through its two parameters. The table is built on
  // first use and shared by both pages, so a row added here appears in the main page and in the
  // routing window.
  static const std::vector<PageFunction> functions = {
      {"api_getRoutingGroups", 0, [](A& a, const Json&) { return Json(a.GetRoutingGroups()); }},
      {"api_saveRoutingGroups", 1, [](A& a, const Json& args) { return a.SaveRoutingGroups(stringArgument(args, 0)); }},
      {"api_getDomainStrategy", 0, [](A& a, const Json&) { return Json(a.GetDomainStrategy()); }},
      {"api_setDomainStrategy", 1, [](A& a, const Json& args) { return a.SetDomainStrategy(stringArgument(args, 0)); }},
      {"api_saveRoutesFile", 1, [](A& a, const Json& args) { return a.SaveRoutesFile(stringArgument(args, 0)); }},
      {"api_getRoutingPreset", 0, [](A& a, const Json&) { return Json(a.GetRoutingPreset()); }},
      {"api_exportRoutingRules", 0, [](A& a, const Json&) { return Json(a.ExportRoutingRules()); }},
      {"api_importRoutingRules", 1, [](A& a, const Json& args) { return a.ImportRoutingRules(stringArgument(args, 0)); }},
  };
  return functions;
}

const std::vector<PageFunction>& mainPageFunctions() {
  using A = BackendAPI;
  // A row without the fourth field runs on the UI thread, so a call that waits for the network or
  // for another process needs kInBackground, or the window stops responding meanwhile.
  // api_saveSubUrl has it because it may wait for the whole download bound, 12 seconds by default.
  // api_connect, api_disconnect and api_selectServer do without it, as they start tasks of their
  // own and return. Some names share one method: api_getStats and api_getRealTraffic, api_openUrl
  // and api_openExternalUrl, api_getPublicIP and api_checkLiveIP.
  static const std::vector<PageFunction> functions = {
      {"api_openRoutingWindow", 0, [](A& a, const Json&) { return a.OpenRoutingWindow(); }},
      {"api_updateGeoDatabases", 0, [](A& a, const Json&) { return a.UpdateGeoDatabases(); }, kInBackground},
      {"api_syncRemoteSmartRules", 0, [](A& a, const Json&) { return a.SyncRemoteSmartRules(); }, kInBackground},
      {"api_connect", 1, [](A& a, const Json& args) { return a.Connect(intArgument(args, 0)); }},
      {"api_disconnect", 0, [](A& a, const Json&) { return a.Disconnect(); }},
      {"api_selectServer", 1, [](A& a, const Json& args) { return a.SelectServer(intArgument(args, 0)); }},
      {"api_windowReady", 0, [](A& a, const Json&) { return a.WindowReady(); }},
      {"api_getServers", 0, [](A& a, const Json&) { return a.GetServers(); }},
      {"api_refreshPings", 0, [](A& a, const Json&) { return a.RefreshPings(); }},
      {"api_getSubUrl", 0, [](A& a, const Json&) { return Json(a.GetSubUrl()); }},
      {"api_saveSubUrl", 1, [](A& a, const Json& args) { return a.SaveSubUrl(stringArgument(args, 0)); },
       kInBackground},
      {"api_clearSub", 0, [](A& a, const Json&) { return a.ClearSub(); }, kInBackground},
      {"api_isRunning", 0, [](A& a, const Json&) { return Json(a.IsRunning()); }},
      {"api_switchProxyMode", 1, [](A& a, const Json& args) { return a.SwitchProxyMode(boolArgument(args, 0)); },
       kInBackground},
      {"api_isAutoConnecting", 0, [](A& a, const Json&) { return Json(a.IsAutoConnecting()); }},
      {"api_getSubInfo", 0, [](A& a, const Json&) { return a.GetSubInfo(); }},
      {"api_checkClockSkew", 0, [](A& a, const Json&) { return a.CheckClockSkew(); }, kInBackground},
      {"api_checkLiveIP", 0, [](A& a, const Json&) { return a.CheckLiveIP(); }},
      {"api_getPublicIP", 0, [](A& a, const Json&) { return a.CheckLiveIP(); }},
      {"api_getRealTraffic", 0, [](A& a, const Json&) { return a.GetRealTraffic(); }},
      {"api_getStats", 0, [](A& a, const Json&) { return a.GetRealTraffic(); }},
      {"api_refreshSubscription", 0, [](A& a, const Json&) { return a.RefreshSubscription(); }, kInBackground},
      {"api_getAppVersion", 0, [](A& a, const Json&) { return Json(a.GetAppVersion()); }},
      {"api_browseProcessFile", 0, [](A& a, const Json&) { return Json(a.BrowseProcessFile()); }},
      {"api_getRunningProcesses", 0, [](A& a, const Json&) { return a.GetRunningProcesses(); }},
      {"api_showNotification", 3, [](A&, const Json& args) { return ShowNotificationFromPage(args); }},
      {"api_getClipboard", 0, [](A& a, const Json&) { return Json(a.GetClipboard()); }},
      {"api_copyToClipboard", 1, [](A& a, const Json& args) { return Json(a.CopyToClipboard(stringArgument(args, 0))); }},
      {"api_getSettings", 0, [](A& a, const Json&) { return a.GetSettings(); }},
      {"api_saveSettings", 1, [](A& a, const Json& args) { return a.SaveSettings(args.at(0)); }},
      {"api_openLogsFolder", 0, [](A& a, const Json&) { return a.OpenLogsFolder(); }},
      {"api_openLatestLog", 0, [](A& a, const Json&) { return a.OpenLatestLog(); }},
      {"api_getLatestLog", 0, [](A& a, const Json&) { return Json(a.GetLatestLog()); }},
      {"api_openExternalUrl", 1, [](A& a, const Json& args) { return a.OpenExternalUrl(stringArgument(args, 0)); }},
      {"api_openUrl", 1, [](A& a, const Json& args) { return a.OpenExternalUrl(stringArgument(args, 0)); }},
      {"api_forceRefreshLiveIP", 0, [](A& a, const Json&) { return a.ForceRefreshLiveIP(); }, kInBackground},
      {"api_isAdmin", 0, [](A& a, const Json&) { return Json(a.IsAdmin()); }},
      {"api_restartAsAdmin", 0, [](A& a, const Json&) { return Json(a.RestartAsAdmin()); }},
      {"api_getSniOptions", 0, [](A& a, const Json&) { return a.GetSniOptions(); }},
      {"api_exportSettingsBackup", 0, [](A& a, const Json&) { return a.ExportSettingsBackup(); }},
      {"api_importSettingsBackup", 0, [](A& a, const Json&) { return a.ImportSettingsBackup(); }},
  };
  return functions;
}

void bindPageFunctions(platform::WebView& view, const std::shared_ptr<BackendAPI>& api,
                       const std::vector<PageFunction>& functions) {
  for (const PageFunction& function : functions) {
    // Holds its own copy of the row and a shared reference to the API object, so the object lives
    // at least as long as the view keeps the binding, whatever the caller does with its pointer.
    platform::BoundFunction call = [api, function](const Json& args) {
      // Runs before the row's call, which may then read its arguments by index.
      // api_showNotification with two arguments is rejected here and does not get as far as
      // args.at(2).
      argument(platform::expectArgCount(args, function.arity));
      return function.call(*api, args);
    };
    // Both ways of binding take the same callable, so the count check and the rejection on a bad
    // argument work alike on either thread.
    if (function.background) {
      view.bindBackground(function.name, std::move(call));
    } else {
      view.bind(function.name, std::move(call));
    }
  }
}

void BindBackendAPI(platform::WebView& view, std::shared_ptr<BackendAPI> api) {
  // The shared editor table comes first and the network tools third, ahead of the update
  // functions. Each table is bound by the same loop, so a new group of page functions needs its
  // own table and one more line here.
  bindPageFunctions(view, api, routingEditorFunctions());
  bindPageFunctions(view, api, mainPageFunctions());
  bindPageFunctions(view, api, diagnosticsPageFunctions());
  bindPageFunctions(view, api, updateFunctions());
}

}  // namespace tavrix
