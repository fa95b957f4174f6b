// The external route test: a console script that asks the built-in sites and the user's hosts
// with the system's curl, in a window of its own, so that the user sees the result outside the
// client. Only plain host names of the user's ever reach the script (see isSafeRouteTestEntry).
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "diagnostics/route_diagnosis.h"
#include "manager/xray_manager.h"
#include "model/settings.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptName = "route_diag.bat";
constexpr std::string_view kProbeFileName = ".diag_probe";
constexpr std::size_t kMaxHostLength = 252;

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
bool isLetterOrDigit(char c) { return isHostCharacter(c) && c != '.' && c != '-'; }

// One curl line. The "%%" of the "-w" format is how a batch file writes the single "%" curl
// expects; "\n" stays two characters, which curl's "-w" turns into a line break.
std::string curlLine(const RouteTestScriptInput& input, const std::string& host, bool userEntry) {
  const std::string format = "curl.exe -s -o NUL -w \"      Ответ: HTTP %%{http_code} (%%{time_total}с)\\n\" ";
  if (input.connection == RouteTestConnection::Disconnected) {
    return format + "--max-time 3 \"https://" + host + "\" || echo       " +
           (userEntry ? "Ошибка" : "Недоступно напрямую");
  }
  const std::string proxy = input.connection == RouteTestConnection::Proxy ? "--proxy http://127.0.0.1:18809 " : "";
  return format + proxy + "--max-time 4 \"https://" + host + "\" || echo       " +
         (userEntry ? "Ошибка" : "Ошибка соединения через VPN");
}

std::string statusLine(RouteTestConnection connection) {
  switch (connection) {
    case RouteTestConnection::Tun: return "echo   [СТАТУС]  VPN АКТИВЕН (Режим: Wintun L3 адаптер)";
    case RouteTestConnection::Proxy: return "echo   [СТАТУС]  VPN АКТИВЕН (Локальный прокси: 127.0.0.1:18809)";
    case RouteTestConnection::Disconnected: break;
  }
  return "echo   [СТАТУС]  VPN НЕ АКТИВЕН (Прямое подключение)";
}

// The executable's folder when the client runs elevated and may write there; else appDir.
fs::path scriptFolder(const fs::path& appDir, const fs::path& exeDir) {
  if (!platform::isUserAnAdmin() || exeDir.empty()) return appDir;
  const fs::path probe = exeDir / kProbeFileName;
  if (!platform::writeFile(probe, "1")) return appDir;
  std::error_code ec;
  fs::remove(probe, ec);
  return exeDir;
}

}  // namespace

bool isSafeRouteTestEntry(std::string_view entry) {
  const std::string host = trim(entry);
  if (host.size() < 2 || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    if (!isHostCharacter(c)) return false;
  }
  if (!isLetterOrDigit(host.front()) || !isLetterOrDigit(host.back())) return false;
  const std::string lower = toLowerAscii(host);
  return !containsAscii(lower, "geosite") && !containsAscii(lower, "geoip");
}

std::string buildRouteTestScript(const RouteTestScriptInput& input) {
  const std::string heavy = "echo " + std::string(70, '=');
  const std::string light = "echo " + std::string(70, '-');
  std::vector<std::string> lines = {"@echo off", "chcp 65001 >nul", "title Tavrix VPN - Проверка маршрутизации",
                                    "color 0b", "cls", heavy,
                                    "echo               Tavrix VPN - Проверка маршрутизации                    ",
                                    heavy, "echo.", statusLine(input.connection), "echo   [РЕЖИМ]   " + input.modeLabel,
                                    "echo.", "echo   Тестирование доступности узлов через curl:", light};
  for (const ProbeSite& site : input.sites) {
    const std::string host(site.host);
    lines.push_back(strf("echo   Проверка: %.*s (%s)...", static_cast<int>(site.label.size()), site.label.data(),
                         host.c_str()));
    lines.push_back(curlLine(input, host, false));
    lines.push_back("echo.");
  }
  for (const std::string& entry : input.userEntries) {
    if (!isSafeRouteTestEntry(entry)) continue;
    const std::string host = trim(entry);
    lines.push_back("echo   Пользовательский узел: " + host + "...");
    lines.push_back(curlLine(input, host, true));
    lines.push_back("echo.");
  }
  lines.insert(lines.end(), {light, "echo   Диагностика завершена.",
                             "echo   Нажмите любую клавишу для закрытия этого окна...", "pause >nul"});
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

void XrayManager::LaunchExternalRouteTest(const std::vector<std::string>& domains) {
  const fs::path folder = scriptFolder(appDir, exeDir);
  RouteTestScriptInput input;
  {
    std::lock_guard lock(mu);
    const bool tun = settings.TunMode && platform::isUserAnAdmin();
    input.connection = !isRunning ? RouteTestConnection::Disconnected
                                  : (tun ? RouteTestConnection::Tun : RouteTestConnection::Proxy);
    input.modeLabel = normalizeRoutingMode(settings.RoutingMode);
  }
  const BuildProfile& profile = buildProfile();
  input.sites.assign(profile.routeTestSites.begin(), profile.routeTestSites.end());
  input.userEntries = domains;
  const fs::path script = folder / kScriptName;
  if (Result<void> written = platform::writeFile(script, buildRouteTestScript(input)); !written) {
    logEvent("[RouteTest] Could not write %s: %s", utf8Text(script).c_str(), written.error().message.c_str());
    return;
  }
  const std::string commandLine =
      "cmd.exe /c \"start \"Tavrix - Диагностика маршрутизации\" \"" + utf8Text(script) + "\"\"";
  if (Result<void> started = platform::startInNewConsole("cmd.exe", commandLine); !started) {
    logEvent("[RouteTest] Could not open the route test window: %s", started.error().message.c_str());
  }
}

}  // namespace tavrix
