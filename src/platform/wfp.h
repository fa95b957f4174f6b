#pragma once
// The Windows Filtering Platform, as much of it as the kill switch needs: a session with the base
// filtering engine (not dynamic, so what it adds outlives the process), transactions, a provider
// and a sublayer of the client's own, filters at the ALE connect and receive/accept layers of both
// address families, and the listing and removal of a sublayer's filters.
//
// Windows decides a packet at a layer sublayer by sublayer: within a sublayer the matching filter
// of the highest weight decides; across sublayers a block wins over a permit, unless a sublayer of
// higher weight has already given a hard permit (a filter with the action right cleared).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

// A GUID in its registry text form, braces included: "{6c4f2a1e-...}".
using WfpKey = std::string;

enum class WfpLayer { ConnectV4, ConnectV6, RecvAcceptV4, RecvAcceptV6 };
enum class WfpAction { Block, Permit };

// An address and its prefix length ("10.0.0.0", 8); IPv4 or IPv6 as the filter's layer.
struct WfpPrefix {
  std::string address;
  int length = 0;
  bool operator==(const WfpPrefix&) const = default;
};

// A filter's conditions; each one set must match (a filter without conditions matches all).
struct WfpConditions {
  std::string appId;                    // FWPM_CONDITION_ALE_APP_ID, from wfpAppIdFromFileName
  std::optional<WfpPrefix> remote;      // FWPM_CONDITION_IP_REMOTE_ADDRESS
  std::optional<WfpPrefix> local;       // FWPM_CONDITION_IP_LOCAL_ADDRESS
  std::optional<int> remotePort;        // FWPM_CONDITION_IP_REMOTE_PORT
  std::optional<int> protocol;          // FWPM_CONDITION_IP_PROTOCOL: 6 TCP, 17 UDP
  std::optional<int> localInterface;    // FWPM_CONDITION_IP_LOCAL_INTERFACE, by interface index
  bool loopback = false;                // FWPM_CONDITION_FLAGS has FWP_CONDITION_FLAG_IS_LOOPBACK
  bool operator==(const WfpConditions&) const = default;
};

struct WfpFilter {
  std::string name;
  WfpLayer layer = WfpLayer::ConnectV4;
  WfpAction action = WfpAction::Block;
  // The weight range 0-15 (an FWP_UINT8 weight; the engine fills in the low bits).
  int weight = 0;
  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT: the action cannot be overridden by a lower sublayer.
  bool hard = false;
  WfpConditions conditions;
  bool operator==(const WfpFilter&) const = default;
};

// A filter as the engine lists it.
struct WfpListedFilter {
  std::uint64_t id = 0;
  WfpKey sublayer;
  WfpFilter filter;
};

struct WfpProvider {
  WfpKey key;
  std::string name;
};
struct WfpSublayer {
  WfpKey key;
  WfpKey provider;
  std::string name;
  int weight = 0;  // 0-65535: sublayers of a higher weight are evaluated first
};

// One session with the base filtering engine (FwpmEngineOpen0 without FWPM_SESSION_FLAG_DYNAMIC).
// The calls between begin() and commit() apply together or not at all; a session closed with a
// transaction open aborts it. Errors name the call and the Windows error code.
class WfpSession {
 public:
  virtual ~WfpSession() = default;
  virtual Result<void> begin() = 0;
  virtual Result<void> commit() = 0;
  virtual Result<void> abort() = 0;
  // Both succeed when the key is already there.
  virtual Result<void> addProvider(const WfpProvider& provider) = 0;
  virtual Result<void> addSublayer(const WfpSublayer& sublayer) = 0;
  // The filter in this sublayer, owned by this provider; its id.
  virtual Result<std::uint64_t> addFilter(const WfpKey& provider, const WfpKey& sublayer, const WfpFilter& filter) = 0;
  virtual Result<void> deleteFilter(std::uint64_t id) = 0;
  // Fails while the sublayer still holds filters (FWP_E_IN_USE); succeeds when it is not there.
  virtual Result<void> deleteSublayer(const WfpKey& sublayer) = 0;
  // Every filter of the sublayer at the four layers above.
  virtual Result<std::vector<WfpListedFilter>> filtersOf(const WfpKey& sublayer) = 0;
  // Whether the sublayer exists.
  virtual Result<bool> hasSublayer(const WfpKey& sublayer) = 0;
};

Result<std::unique_ptr<WfpSession>> openWfpSession();

// FwpmGetAppIdFromFileName0: the program's application id (its device path, as the engine matches
// it), which a filter's appId condition takes. Fails for a file that does not exist.
Result<std::string> wfpAppIdFromFileName(const std::filesystem::path& program);

}  // namespace tavrix::platform
