// The simulated registry, kept in the state file so every process of the host sees it.
//
// state["registry"] holds two stores: "HKLM" (the machine) and "HKU" (one hive per user SID).
// Hive::CurrentUser is the calling user's hive inside "HKU", as on Windows, where HKCU is a view
// of HKEY_USERS\<SID>. A key is {"keys": {Name: key...}, "values": {Name: {"type", "data"}}};
// names compare case-insensitively and keep the spelling they were first created with.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/registry.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::platform {

namespace {

using sim::detail::objectMember;

constexpr const char* kTypeString = "sz";
constexpr const char* kTypeDword = "dword";

// The hives Windows always has loaded under HKEY_USERS besides the logged-on user's.
constexpr const char* kWellKnownUserHives[] = {".DEFAULT", "S-1-5-18", "S-1-5-19", "S-1-5-20"};

// S-1-5-21-<machine>-<RID>: the three machine words come from the machine GUID, the relative ID
// from the user name, so a user keeps the SID across processes and restarts of the host.
std::string sidFor(const std::string& guid, const std::string& user) {
  std::string hex;
  for (char c : guid) {
    if (c != '-') hex.push_back(c);
  }
  hex.resize(24, '0');
  auto word = [&](int i) { return std::stoul(hex.substr(static_cast<std::size_t>(i) * 8, 8), nullptr, 16); };
  const unsigned long rid = 1001 + sim::detail::fnv1a(user) % 8999;
  return strf("S-1-5-21-%lu-%lu-%lu-%lu", word(0), word(1), word(2), rid);
}

std::string currentSid(Json& state) { return sidFor(sim::detail::machineGuidIn(state), sim::userName()); }

Json newKey() { return Json{{"keys", Json::object()}, {"values", Json::object()}}; }

Json& subKeys(Json& key) { return objectMember(key, "keys"); }
Json& values(Json& key) { return objectMember(key, "values"); }

// The member of `table` whose name matches case-insensitively, or end().
Json::iterator findNamed(Json& table, std::string_view name) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (iequalsAscii(it.key(), name)) return it;
  }
  return table.end();
}

Json* findSubKey(Json& key, std::string_view name) {
  Json& table = subKeys(key);
  auto it = findNamed(table, name);
  return it == table.end() ? nullptr : &*it;
}

Json& addSubKey(Json& key, std::string_view name) {
  if (Json* existing = findSubKey(key, name)) return *existing;
  Json& created = subKeys(key)[std::string(name)];
  created = newKey();
  return created;
}

Json& machineStore(Json& registry, Json& state) {
  if (registry.contains("HKLM") && registry["HKLM"].is_object()) return registry["HKLM"];
  // A new machine comes with its identity where Windows keeps it.
  Json& store = registry["HKLM"] = newKey();
  Json& cryptography = addSubKey(addSubKey(addSubKey(store, "SOFTWARE"), "Microsoft"), "Cryptography");
  values(cryptography)["MachineGuid"] = {{"type", kTypeString}, {"data", sim::detail::machineGuidIn(state)}};
  return store;
}

Json& usersStore(Json& registry, Json& state) {
  if (!registry.contains("HKU") || !registry["HKU"].is_object()) {
    Json& store = registry["HKU"] = newKey();
    for (const char* sid : kWellKnownUserHives) addSubKey(store, sid);
  }
  Json& store = registry["HKU"];
  addSubKey(store, currentSid(state));  // the logged-on user's hive is always loaded
  return store;
}

// Where a key path of `hive` starts: the store, and the components in front of the caller's.
struct HiveRoot {
  Json* store;
  std::vector<std::string> prefix;
};

HiveRoot hiveRoot(Json& state, Hive hive) {
  Json& registry = objectMember(state, "registry");
  switch (hive) {
    case Hive::LocalMachine:
      return {&machineStore(registry, state), {}};
    case Hive::Users:
      return {&usersStore(registry, state), {}};
    case Hive::CurrentUser:
      break;
  }
  return {&usersStore(registry, state), {currentSid(state)}};
}

