// The Windows Filtering Platform through fwpuclnt: a non-dynamic session, transactions, the
// client's provider and sublayer, filters at the ALE connect and receive/accept layers, and the
// listing and removal of a sublayer's filters.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <fwpmu.h>
#include <rpc.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/netaddr.h"
#include "common/text.h"
#include "platform/wfp.h"

namespace tavrix::platform {

namespace {

using win32::narrow;
using win32::systemMessage;
using win32::widen;

// The layer and condition keys of fwpmu.h ("Filtering Layer Identifiers", "Filtering Condition
// Identifiers"), which MinGW's header leaves out.
constexpr GUID kLayerConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionLocalAddress = {0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57}};
constexpr GUID kConditionRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};

// Flags of fwpmtypes.h.
constexpr UINT32 kProviderPersistent = 0x00000001;  // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT32 kSublayerPersistent = 0x00000001;  // FWPM_SUBLAYER_FLAG_PERSISTENT
constexpr UINT32 kFilterPersistent = 0x00000001;    // FWPM_FILTER_FLAG_PERSISTENT
constexpr UINT32 kFilterClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr UINT32 kRpcAuthnWinNt = 10;                   // RPC_C_AUTHN_WINNT
constexpr UINT32 kEnumBatch = 64;

constexpr std::array<WfpLayer, 4> kLayers = {WfpLayer::ConnectV4, WfpLayer::ConnectV6, WfpLayer::RecvAcceptV4,
                                             WfpLayer::RecvAcceptV6};

const GUID& layerKey(WfpLayer layer) {
  switch (layer) {
    case WfpLayer::ConnectV4: return kLayerConnectV4;
    case WfpLayer::ConnectV6: return kLayerConnectV6;
    case WfpLayer::RecvAcceptV4: return kLayerRecvAcceptV4;
    case WfpLayer::RecvAcceptV6: return kLayerRecvAcceptV6;
  }
  return kLayerConnectV4;
}

bool isV6(WfpLayer layer) { return layer == WfpLayer::ConnectV6 || layer == WfpLayer::RecvAcceptV6; }

std::unexpected<Error> failedCall(const char* call, DWORD code) {
  return fail(strf("%s failed (0x%08lX): %s", call, static_cast<unsigned long>(code), systemMessage(code).c_str()));
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" to a GUID (UuidFromStringA takes it without braces).
Result<GUID> guidOf(const WfpKey& key) {
  std::string bare = key;
  if (bare.size() == 38 && bare.front() == '{' && bare.back() == '}') bare = bare.substr(1, 36);
  GUID guid{};
  if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(bare.data()), &guid) != RPC_S_OK) {
    return fail("not a GUID: \"" + key + "\"");
  }
  return guid;
}

