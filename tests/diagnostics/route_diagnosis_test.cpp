// The routing check against the service emulator (real libcurl and TLS on loopback), and the
// external route test: the script it writes, the console start it asks for, and the user entries
// that never reach either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "diagnostics/route_diagnosis.h"
#include "manager/xray_manager.h"
#include "platform/files.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_network_host.h"
#include "profile/build_profile.h"
#include "shell/new_manager.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"

namespace tavrix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class RouteDiagnosisTest : public ::testing::Test {
 protected:
  void TearDown() override { m->shutdownForTests(); }
  void setRootStatus(int status) { emulator.setScenarios({{"paths", {{"/", {{"status", status}, {"body", "x"}}}}}}); }

  testing::ScopedSimHost host;
  testing::ServiceEmulator emulator;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(RouteDiagnosisTest, EachEntryGetsItsRouteAddressAndAnswer) {
  struct Case {
    const char* name;
    std::string entry;
    int rootStatus;
    std::string domain;
    std::string_view route;
    std::string resolved;
    int status;
    bool success;
  };
  const std::vector<Case> cases = {
      {"an https address with a path is checked by its host; 403 counts", "  https://forbidden.probe.test/a/b?c=d ",
       403, "forbidden.probe.test", kRouteProxy, "127.0.0.1", 403, true},
      {"404 does not count", "missing.probe.test", 404, "missing.probe.test", kRouteProxy, "127.0.0.1", 404, false},
      {"a host the direct list mentions goes direct", "app.tavrix.test", 200, "app.tavrix.test", kRouteDirect,
       "127.0.0.1", 200, true},
      {"a .ru host goes direct; unreachable here", "http://portal.ru", 200, "portal.ru", kRouteDirect, "Не определен",
       0, false},
  };
  {
    std::lock_guard lock(m->mu);
    m->settings.CustomDirect = "domain:example.test\napp.tavrix.test\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setRootStatus(c.rootStatus);
    const std::vector<RouteDiagResult> results = m->DiagnoseRouting({"", c.entry, "   "});
    ASSERT_EQ(results.size(), 1u) << "empty entries are skipped";
    const RouteDiagResult& r = results[0];
    EXPECT_EQ(r.Domain, c.domain);
    EXPECT_EQ(r.TargetRoute, c.route);
    EXPECT_EQ(r.ResolvedIP, c.resolved);
    EXPECT_EQ(r.HTTPStatus, c.status);
    EXPECT_EQ(r.Success, c.success);
    if (c.status > 0) {
      EXPECT_EQ(r.Detail, strf("HTTP %d OK (%d ms)", c.status, r.LatencyMs));
    } else {
      EXPECT_THAT(r.Detail, StartsWith("Ошибка соединения: "));
    }
  }
}

TEST_F(RouteDiagnosisTest, WhileConnectedTheRequestGoesThroughTheCoreInbound) {
  {
    std::lock_guard lock(m->mu);
    m->isRunning = true;
  }
  // Nothing listens where the inbound is pointed: the request fails there and never reaches the
  // emulator directly.
  m->diagnosticOptions.tunnelProxy = "http://127.0.0.1:1";
  const std::size_t before = emulator.requests().size();
  const std::vector<RouteDiagResult> results = m->DiagnoseRouting({"app.tavrix.test"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].ResolvedIP, "Защищённый DNS Xray");
  EXPECT_EQ(results[0].HTTPStatus, 0);
  EXPECT_FALSE(results[0].Success);
  EXPECT_THAT(results[0].Detail, StartsWith("Ошибка соединения: "));
  EXPECT_EQ(emulator.requests().size(), before);
  std::lock_guard lock(m->mu);
  m->isRunning = false;
}

TEST(RouteTestEntries, OnlyPlainHostNamesAreSafe) {
  struct Case {
    std::string entry;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"example.com", true},
      {"  sub-domain.example.test  ", true},
      {"a1", true},
      {"a", false},
      {"evil.com & calc.exe", false},
      {"evil.com&calc", false},
      {"has space.com", false},
      {"quote\".com", false},
      {"percent%PATH%.com", false},
      {"caret^.com", false},
      {"pipe|more", false},
      {"geosite:category-ads", false},
      {"my.geosite.example", false},
      {"GEOIP.example", false},
      {"-leading.com", false},
      {"trailing.com.", false},
      {"https://example.com", false},
      {std::string(252, 'a'), true},
      {std::string(253, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isSafeRouteTestEntry(c.entry), c.safe) << "[" << c.entry << "]";
}

TEST(RouteTestScript, CurlLinesFollowTheConnection) {
  struct Case {
    RouteTestConnection connection;
    std::string status;
    std::string siteLine;
    std::string userLine;
  };
  const std::string w = "curl.exe -s -o NUL -w \"      Ответ: HTTP %%{http_code} (%%{time_total}с)\\n\" ";
  const std::vector<Case> cases = {
      {RouteTestConnection::Disconnected, "echo   [СТАТУС]  VPN НЕ АКТИВЕН (Прямое подключение)",
       w + "--max-time 3 \"https://site.test\" || echo       Недоступно напрямую",
       w + "--max-time 3 \"https://user.test\" || echo       Ошибка"},
      {RouteTestConnection::Proxy, "echo   [СТАТУС]  VPN АКТИВЕН (Локальный прокси: 127.0.0.1:18809)",
       w + "--proxy http://127.0.0.1:18809 --max-time 4 \"https://site.test\" || echo       Ошибка соединения через VPN",
       w + "--proxy http://127.0.0.1:18809 --max-time 4 \"https://user.test\" || echo       Ошибка"},
      {RouteTestConnection::Tun, "echo   [СТАТУС]  VPN АКТИВЕН (Режим: Wintun L3 адаптер)",
       w + "--max-time 4 \"https://site.test\" || echo       Ошибка соединения через VPN",
       w + "--max-time 4 \"https://user.test\" || echo       Ошибка"},
  };
  for (const Case& c : cases) {
    const std::string script = buildRouteTestScript(RouteTestScriptInput{
        c.connection, "global", {ProbeSite{"Сайт", "site.test"}}, {"user.test", "bad entry"}});
    const std::vector<std::string> lines = split(script, '\n');
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_EQ(lines[9], c.status + "\r");
    EXPECT_EQ(lines[10], "echo   [РЕЖИМ]   global\r");
    EXPECT_EQ(lines[14], "echo   Проверка: Сайт (site.test)...\r");
    EXPECT_EQ(lines[15], c.siteLine + "\r");
    EXPECT_EQ(lines[17], "echo   Пользовательский узел: user.test...\r");
    EXPECT_EQ(lines[18], c.userLine + "\r");
    EXPECT_EQ(lines[20], "echo " + std::string(70, '-') + "\r");
    EXPECT_THAT(script, Not(HasSubstr("bad entry")));
    EXPECT_THAT(script, StartsWith("@echo off\r\nchcp 65001 >nul\r\ntitle Tavrix VPN - Проверка маршрутизации\r\n"));
    EXPECT_THAT(script, ::testing::EndsWith("pause >nul\r\n"));
  }
}

class RouteTestLaunch : public ::testing::Test {
 protected:
  void TearDown() override { m->shutdownForTests(); }
  testing::ScopedSimHost host;
  std::shared_ptr<XrayManager> m = NewXrayManager();
};

TEST_F(RouteTestLaunch, HostileEntriesNeverReachTheScriptOrTheConsole) {
  sim::setAdmin(false);
  {
    std::lock_guard lock(m->mu);
    m->settings.RoutingMode = "weird";
  }
  const std::vector<std::string> hostile = {"evil.test & calc.exe", "x\" & del /q C:\\ & \"", "has space.test",
                                            "geosite:category-ru", "%COMSPEC%", "ok^&calc"};
  std::vector<std::string> entries = hostile;
  entries.push_back(" fine.example.test ");
  m->LaunchExternalRouteTest(entries);

  const std::filesystem::path script = m->appDir / "route_diag.bat";
  const Result<std::string> text = platform::readFile(script);
  ASSERT_TRUE(text) << text.error().message;
  for (const std::string& entry : hostile) EXPECT_THAT(*text, Not(HasSubstr(entry)));
  EXPECT_THAT(*text, Not(HasSubstr("calc"))) << "no piece of a hostile entry either";
  EXPECT_THAT(*text, HasSubstr("echo   Пользовательский узел: fine.example.test...\r\n"));
  EXPECT_THAT(*text, HasSubstr("echo   [РЕЖИМ]   smart\r\n")) << "an unknown mode is shown as smart";
  for (const ProbeSite& site : buildProfile().routeTestSites) {
    EXPECT_THAT(*text, HasSubstr(strf("echo   Проверка: %s (%s)...\r\n", std::string(site.label).c_str(),
                                      std::string(site.host).c_str())));
  }
  const std::vector<sim::ConsoleStartRecord> starts = sim::consoleStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "cmd.exe");
  EXPECT_EQ(starts[0].commandLine,
            "cmd.exe /c \"start \"Tavrix - Диагностика маршрутизации\" \"" + utf8Text(script) + "\"\"");
  EXPECT_THAT(sim::commandRuns(), IsEmpty()) << "nothing runs through the hidden-command runner";
}

}  // namespace
}  // namespace tavrix