// "A\B\C" -> {A, B, C}; "" is the hive itself; one trailing backslash is accepted.
Result<std::vector<std::string>> splitKeyPath(std::string_view key) {
  std::vector<std::string> parts;
  if (key.empty()) return parts;
  if (key.back() == '\\') key.remove_suffix(1);
  parts = split(key, '\\');
  for (const auto& part : parts) {
    if (part.empty()) return fail(sim::detail::kTextBadPathname);
  }
  return parts;
}

struct KeyLocation {
  std::vector<std::string> path;  // full path from the store, prefix included
  Json* store = nullptr;
};

Result<KeyLocation> locate(Json& state, Hive hive, std::string_view key) {
  auto parts = splitKeyPath(key);
  if (!parts) return std::unexpected(parts.error());
  HiveRoot base = hiveRoot(state, hive);
  KeyLocation location{std::move(base.prefix), base.store};
  location.path.insert(location.path.end(), parts->begin(), parts->end());
  return location;
}

Result<Json*> openKey(Json& state, Hive hive, std::string_view key) {
  auto location = locate(state, hive, key);
  if (!location) return std::unexpected(location.error());
  Json* node = location->store;
  for (const auto& part : location->path) {
    node = findSubKey(*node, part);
    if (node == nullptr) return fail(sim::detail::kTextFileNotFound);
  }
  return node;
}

Result<Json*> createKey(Json& state, Hive hive, std::string_view key) {
  auto location = locate(state, hive, key);
  if (!location) return std::unexpected(location.error());
  Json* node = location->store;
  for (std::size_t i = 0; i < location->path.size(); ++i) {
    const std::string& part = location->path[i];
    Json* next = findSubKey(*node, part);
    // Directly under HKEY_USERS only loaded hives exist; nobody creates one there.
    if (next == nullptr && i == 0 && hive == Hive::Users) return fail(sim::detail::kTextAccessDenied);
    node = next ? next : &addSubKey(*node, part);
  }
  return node;
}

enum class KeyAccess { Open, Create };

// Runs fn on the value table of a key under the state lock; a key that cannot be opened (or
// created) gives its error and fn does not run.
template <class T, class Fn>
Result<T> withValueTable(Hive hive, std::string_view key, KeyAccess access, Fn fn) {
  Result<T> outcome = fail(sim::detail::kTextFileNotFound);
  sim::withState([&](Json& state) {
    auto node = access == KeyAccess::Create ? createKey(state, hive, key) : openKey(state, hive, key);
    outcome = node ? fn(values(**node)) : Result<T>(std::unexpected(node.error()));
  });
  return outcome;
}

Result<void> setValue(Hive hive, std::string_view key, std::string_view name, Json typedValue) {
  return withValueTable<void>(hive, key, KeyAccess::Create, [&](Json& table) -> Result<void> {
    auto existing = findNamed(table, name);
    if (existing != table.end()) {
      *existing = std::move(typedValue);
    } else {
      table[std::string(name)] = std::move(typedValue);
    }
    return ok();
  });
}

// The stored {"type","data"} of a value, checked against the expected type.
Result<Json> getValue(Hive hive, std::string_view key, std::string_view name, const char* type) {
  return withValueTable<Json>(hive, key, KeyAccess::Open, [&](Json& table) -> Result<Json> {
    auto it = findNamed(table, name);
    if (it == table.end()) return fail(sim::detail::kTextFileNotFound);
    if (!it->is_object() || it->value("type", std::string()) != type || !it->contains("data")) {
      return fail(sim::detail::kTextUnsupportedType);
    }
    return (*it)["data"];
  });
}

std::vector<std::string> sortedNames(const Json& table) {
  std::vector<std::string> names;
  for (auto it = table.begin(); it != table.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return toLowerAscii(a) < toLowerAscii(b); });
  return names;
}