std::string keyText(const GUID& guid) {
  return strf("{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned long>(guid.Data1),
              guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
              guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

// Storage for the values a filter's conditions point at, alive until FwpmFilterAdd0 returns.
struct ConditionStore {
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::string appId;
  FWP_BYTE_BLOB appBlob{};
  std::array<FWP_V4_ADDR_AND_MASK, 2> v4{};
  std::array<FWP_V6_ADDR_AND_MASK, 2> v6{};
  UINT64 luid = 0;
};

FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  return c;
}

Result<void> addPrefix(ConditionStore& store, const GUID& field, const WfpPrefix& prefix, bool v6, std::size_t slot) {
  const auto address = parseIp(prefix.address);
  if (!address || address->isV4() == v6) return fail("not an address of the layer's family: " + prefix.address);
  auto c = condition(field, FWP_MATCH_EQUAL);
  if (v6) {
    std::memcpy(store.v6[slot].addr, address->bytes.data(), 16);
    store.v6[slot].prefixLength = static_cast<UINT8>(prefix.length);
    c.conditionValue.type = FWP_V6_ADDR_MASK;
    c.conditionValue.v6AddrMask = &store.v6[slot];
  } else {
    const auto& b = address->bytes;
    store.v4[slot].addr = (UINT32{b[12]} << 24) | (UINT32{b[13]} << 16) | (UINT32{b[14]} << 8) | b[15];
    store.v4[slot].mask = prefix.length == 0 ? 0 : ~UINT32{0} << (32 - prefix.length);
    c.conditionValue.type = FWP_V4_ADDR_MASK;
    c.conditionValue.v4AddrMask = &store.v4[slot];
  }
  store.conditions.push_back(c);
  return ok();
}

Result<void> fillConditions(ConditionStore& store, const WfpFilter& filter) {
  const auto& w = filter.conditions;
  const bool v6 = isV6(filter.layer);
  store.conditions.reserve(7);
  if (!w.appId.empty()) {
    store.appId = w.appId;
    store.appBlob.size = static_cast<UINT32>(store.appId.size());
    store.appBlob.data = reinterpret_cast<UINT8*>(store.appId.data());
    auto c = condition(kConditionAppId, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    c.conditionValue.byteBlob = &store.appBlob;
    store.conditions.push_back(c);
  }
  if (w.remote) {
    if (auto added = addPrefix(store, kConditionRemoteAddress, *w.remote, v6, 0); !added) return added;
  }
  if (w.local) {
    if (auto added = addPrefix(store, kConditionLocalAddress, *w.local, v6, 1); !added) return added;
  }
  if (w.remotePort) {
    auto c = condition(kConditionRemotePort, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT16;
    c.conditionValue.uint16 = static_cast<UINT16>(*w.remotePort);
    store.conditions.push_back(c);
  }
  if (w.protocol) {
    auto c = condition(kConditionProtocol, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = static_cast<UINT8>(*w.protocol);
    store.conditions.push_back(c);
  }
  if (w.localInterface) {
    NET_LUID luid{};
    if (DWORD code = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(*w.localInterface), &luid); code != NO_ERROR) {
      return failedCall("ConvertInterfaceIndexToLuid", code);
    }
    store.luid = luid.Value;
    auto c = condition(kConditionLocalInterface, FWP_MATCH_EQUAL);
    c.conditionValue.type = FWP_UINT64;
    c.conditionValue.uint64 = &store.luid;
    store.conditions.push_back(c);
  }
  if (w.loopback) {
    auto c = condition(kConditionFlags, FWP_MATCH_FLAGS_ALL_SET);
    c.conditionValue.type = FWP_UINT32;
    c.conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    store.conditions.push_back(c);
  }
  return ok();
}

// What the listing gives back of a filter: its name, layer, action and weight range.
WfpListedFilter listedFilter(const FWPM_FILTER0& f, WfpLayer layer) {
  WfpListedFilter out;
  out.id = f.filterId;
  out.sublayer = keyText(f.subLayerKey);
  out.filter.name = f.displayData.name ? narrow(f.displayData.name) : std::string();
  out.filter.layer = layer;
  out.filter.action = f.action.type == FWP_ACTION_PERMIT ? WfpAction::Permit : WfpAction::Block;
  out.filter.hard = (f.flags & kFilterClearActionRight) != 0;
  if (f.effectiveWeight.type == FWP_UINT64 && f.effectiveWeight.uint64 != nullptr) {
    out.filter.weight = static_cast<int>(*f.effectiveWeight.uint64 >> 60);
  }
  return out;
}

class Win32WfpSession final : public WfpSession {
 public:
  explicit Win32WfpSession(HANDLE engine) : engine_(engine) {}
  ~Win32WfpSession() override { FwpmEngineClose0(engine_); }  // aborts an open transaction

  Result<void> begin() override { return check("FwpmTransactionBegin0", FwpmTransactionBegin0(engine_, 0)); }
  Result<void> commit() override { return check("FwpmTransactionCommit0", FwpmTransactionCommit0(engine_)); }
  Result<void> abort() override { return check("FwpmTransactionAbort0", FwpmTransactionAbort0(engine_)); }

  Result<void> addProvider(const WfpProvider& provider) override {
    auto key = guidOf(provider.key);
    if (!key) return std::unexpected(key.error());
    std::wstring name = widen(provider.name);
    FWPM_PROVIDER0 p{};
    p.providerKey = *key;
    p.displayData.name = name.data();
    p.flags = kProviderPersistent;
    return checkAdd("FwpmProviderAdd0", FwpmProviderAdd0(engine_, &p, nullptr));
  }

  Result<void> addSublayer(const WfpSublayer& sublayer) override {
    auto key = guidOf(sublayer.key);
    auto provider = guidOf(sublayer.provider);
    if (!key || !provider) return fail("the sublayer's or its provider's key is not a GUID");
    std::wstring name = widen(sublayer.name);
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = *key;
    s.displayData.name = name.data();
    s.flags = kSublayerPersistent;
    s.providerKey = &*provider;
    s.weight = static_cast<UINT16>(sublayer.weight);
    return checkAdd("FwpmSubLayerAdd0", FwpmSubLayerAdd0(engine_, &s, nullptr));
  }

  Result<std::uint64_t> addFilter(const WfpKey& provider, const WfpKey& sublayer, const WfpFilter& filter) override {
    auto providerKey = guidOf(provider);
    auto sublayerKey = guidOf(sublayer);
    if (!providerKey || !sublayerKey) return fail("the filter's provider or sublayer key is not a GUID");
    ConditionStore store;
    if (auto filled = fillConditions(store, filter); !filled) return std::unexpected(filled.error());
    std::wstring name = widen(filter.name);
    FWPM_FILTER0 f{};
    f.displayData.name = name.data();
    f.flags = kFilterPersistent | (filter.hard ? kFilterClearActionRight : 0);
    f.providerKey = &*providerKey;
    f.layerKey = layerKey(filter.layer);
    f.subLayerKey = *sublayerKey;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = static_cast<UINT8>(filter.weight);
    f.numFilterConditions = static_cast<UINT32>(store.conditions.size());
    f.filterCondition = store.conditions.empty() ? nullptr : store.conditions.data();
    f.action.type = filter.action == WfpAction::Permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 id = 0;
    if (DWORD code = FwpmFilterAdd0(engine_, &f, nullptr, &id); code != ERROR_SUCCESS) {
      return failedCall("FwpmFilterAdd0", code);
    }
    return id;
  }

  Result<void> deleteFilter(std::uint64_t id) override {
    return check("FwpmFilterDeleteById0", FwpmFilterDeleteById0(engine_, id));
  }

  Result<void> deleteSublayer(const WfpKey& sublayer) override {
    auto key = guidOf(sublayer);
    if (!key) return std::unexpected(key.error());
    const DWORD code = FwpmSubLayerDeleteByKey0(engine_, &*key);
    if (code == static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)) return ok();
    return check("FwpmSubLayerDeleteByKey0", code);
  }

  Result<std::vector<WfpListedFilter>> filtersOf(const WfpKey& sublayer) override {
    std::vector<WfpListedFilter> out;
    for (WfpLayer layer : kLayers) {
      if (auto listed = listLayer(layer, sublayer, out); !listed) return std::unexpected(listed.error());
    }
    return out;
  }

  Result<bool> hasSublayer(const WfpKey& sublayer) override {
    auto key = guidOf(sublayer);
    if (!key) return std::unexpected(key.error());
    FWPM_SUBLAYER0* found = nullptr;
    const DWORD code = FwpmSubLayerGetByKey0(engine_, &*key, &found);
    if (code == static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND)) return false;
    if (code != ERROR_SUCCESS) return failedCall("FwpmSubLayerGetByKey0", code);
    FwpmFreeMemory0(reinterpret_cast<void**>(&found));
    return true;
  }

 private:
  static Result<void> check(const char* call, DWORD code) {
    if (code != ERROR_SUCCESS) return failedCall(call, code);
    return ok();
  }
  // An object added again under its key is there already: that is success.
  static Result<void> checkAdd(const char* call, DWORD code) {
    if (code == static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) return ok();
    return check(call, code);
  }

  // The layer's filters, batch by batch (FwpmFilterCreateEnumHandle0, FwpmFilterEnum0), keeping
  // those of the sublayer.
  Result<void> listLayer(WfpLayer layer, const WfpKey& sublayer, std::vector<WfpListedFilter>& out) {
    FWPM_FILTER_ENUM_TEMPLATE0 query{};
    query.layerKey = layerKey(layer);
    query.enumType = FWP_FILTER_ENUM_OVERLAPPING;
    query.actionMask = 0xFFFFFFFF;
    HANDLE handle = nullptr;
    if (DWORD code = FwpmFilterCreateEnumHandle0(engine_, &query, &handle); code != ERROR_SUCCESS) {
      return failedCall("FwpmFilterCreateEnumHandle0", code);
    }
    Result<void> outcome = ok();
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 count = 0;
      if (DWORD code = FwpmFilterEnum0(engine_, handle, kEnumBatch, &entries, &count); code != ERROR_SUCCESS) {
        outcome = failedCall("FwpmFilterEnum0", code);
        break;
      }
      for (UINT32 i = 0; i < count; ++i) {
        if (iequalsAscii(keyText(entries[i]->subLayerKey), sublayer)) out.push_back(listedFilter(*entries[i], layer));
      }
      if (entries != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      if (count < kEnumBatch) break;
    }
    FwpmFilterDestroyEnumHandle0(engine_, handle);
    return outcome;
  }

  HANDLE engine_;
};

}  // namespace

Result<std::unique_ptr<WfpSession>> openWfpSession() {
  FWPM_SESSION0 session{};  // no FWPM_SESSION_FLAG_DYNAMIC: what the session adds stays
  HANDLE engine = nullptr;
  if (DWORD code = FwpmEngineOpen0(nullptr, kRpcAuthnWinNt, nullptr, &session, &engine); code != ERROR_SUCCESS) {
    return failedCall("FwpmEngineOpen0", code);
  }
  return std::unique_ptr<WfpSession>(std::make_unique<Win32WfpSession>(engine));
}

Result<std::string> wfpAppIdFromFileName(const std::filesystem::path& program) {
  FWP_BYTE_BLOB* blob = nullptr;
  if (DWORD code = FwpmGetAppIdFromFileName0(program.wstring().c_str(), &blob); code != ERROR_SUCCESS) {
    return failedCall("FwpmGetAppIdFromFileName0", code);
  }
  std::string id(reinterpret_cast<const char*>(blob->data), blob->size);
  FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return id;
}

}  // namespace tavrix::platform
