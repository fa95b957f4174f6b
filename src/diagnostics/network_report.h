#pragma once
// The pieces of the network diagnostic report that decide its texts: the masked key, where a
// node is checked, the summary rules and the plain-text report.
#include <string>
#include <string_view>
#include <vector>

#include "model/diagnostics_types.h"
#include "model/server_types.h"

namespace tavrix {

inline constexpr std::string_view kDiagSummaryAllOk = "OK (Все сетевые шлюзы и узлы доступны)";
inline constexpr std::string_view kDiagSummaryNoLink = "CRITICAL: Нет физической сети на ПК";
inline constexpr std::string_view kDiagSummaryGatewayDown = "WARN: Российский шлюз СПб недоступен";

// The subscription key as the report shows it: "Не установлен" when empty; otherwise the part
// after the last "/" (trailing slashes dropped), as "..." and its last 8 bytes when it is longer,
// else "********".
std::string maskSubscriptionKey(std::string_view subUrl);

// Where a node is checked: the port and camouflage name of the first server whose lower-cased
// name holds the node's word and neither "tamsel" nor "pulse"; port 8450 when that port is below
// 1 or there is no such server; the node's default camouflage name when the server has no SNI.
struct NodeProbeTarget {
  int port = 0;
  std::string serverName;
  bool operator==(const NodeProbeTarget&) const = default;
};
NodeProbeTarget nodeProbeTarget(const std::vector<ServerProfile>& servers, std::string_view nodeWord,
                                std::string_view defaultServerName);

// Which nodes failed, in the report's order velcor, dramon, kyravel.
struct NodeFailures {
  bool velcor = false;
  bool dramon = false;
  bool kyravel = false;
};
// The summary after the node and DNS checks: only an untouched summary changes (all nodes down,
// some down by label, or DNS down).
std::string summaryAfterChecks(const std::string& summary, const NodeFailures& failed, bool dnsFailed);

// The plain-text report of a filled report, lines ending in CR LF.
std::string buildDiagnosticLogText(const NetworkDiagReport& report);

}  // namespace tavrix
