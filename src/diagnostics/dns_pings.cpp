// The DNS list with an answer time per choice: each resolver (the system choice: the physical
// gateway) is asked one A query at the same time as the others. A resolver that does not answer
// within the wait gets -1.
#include <chrono>
#include <thread>
#include <vector>

#include "coreconfig/dns_section.h"
#include "diagnostics/dns_lookup.h"
#include "manager/xray_manager.h"
#include "profile/build_profile.h"
#include "winnet/physical_route.h"

namespace tavrix {

namespace {

constexpr std::string_view kSystemChoice = "system";

std::vector<DnsOption> dnsOptionTable() {
  const auto row = [](const char* id, const char* name, std::string address, const char* badge,
                      const char* description) { return DnsOption{id, name, std::move(address), badge, description, 0}; };
  return {
      row("quad9", "Quad9 (Рекомендуется)", remoteResolverAddress("quad9"), "Защита от угроз",
          "Блокирует фишинг, малварь и шпионские угрозы в реальном времени. Высочайшая кибербезопасность."),
      row("cloudflare", "Cloudflare 1.1.1.1", remoteResolverAddress("cloudflare"), "Минимальный пинг",
          "Минимальный пинг, глобальный охват и строгая политика конфиденциальности Zero-Logs."),
      row("google", "Google Public DNS", remoteResolverAddress("google"), "Высокая надёжность",
          "Глобальная распределённая инфраструктура Google с защитой от DNS-спуфинга."),
      row("adguard", "AdGuard DNS", remoteResolverAddress("adguard"), "Без рекламы",
          "Блокирует баннеры, трекеры и всплывающую рекламу на уровне DNS-запросов."),
      row(kSystemChoice.data(), "Системный (Провайдер)", "Автоматически", "По умолчанию",
          "Использовать стандартные DNS-серверы вашего интернет-подключения."),
  };
}

// Where the system choice is asked: the cached physical gateway, else the profile's usual home
// router address.
std::string systemResolverAddress() {
  const std::optional<PhysicalRouteInfo> route = GetCachedPhysicalRoute();
  if (route && !route->GatewayIP.empty()) return route->GatewayIP;
  return std::string(buildProfile().assumedHomeGateway);
}

int answerTime(const std::string& resolver, const DiagnosticOptions& options) {
  Result<DnsLookupAnswer> answer =
      lookupAddressAt(resolver, options.dnsPort, buildProfile().yandexShortDomain, options.dnsPing);
  if (!answer) return -1;
  return std::max(1, static_cast<int>(answer->elapsed.count()));
}

}  // namespace

std::vector<DnsOption> XrayManager::MeasureDnsPings() {
  std::vector<DnsOption> options = dnsOptionTable();
  {
    std::vector<std::jthread> probes;
    for (DnsOption& option : options) {
      const std::string resolver = option.ID == kSystemChoice ? systemResolverAddress() : option.Address;
      probes.emplace_back([&option, resolver, this] { option.PingMs = answerTime(resolver, diagnosticOptions); });
    }
  }
  return options;
}

}  // namespace tavrix
