// The simulated host's filtering engine: providers, sublayers and filters kept in the state
// document (state["wfp"]), so that they outlive the process that added them as the filters of a
// session without FWPM_SESSION_FLAG_DYNAMIC do, and the arbitration of a packet over them.
#include "platform/sim/sim_wfp.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/sim_host.h"
#include "platform/sim/sim_internal.h"

namespace tavrix::sim::detail {

namespace {

using platform::WfpAction;
using platform::WfpFilter;
using platform::WfpLayer;
using platform::WfpPrefix;

// The Windows error codes the engine's functions return.
constexpr std::uint32_t kErrorAccessDenied = 5;
// The four-digit codes are Win32 errors and the 0x8032 ones belong to the filtering platform.
// failedCall puts them into the error text, the only form in which a caller of this engine gets
// them.
constexpr std::uint32_t kEptNotRegistered = 0x6D9;  // the base filtering engine is not running
constexpr std::uint32_t kFwpFilterNotFound = 0x80320003;
constexpr std::uint32_t kFwpProviderNotFound = 0x80320005;
constexpr std::uint32_t kFwpSublayerNotFound = 0x80320007;
constexpr std::uint32_t kFwpInUse = 0x8032000A;
constexpr std::uint32_t kFwpNoTxnInProgress = 0x8032000D;
constexpr std::uint32_t kFwpTxnInProgress = 0x8032000E;

// The code is padded to eight hex digits, so a refused filter change reads "FwpmFilterAdd0 failed
// (0x00000005)".
std::unexpected<Error> failedCall(const char* call, std::uint32_t code) {
  return fail(strf("%s failed (0x%08X)", call, code));
}

// These spellings are the stored form of a layer in the state document. Changing one makes filters
// already stored under the old spelling read back as ConnectV4, the fallback in filterFrom.
const char* layerName(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::ConnectV4: return "connect-v4";
    case WfpLayer::ConnectV6: return "connect-v6";
    case WfpLayer::RecvAcceptV4: return "recv-accept-v4";
    case WfpLayer::RecvAcceptV6: return "recv-accept-v6";
  }
  return "?";
}

// Tries each layer through layerName, so the spellings exist in one place. A new layer has to be
// added to this list as well, or its stored name is not recognised.
std::optional<WfpLayer> layerFrom(const std::string& name) {
  for (WfpLayer layer : {WfpLayer::ConnectV4, WfpLayer::ConnectV6, WfpLayer::RecvAcceptV4, WfpLayer::RecvAcceptV6}) {
    if (name == layerName(layer)) return layer;
  }
  return std::nullopt;
}

// A missing condition is written as null and prefixFrom reads null back as missing, so "no
// condition" survives the round trip.
Json prefixJson(const std::optional<WfpPrefix>& prefix) {
  if (!prefix) return nullptr;
  return Json{{"address", prefix->address}, {"length", prefix->length}};
}

// A length of 0, also the default when the member is missing, is a real condition: it holds for
// each address of the prefix's family.
std::optional<WfpPrefix> prefixFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  return WfpPrefix{j.value("address", ""), j.value("length", 0)};
}

// Null and other non-integers mean "no condition". That keeps a stored 0 apart from an absent
// value.
std::optional<int> intFrom(const Json& j) {
  if (!j.is_number_integer()) return std::nullopt;
  return j.get<int>();
}

