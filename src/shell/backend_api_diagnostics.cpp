// The support page's network tools: the diagnostic report, the repair, the routing check, the
// external route test and the DNS list, forwarded to the manager.
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/webview.h"
#include "shell/backend_api.h"

namespace tavrix {

namespace {

// Unwraps the checked list or throws its message as std::invalid_argument. The table lambdas call
// it while evaluating the method's argument, so a bad list ends the call before the manager is
// asked.
std::vector<std::string> stringListArgument(const Json& args, std::size_t index) {
  Result<std::vector<std::string>> list = platform::stringListArg(args, index);
  if (!list) throw std::invalid_argument(list.error().message);
  return std::move(*list);
}

// toJson is picked by overload for the row type, so a new report row needs only its own toJson. No
// rows gives an empty array here, while serverListToJson gives null.
template <typename Row>
Json rowsToJson(const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const Row& row : rows) out.push_back(toJson(row));
  return out;
}

}  // namespace

Json BackendAPI::RunNetworkDiagnostic() { return toJson(mgr->RunNetworkDiagnosticReport()); }

Json BackendAPI::RepairNetwork() { return mgr->RepairNetworkStack(); }

Json BackendAPI::DiagnoseRouting(const std::vector<std::string>& domains) {
  return rowsToJson(mgr->DiagnoseRouting(domains));
}

// The status is fixed and says nothing about the outcome of the test; LaunchExternalRouteTest
// hands back no value to this method.
Json BackendAPI::LaunchExternalRouteTest(const std::vector<std::string>& domains) {
  mgr->LaunchExternalRouteTest(domains);
  return Json{{"status", "ok"}};
}

Json BackendAPI::MeasureDnsPings() { return rowsToJson(mgr->MeasureDnsPings()); }

const std::vector<PageFunction>& diagnosticsPageFunctions() {
  using A = BackendAPI;
  // Built once, on the first call, so the returned reference stays valid afterwards. An entry
  // without kInBackground keeps PageFunction's default of false: the external route test starts on
  // the UI thread, the other four run on a background task.
  static const std::vector<PageFunction> functions = {
      {"api_runNetworkDiagnostic", 0, [](A& a, const Json&) { return a.RunNetworkDiagnostic(); }, kInBackground},
      {"api_repairNetwork", 0, [](A& a, const Json&) { return a.RepairNetwork(); }, kInBackground},
      {"api_diagnoseRouting", 1,
       [](A& a, const Json& args) { return a.DiagnoseRouting(stringListArgument(args, 0)); }, kInBackground},
      {"api_launchExternalRouteTest", 1,
       [](A& a, const Json& args) { return a.LaunchExternalRouteTest(stringListArgument(args, 0)); }},
      {"api_measureDnsPings", 0, [](A& a, const Json&) { return a.MeasureDnsPings(); }, kInBackground},
  };
  return functions;
}

}  // namespace tavrix
