// The main page's network tools as the page calls them: bound names, argument checks and the
// shapes of their answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/sim/sim_host.h"
#include "shell/backend_api.h"
#include "shell/new_manager.h"
#include "support/fake_webview.h"
#include "support/temp_dir.h"

namespace tavrix::testing {
namespace {

using namespace std::chrono_literals;

class DiagnosticsBindingView : public FakeWebView {
 public:
  DiagnosticsBindingView() : FakeWebView(0, 0) {}
  // Keeps each bound function under its name so that a test can call it as the page would. Binding
  // a name again replaces the earlier function.
  void bind(std::string_view name, platform::BoundFunction fn) override { functions[std::string(name)] = std::move(fn); }
  std::map<std::string, platform::BoundFunction> functions;
};

class DiagnosticsBindingTest : public ::testing::Test {
 protected:
  void SetUp() override { BindBackendAPI(view, api); }
  void TearDown() override {
    // Background tasks must finish before the manager is shut down, since they may still be using
    // it.
    EXPECT_TRUE(api->waitForBackgroundTasks(30s));
    m->shutdownForTests();
  }
  // Members are built in this order and destroyed in reverse: the simulated host exists before the
  // manager and outlives it, and the manager must exist before the API is created from it.
  ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
  std::shared_ptr<BackendAPI> api = BackendAPI::create(m);
  DiagnosticsBindingView view;
};

TEST_F(DiagnosticsBindingTest, TheToolsAnswerThePageWithTheirShapes) {
  m->diagnosticOptions.dnsPing = 50ms;
  const Json rows = view.functions.at("api_measureDnsPings")(Json::array());
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), 5u);
  for (const char* key : {"id", "name", "address", "badge", "description", "pingMs"}) {
    EXPECT_TRUE(rows[0].contains(key)) << key;
  }

  // The outer array holds the arguments and the inner one is the first argument, a list with one
  // entry.
  EXPECT_EQ(view.functions.at("api_launchExternalRouteTest")(Json::array({Json::array({"example.test"})})),
            (Json{{"status", "ok"}}));
  EXPECT_EQ(sim::consoleStarts().size(), 1u);

  const Json repaired = view.functions.at("api_repairNetwork")(Json::array());
  EXPECT_EQ(repaired.at("success"), true);
  EXPECT_EQ(repaired.at("vpnActive"), false);

  // Two entries go in and one row comes out, for portal.ru, so the first entry gets no row.
  const Json routed = view.functions.at("api_diagnoseRouting")(Json::array({Json::array({"", "portal.ru"})}));
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].at("domain"), "portal.ru");
  EXPECT_EQ(routed[0].at("targetRoute"), "DIRECT (Прямое подключение)");
  EXPECT_EQ(routed[0].at("success"), false);

  // The lists are checked as a typed host does.
  EXPECT_THROW(view.functions.at("api_diagnoseRouting")(Json::array({"portal.ru"})), std::exception);
  // A bare string in place of a list, a missing argument and a lone number all have to surface as
  // exceptions to the caller.
  EXPECT_THROW(view.functions.at("api_launchExternalRouteTest")(Json::array()), std::exception);
  EXPECT_THROW(view.functions.at("api_runNetworkDiagnostic")(Json::array({1})), std::exception);
}

}  // namespace
}  // namespace tavrix::testing