Json optionalInt(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

// Flattens the conditions next to the filter's own fields; filterFrom reads the same member names,
// so both must change together. The sublayer key stored here is the only link between a filter and
// its sublayer.
Json filterJson(std::uint64_t id, const std::string& provider, const std::string& sublayer, const WfpFilter& f) {
  const auto& c = f.conditions;
  return Json{{"id", id},
              {"provider", provider},
              {"sublayer", sublayer},
              {"name", f.name},
              {"layer", layerName(f.layer)},
              {"action", f.action == WfpAction::Block ? "block" : "permit"},
              {"weight", f.weight},
              {"hard", f.hard},
              {"appId", c.appId},
              {"remote", prefixJson(c.remote)},
              {"local", prefixJson(c.local)},
              {"remotePort", optionalInt(c.remotePort)},
              {"protocol", optionalInt(c.protocol)},
              {"localInterface", optionalInt(c.localInterface)},
              {"loopback", c.loopback}};
}

// Reads what filterJson wrote and puts a default in place of missing members. The id, provider and
// sublayer have no place in WfpFilter, so callers take them from the entry itself.
WfpFilter filterFrom(const Json& j) {
  WfpFilter f;
  f.name = j.value("name", "");
  f.layer = layerFrom(j.value("layer", "")).value_or(WfpLayer::ConnectV4);
  // Only the exact word "permit" permits; a missing or unknown action reads as a block.
  f.action = j.value("action", "") == "permit" ? WfpAction::Permit : WfpAction::Block;
  f.weight = j.value("weight", 0);
  f.hard = j.value("hard", false);
  f.conditions.appId = j.value("appId", "");
  // The null default stands for a missing member, which prefixFrom and intFrom turn into "no
  // condition".
  f.conditions.remote = prefixFrom(j.value("remote", Json()));
  f.conditions.local = prefixFrom(j.value("local", Json()));
  f.conditions.remotePort = intFrom(j.value("remotePort", Json()));
  f.conditions.protocol = intFrom(j.value("protocol", Json()));
  f.conditions.localInterface = intFrom(j.value("localInterface", Json()));
  f.conditions.loopback = j.value("loopback", false);
  return f;
}

// The engine's part of a state document, with its three lists.
Json engineOf(const Json& state) {
  // The result is a copy: changing it has no effect until a caller stores it back under
  // state["wfp"].
  Json engine = Json::object();
  if (const Json* found = findMember(state, "wfp"); found != nullptr && found->is_object()) engine = *found;
  // Replaces a missing or malformed list with an empty one, so the rest of the code can index and
  // iterate all three without checking.
  for (const char* list : {"providers", "sublayers", "filters"}) {
    if (!engine.contains(list) || !engine[list].is_array()) engine[list] = Json::array();
  }
  // Numbering starts at 1 because an entry without an id reads as 0. The explicit unsigned type
  // matters: a plain 1 would be stored as a signed number and fail this same check next time.
  if (!engine.contains("nextId") || !engine["nextId"].is_number_unsigned()) engine["nextId"] = std::uint64_t{1};
  return engine;
}

// Keys compare without regard to ASCII case. The pointer leads into the given list and holds only
// while that list exists and is not changed.
const Json* entryWithKey(const Json& list, const std::string& key) {
  for (const Json& entry : list) {
    if (iequalsAscii(entry.value("key", ""), key)) return &entry;
  }
  return nullptr;
}

bool prefixHolds(const WfpPrefix& prefix, const IpAddress& address) {
  const auto network = parseIp(prefix.address);
  // A prefix that does not parse, or is of the other address family, matches no address.
  if (!network || network->isV4() != address.isV4()) return false;
  const int offset = address.isV4() ? 96 : 0;  // IPv4 is held in its mapped form
  for (int bit = 0; bit < prefix.length; ++bit) {
    const int at = offset + bit;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (at % 8));
    if ((address.bytes[at / 8] & mask) != (network->bytes[at / 8] & mask)) return false;
  }
  return true;
}

// Each condition that is set must hold, and an unset one is passed over, so a filter without
// conditions matches every packet of its layer. The application id is compared exactly, case
// included.
bool matches(const WfpFilter& f, const WfpPacket& p) {
  const auto& c = f.conditions;
  if (f.layer != p.layer) return false;
  if (!c.appId.empty() && c.appId != p.appId) return false;
  if (c.remote && !prefixHolds(*c.remote, p.remote)) return false;
  if (c.local && !prefixHolds(*c.local, p.local)) return false;
  if (c.remotePort && *c.remotePort != p.remotePort) return false;
  if (c.protocol && *c.protocol != p.protocol) return false;
  if (c.localInterface && *c.localInterface != p.interfaceIndex) return false;
  if (c.loopback && !p.loopback) return false;
  return true;
}

// --- the session ---

class SimWfpSession final : public platform::WfpSession {
 public:
  // A transaction still open when the session ends is dropped; its changes were never written to
  // the state document.
  ~SimWfpSession() override { pending_.reset(); }

  Result<void> begin() override {
    if (pending_) return failedCall("FwpmTransactionBegin0", kFwpTxnInProgress);
    // The transaction works on its own copy of the engine. Until commit, its changes show only
    // through this session.
    pending_ = engineOf(readState());
    return ok();
  }
  Result<void> commit() override {
    if (!pending_) return failedCall("FwpmTransactionCommit0", kFwpNoTxnInProgress);
    Json engine = std::move(*pending_);
    // Moving the value out leaves the optional engaged, so without the reset the session would
    // still count as being in a transaction.
    pending_.reset();
    withState([&](Json& state) { state["wfp"] = std::move(engine); });
    return ok();
  }
  Result<void> abort() override {
    if (!pending_) return failedCall("FwpmTransactionAbort0", kFwpNoTxnInProgress);
    pending_.reset();
    return ok();
  }

