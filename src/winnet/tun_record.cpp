#include "winnet/tun_record.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
#include "common/netaddr.h"
#include "model/app_dirs.h"
#include "platform/files.h"
#include "platform/hidden_cmd.h"
#include "platform/network.h"

namespace tavrix {

namespace {

namespace fs = std::filesystem;

constexpr const char* kInterfaces = "interfaces";
constexpr const char* kHostRoutes = "serverHostRoutes";

struct FamilyName {
  int family;
  const char* key;  // the record's member and netsh's family word
};
constexpr std::array<FamilyName, 2> kFamilies = {{{platform::kFamilyIPv4, "ipv4"}, {platform::kFamilyIPv6, "ipv6"}}};

fs::path recordPath() { return GetSafeAppDir() / kTunRecordFile; }

// The record sits in the user's writable folder, so any process of the user can write it, and the
// elevated client acts on what it holds. A record is used only when every part of it is what a
// preparation writes: literal addresses, and settings of interfaces this host has.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
constexpr std::size_t kMaxRecordedRoutes = 256;

std::optional<platform::IpInterfaceRow> readRow(int family, int interfaceIndex);

bool interfaceExists(int interfaceIndex) {
  for (const FamilyName& family : kFamilies) {
    if (readRow(family.family, interfaceIndex)) return true;
  }
  const auto interfaces = platform::listInterfaces();
  return interfaces && std::any_of(interfaces->begin(), interfaces->end(),
                                   [&](const platform::NetInterface& i) { return i.Index == interfaceIndex; });
}

// The decimal index of a recorded interface ("12"): digits only, no sign, no leading zero.
std::optional<int> interfaceIndexOf(const std::string& key) {
  if (key.empty() || key.size() > 9 || key[0] == '0') return std::nullopt;
  if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoi(key);
}

bool isRecordedFamily(const Json& values) {
  if (!values.is_object() || values.size() != 2) return false;
  const auto send = values.find("weakHostSend");
  const auto forwarding = values.find("forwarding");
  return send != values.end() && send->is_boolean() && forwarding != values.end() && forwarding->is_boolean();
}

std::string interfacesProblem(const Json& interfaces) {
  if (!interfaces.is_object()) return "\"interfaces\" is not an object";
  for (const auto& [key, entry] : interfaces.items()) {
    const auto index = interfaceIndexOf(key);
    if (!index) return "interface \"" + key + "\" is not an interface index";
    if (!interfaceExists(*index)) return "interface " + key + " does not exist on this host";
    if (!entry.is_object() || entry.empty() || entry.size() > kFamilies.size()) {
      return "interface " + key + " holds no settings of its two families";
    }
    for (const auto& [familyKey, values] : entry.items()) {
      const bool known = std::any_of(kFamilies.begin(), kFamilies.end(),
                                     [&](const FamilyName& f) { return familyKey == f.key; });
      if (!known || !isRecordedFamily(values)) return "interface " + key + " has unknown settings \"" + familyKey + "\"";
    }
  }
  return {};
}

std::string hostRoutesProblem(const Json& routes) {
  if (!routes.is_array() || routes.size() > kMaxRecordedRoutes) return "\"serverHostRoutes\" is not a short list";
  for (const Json& address : routes) {
    const auto parsed = address.is_string() ? parseIp(address.get<std::string>()) : std::nullopt;
    if (!parsed || parsed->isUnspecified() || parsed->isMulticast()) {
      const std::string shown = address.is_string() ? "\"" + address.get<std::string>() + "\"" : "(not text)";
      return "server host route " + shown + " is not a host address";
    }
  }
  return {};
}

// Empty when the record is one a preparation could have written, else what is wrong with it.
std::string recordProblem(const Json& record) {
  if (!record.is_object()) return "it is not an object";
  for (const auto& [key, value] : record.items()) {
    std::string problem;
    if (key == kInterfaces) {
      problem = interfacesProblem(value);
    } else if (key == kHostRoutes) {
      problem = hostRoutesProblem(value);
    } else {
      problem = "it has an unknown member \"" + key + "\"";
    }
    if (!problem.empty()) return problem;
  }
  return {};
}

// The record when it can be trusted; an empty one when there is none or it is refused (nothing in a
// refused record is acted on, and the next write replaces it).
Json readRecord() {
  const auto text = platform::readFile(recordPath());
  if (!text) return Json::object();
  if (text->size() > kMaxRecordBytes) {
    logf("TUN: %s is refused: %zu bytes, more than a preparation writes; nothing in it is undone", kTunRecordFile,
         text->size());
    return Json::object();
  }
  auto parsed = parseJson(*text);
  const std::string problem = !parsed ? "it is not JSON" : recordProblem(*parsed);
  if (!problem.empty()) {
    logf("TUN: %s is refused (%s); nothing in it is undone", kTunRecordFile, problem.c_str());
    return Json::object();
  }
  return std::move(*parsed);
}

bool writeRecord(const Json& record) {
  if (auto written = platform::writeFileAtomic(recordPath(), record.dump(2)); !written) {
    logf("TUN: the record of the host's settings could not be written: %s", written.error().message.c_str());
    return false;
  }
  return true;
}

std::optional<platform::IpInterfaceRow> readRow(int family, int interfaceIndex) {
  if (!platform::ipInterfaceEntryApiAvailable()) return std::nullopt;
  platform::IpInterfaceRow row;
  row.Family = family;
  row.InterfaceIndex = static_cast<std::uint32_t>(interfaceIndex);
  if (platform::getIpInterfaceEntry(row) != 0) return std::nullopt;
  return row;
}

// Through the IP helper when it takes the row, else with netsh.
void writeBack(int interfaceIndex, const FamilyName& family, bool weakHostSend, bool forwarding) {
  platform::IpInterfaceRow row;
  row.Family = family.family;
  row.InterfaceIndex = static_cast<std::uint32_t>(interfaceIndex);
  row.WeakHostSend = weakHostSend;
  row.ForwardingEnabled = forwarding;
  if (platform::ipInterfaceEntryApiAvailable() && platform::setIpInterfaceEntry(row) == 0) return;
  const auto word = [](bool on) { return std::string(on ? "enabled" : "disabled"); };
  (void)platform::runHiddenCmd(std::chrono::milliseconds(1500), "netsh",
                               {"interface", family.key, "set", "interface", std::to_string(interfaceIndex),
                                "weakhostsend=" + word(weakHostSend), "forwarding=" + word(forwarding)});
}

// `entry` has passed recordProblem.
void restoreInterface(const std::string& key, const Json& entry) {
  const int index = interfaceIndexOf(key).value_or(0);
  if (index < 1) return;
  for (const FamilyName& family : kFamilies) {
    const auto values = entry.find(family.key);
    if (values == entry.end() || !values->is_object()) continue;
    writeBack(index, family, values->value("weakHostSend", false), values->value("forwarding", false));
  }
  logf("TUN: weak host send and forwarding of interface %d set back to what they were", index);
}

}  // namespace

bool RememberInterfaceHostModel(int interfaceIndex) {
  Json record = readRecord();
  Json& interfaces = record[kInterfaces];
  if (!interfaces.is_object()) interfaces = Json::object();
  const std::string key = std::to_string(interfaceIndex);
  if (interfaces.contains(key)) return true;
  Json entry = Json::object();
  for (const FamilyName& family : kFamilies) {
    const auto row = readRow(family.family, interfaceIndex);
    if (!row) {
      logf("TUN: the host model of interface %d could not be read; the teardown switches weak host send on instead",
           interfaceIndex);
      return false;
    }
    entry[family.key] = Json{{"weakHostSend", row->WeakHostSend}, {"forwarding", row->ForwardingEnabled}};
  }
  interfaces[key] = std::move(entry);
  return writeRecord(record);
}

void RememberServerHostRoutes(const std::vector<std::string>& addresses) {
  Json record = readRecord();
  record[kHostRoutes] = addresses;
  (void)writeRecord(record);
}

std::vector<std::string> RecordedServerHostRoutes() {
  const Json record = readRecord();
  std::vector<std::string> addresses;
  const auto list = record.find(kHostRoutes);
  if (list == record.end() || !list->is_array()) return addresses;
  for (const Json& address : *list) {
    if (address.is_string()) addresses.push_back(address.get<std::string>());
  }
  return addresses;
}

bool RestoreInterfaceHostModels() {
  Json record = readRecord();
  const auto interfaces = record.find(kInterfaces);
  if (interfaces == record.end() || !interfaces->is_object() || interfaces->empty()) return false;
  for (const auto& [key, entry] : interfaces->items()) restoreInterface(key, entry);
  record.erase(kInterfaces);
  (void)writeRecord(record);
  return true;
}

bool TunRecordExists() {
  std::error_code ec;
  return fs::exists(recordPath(), ec);
}

void ForgetTunRecord() {
  std::error_code ec;
  fs::remove(recordPath(), ec);
}

}  // namespace tavrix