std::vector<std::string> listNames(Hive hive, std::string_view key, Json& (*table)(Json&)) {
  std::vector<std::string> names;
  sim::withState([&](Json& state) {
    if (auto node = openKey(state, hive, key)) names = sortedNames(table(**node));
  });
  return names;
}

}  // namespace

Result<void> regCreateKey(Hive hive, std::string_view key) {
  Result<void> outcome;
  sim::withState([&](Json& state) {
    if (auto node = createKey(state, hive, key); !node) outcome = std::unexpected(node.error());
  });
  return outcome;
}

Result<void> regSetString(Hive hive, std::string_view key, std::string_view name, std::string_view value) {
  return setValue(hive, key, name, Json{{"type", kTypeString}, {"data", std::string(value)}});
}

Result<void> regSetDword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value) {
  return setValue(hive, key, name, Json{{"type", kTypeDword}, {"data", value}});
}

Result<std::string> regGetString(Hive hive, std::string_view key, std::string_view name) {
  auto data = getValue(hive, key, name, kTypeString);
  if (!data) return std::unexpected(data.error());
  if (!data->is_string()) return fail(sim::detail::kTextInvalidData);
  return data->get<std::string>();
}

Result<std::uint32_t> regGetDword(Hive hive, std::string_view key, std::string_view name) {
  auto data = getValue(hive, key, name, kTypeDword);
  if (!data) return std::unexpected(data.error());
  if (!data->is_number_unsigned() || data->get<std::uint64_t>() > UINT32_MAX) {
    return fail(sim::detail::kTextInvalidData);
  }
  return data->get<std::uint32_t>();
}

bool regKeyExists(Hive hive, std::string_view key) {
  bool exists = false;
  sim::withState([&](Json& state) { exists = openKey(state, hive, key).has_value(); });
  return exists;
}

Result<void> regDeleteValue(Hive hive, std::string_view key, std::string_view name) {
  return withValueTable<void>(hive, key, KeyAccess::Open, [&](Json& table) -> Result<void> {
    auto it = findNamed(table, name);
    if (it == table.end()) return fail(sim::detail::kTextFileNotFound);
    table.erase(it);
    return ok();
  });
}

Result<void> regDeleteTree(Hive hive, std::string_view key) {
  Result<void> outcome;
  sim::withState([&](Json& state) {
    auto location = locate(state, hive, key);
    if (!location) {
      outcome = std::unexpected(location.error());
      return;
    }
    // A hive itself (HKLM, or a user's hive under HKEY_USERS) cannot be deleted.
    const std::size_t hiveDepth = hive == Hive::LocalMachine ? 0 : 1;
    if (location->path.size() <= hiveDepth) {
      outcome = fail(sim::detail::kTextAccessDenied);
      return;
    }
    Json* parent = location->store;
    for (std::size_t i = 0; i + 1 < location->path.size() && parent != nullptr; ++i) {
      parent = findSubKey(*parent, location->path[i]);
    }
    if (parent == nullptr) {
      outcome = fail(sim::detail::kTextFileNotFound);
      return;
    }
    Json& table = subKeys(*parent);
    auto it = findNamed(table, location->path.back());
    if (it == table.end()) {
      outcome = fail(sim::detail::kTextFileNotFound);
      return;
    }
    table.erase(it);
  });
  return outcome;
}

std::vector<std::string> regValueNames(Hive hive, std::string_view key) { return listNames(hive, key, values); }

std::vector<std::string> regSubKeyNames(Hive hive, std::string_view key) { return listNames(hive, key, subKeys); }

}  // namespace tavrix::platform

namespace tavrix::sim {

std::string userSid() {
  std::string sid;
  withState([&](Json& state) { sid = platform::currentSid(state); });
  return sid;
}

}  // namespace tavrix::sim