  // Adding a key that exists already succeeds and leaves the stored entry as it was, so a setup
  // can be repeated.
  Result<void> addProvider(const platform::WfpProvider& provider) override {
    return change("FwpmProviderAdd0", [&](Json& engine) -> Result<void> {
      if (entryWithKey(engine["providers"], provider.key) == nullptr) {
        engine["providers"].push_back(Json{{"key", provider.key}, {"name", provider.name}});
      }
      return ok();
    });
  }

  // An existing key succeeds before the provider is looked at. A new sublayer may name no
  // provider, but one it names must have been added first.
  Result<void> addSublayer(const platform::WfpSublayer& sublayer) override {
    return change("FwpmSubLayerAdd0", [&](Json& engine) -> Result<void> {
      if (entryWithKey(engine["sublayers"], sublayer.key) != nullptr) return ok();
      if (!sublayer.provider.empty() && entryWithKey(engine["providers"], sublayer.provider) == nullptr) {
        return failedCall("FwpmSubLayerAdd0", kFwpProviderNotFound);
      }
      engine["sublayers"].push_back(Json{
          {"key", sublayer.key}, {"provider", sublayer.provider}, {"name", sublayer.name}, {"weight", sublayer.weight}});
      return ok();
    });
  }

  Result<std::uint64_t> addFilter(const platform::WfpKey& provider, const platform::WfpKey& sublayer,
                                  const WfpFilter& filter) override {
    std::uint64_t id = 0;
    auto added = change("FwpmFilterAdd0", [&](Json& engine) -> Result<void> {
      // The sublayer is checked first, so its error is the one reported when both are missing.
      // Both checks come before the id is taken, and a refused filter uses up no number.
      if (entryWithKey(engine["sublayers"], sublayer) == nullptr) return failedCall("FwpmFilterAdd0", kFwpSublayerNotFound);
      if (entryWithKey(engine["providers"], provider) == nullptr) return failedCall("FwpmFilterAdd0", kFwpProviderNotFound);
      // Deleting a filter does not free its id. The counter is part of the engine copy, though, so
      // ids handed out in an aborted transaction are handed out again.
      id = engine["nextId"].get<std::uint64_t>();
      engine["nextId"] = id + 1;
      engine["filters"].push_back(filterJson(id, provider, sublayer, filter));
      return ok();
    });
    if (!added) return std::unexpected(added.error());
    return id;
  }

  Result<void> deleteFilter(std::uint64_t id) override {
    return change("FwpmFilterDeleteById0", [&](Json& engine) -> Result<void> {
      auto& filters = engine["filters"];
      const auto before = filters.size();
      filters.erase(std::remove_if(filters.begin(), filters.end(),
                                   [&](const Json& f) { return f.value("id", std::uint64_t{0}) == id; }),
                    filters.end());
      // An unchanged size means that no entry had this id.
      if (filters.size() == before) return failedCall("FwpmFilterDeleteById0", kFwpFilterNotFound);
      return ok();
    });
  }

  Result<void> deleteSublayer(const platform::WfpKey& sublayer) override {
    return change("FwpmSubLayerDeleteByKey0", [&](Json& engine) -> Result<void> {
      // A sublayer cannot go while a filter still refers to it, so its filters have to be deleted
      // first.
      for (const Json& f : engine["filters"]) {
        if (iequalsAscii(f.value("sublayer", ""), sublayer)) return failedCall("FwpmSubLayerDeleteByKey0", kFwpInUse);
      }
      auto& list = engine["sublayers"];
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const Json& s) { return iequalsAscii(s.value("key", ""), sublayer); }),
                 list.end());
      return ok();
    });
  }

  // Reads through current(), so changes of the open transaction are included. Unlike the changes,
  // reading asks for no administrator rights.
  Result<std::vector<platform::WfpListedFilter>> filtersOf(const platform::WfpKey& sublayer) override {
    const Json engine = current();
    std::vector<platform::WfpListedFilter> out;
    for (const Json& f : engine["filters"]) {
      if (!iequalsAscii(f.value("sublayer", ""), sublayer)) continue;
      out.push_back({f.value("id", std::uint64_t{0}), f.value("sublayer", ""), filterFrom(f)});
    }
    return out;
  }

  Result<bool> hasSublayer(const platform::WfpKey& sublayer) override {
    return entryWithKey(current()["sublayers"], sublayer) != nullptr;
  }

 private:
  Json current() const { return pending_ ? *pending_ : engineOf(readState()); }

  // One change of the engine: in the open transaction, or applied at once (an implicit one).
  template <class Fn>
  Result<void> change(const char* call, Fn&& fn) {
    // The rights are checked on each change and not in begin or commit, so a caller without them
    // can open a transaction but put nothing in it.
    if (!platform::isUserAnAdmin()) return failedCall(call, kErrorAccessDenied);
    // A failing step leaves the transaction open; the caller decides whether to abort. The steps
    // check before they modify, so a refused one leaves the copy as it was.
    if (pending_) return fn(*pending_);
    Result<void> outcome = ok();
    withState([&](Json& state) {
      Json engine = engineOf(state);
      outcome = fn(engine);
      // Stored only on success, so a refused change leaves the state document's engine untouched.
      if (outcome) state["wfp"] = std::move(engine);
    });
    return outcome;
  }

  // Holds a value exactly while a transaction is open.
  std::optional<Json> pending_;
};

}  // namespace

