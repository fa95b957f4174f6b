#include "winnet/tun_record.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/json.h"
#include "common/log.h"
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

Json readRecord() {
  const auto text = platform::readFile(recordPath());
  if (!text) return Json::object();
  auto parsed = parseJson(*text);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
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

void restoreInterface(const std::string& key, const Json& entry) {
  int index = 0;
  try {
    index = std::stoi(key);
  } catch (const std::exception&) {
    return;
  }
  if (index < 1 || !entry.is_object()) return;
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
