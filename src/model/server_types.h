#pragma once
// Records of the server list and the subscription account.
#include <cstdint>
#include <string>

namespace tavrix {

// One server as shown in the page and stored in "servers_cache.json".
struct ServerProfile {
  int Index = 0;            // "index": position in the list from 0
  std::string Name;         // "name"
  std::string Address;      // "address": shown and probed
  int Port = 0;             // "port"
  int PingMs = -1;          // "pingMs": -1 = unreachable
  std::string Country;      // "country"
  std::string City;         // "city"
  int Load = 0;             // "load"
  bool Available = false;   // "available"
  std::string SNI;          // "sni": left out when empty
  bool operator==(const ServerProfile&) const = default;
};

// Subscription account information shown in the page.
struct SubInfo {
  std::int64_t ExpireUnix = 0;   // "expireUnix"
  std::string ExpireDate;        // "expireDate"
  int DaysLeft = 0;              // "daysLeft"
  std::string StatusText;        // "statusText"
  bool IsExpired = false;        // "isExpired"
  std::int64_t Upload = 0;       // "upload"
  std::int64_t Download = 0;     // "download"
  std::int64_t Total = 0;        // "total"
  std::string UploadStr;         // "uploadStr"
  std::string DownloadStr;       // "downloadStr"
  std::string TotalStr;          // "totalStr"
  std::string MonthlyDownStr;    // "monthlyDownStr"
  std::string MonthlyUpStr;      // "monthlyUpStr"
  std::string MonthlyTotalStr;   // "monthlyTotalStr"
  std::string LastUpdate;        // "lastUpdate"
  bool HasKey = false;           // "hasKey"
  bool FromService = false;      // "fromService": the service sent the account's figures (its header)
  bool operator==(const SubInfo&) const = default;
};

}  // namespace tavrix