// Picks one deciding filter per sublayer: with a block of weight 5 and a permit of weight 9 both
// matching, the permit decides. Verdicts come in the stored order of the sublayers; arbitrate does
// the sorting.
std::vector<SublayerVerdict> wfpSublayerVerdicts(const Json& state, const WfpPacket& packet) {
  const Json engine = engineOf(state);
  std::vector<SublayerVerdict> verdicts;
  for (const Json& sublayer : engine["sublayers"]) {
    const std::string key = sublayer.value("key", "");
    std::optional<WfpFilter> decider;
    for (const Json& entry : engine["filters"]) {
      if (!iequalsAscii(entry.value("sublayer", ""), key)) continue;
      WfpFilter filter = filterFrom(entry);
      if (!matches(filter, packet)) continue;
      // Equal weights: the filter added first decides (the engine's order within a weight range).
      if (!decider || filter.weight > decider->weight) decider = std::move(filter);
    }
    // A sublayer without a matching filter gives no verdict at all, which differs from a permit: a
    // hard permit would end the evaluation.
    if (decider) verdicts.push_back({sublayer.value("weight", 0), decider->action, decider->hard});
  }
  return verdicts;
}

// With a soft permit at weight 100 and a block at 50, the loop goes on and ends in a block. If the
// permit at 100 is hard, it stops there and the packet passes. The stable sort keeps sublayers of
// equal weight in their given order.
WfpAction arbitrate(std::vector<SublayerVerdict> verdicts) {
  std::stable_sort(verdicts.begin(), verdicts.end(),
                   [](const SublayerVerdict& a, const SublayerVerdict& b) { return a.sublayerWeight > b.sublayerWeight; });
  WfpAction action = WfpAction::Permit;
  for (const SublayerVerdict& verdict : verdicts) {
    action = verdict.action;
    if (verdict.action == WfpAction::Block || verdict.hard) break;
  }
  return action;
}

// The path is lowered because matches compares ids exactly; two spellings of a path that differ
// only in ASCII case give the same id.
std::string simAppId(const std::string& programPath) {
  return "\\device\\harddiskvolume3\\" + toLowerAscii(programPath);
}

}  // namespace tavrix::sim::detail

namespace tavrix::platform {

Result<std::unique_ptr<WfpSession>> openWfpSession() {
  // The host counts as having a running engine unless setWfpAvailable(false) was called.
  if (!sim::detail::hostFlag("wfpAvailable", true)) return sim::detail::failedCall("FwpmEngineOpen0", sim::detail::kEptNotRegistered);
  return std::unique_ptr<WfpSession>(std::make_unique<sim::detail::SimWfpSession>());
}

Result<std::string> wfpAppIdFromFileName(const std::filesystem::path& program) {
  const auto info = fileInfo(program);
  // Code 2 is "file not found" in Windows; it is given for a directory as well, since only a
  // regular file has an application id.
  if (!info || info->kind != FileKind::File) return fail(strf("FwpmGetAppIdFromFileName0 failed (0x%08X)", 2u));
  return sim::detail::simAppId(utf8Text(program));
}

}  // namespace tavrix::platform

namespace tavrix::sim {

void setWfpAvailable(bool available) { detail::setHostValue("wfpAvailable", available); }

// Counts the filters in the state document, so those of a transaction not yet committed are left
// out.
int wfpFilterCount() { return static_cast<int>(detail::engineOf(readState())["filters"].size()); }

}  // namespace tavrix::sim
