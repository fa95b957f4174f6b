// Windows Defender Firewall's state through its COM policy object (INetFwPolicy2): on or off per
// profile, the current profiles, and whether group policy keeps local rules from applying.
#include "platform/win32/win32_defines.h"
// after the defines:
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <netfw.h>
#include <objbase.h>

#include <array>
#include <utility>

#include "common/text.h"
#include "platform/firewall_state.h"

namespace tavrix::platform {

namespace {

constexpr std::array<std::pair<NET_FW_PROFILE_TYPE2, const char*>, 3> kProfiles = {{
    {NET_FW_PROFILE2_DOMAIN, "domain"},
    {NET_FW_PROFILE2_PRIVATE, "private"},
    {NET_FW_PROFILE2_PUBLIC, "public"},
}};

// netfw.h's keys, which MinGW's uuid library does not carry.
constexpr CLSID kClsidNetFwPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr IID kIidNetFwPolicy2 = {0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};

std::unexpected<Error> failedCall(const char* call, HRESULT hr) {
  return fail(strf("%s failed (0x%08lX)", call, static_cast<unsigned long>(hr)));
}

// COM for this thread for as long as it lives (a thread already in another apartment keeps it).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT hr_;
};

Result<FirewallState> readWith(INetFwPolicy2& policy) {
  long current = 0;
  if (HRESULT hr = policy.get_CurrentProfileTypes(&current); FAILED(hr)) {
    return failedCall("INetFwPolicy2::get_CurrentProfileTypes", hr);
  }
  FirewallState out;
  for (const auto& [type, name] : kProfiles) {
    VARIANT_BOOL enabled = VARIANT_TRUE;
    if (HRESULT hr = policy.get_FirewallEnabled(type, &enabled); FAILED(hr)) {
      return failedCall("INetFwPolicy2::get_FirewallEnabled", hr);
    }
    out.profiles.push_back({name, enabled != VARIANT_FALSE, (current & type) != 0});
  }
  NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
  if (HRESULT hr = policy.get_LocalPolicyModifyState(&modify); FAILED(hr)) {
    return failedCall("INetFwPolicy2::get_LocalPolicyModifyState", hr);
  }
  out.localRulesIgnored = modify == NET_FW_MODIFY_STATE_GP_OVERRIDE;
  return out;
}

}  // namespace

Result<FirewallState> readFirewallState() {
  ComScope com;
  INetFwPolicy2* policy = nullptr;
  if (HRESULT hr = CoCreateInstance(kClsidNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, kIidNetFwPolicy2,
                                    reinterpret_cast<void**>(&policy));
      FAILED(hr)) {
    return failedCall("CoCreateInstance(NetFwPolicy2)", hr);
  }
  auto state = readWith(*policy);
  policy->Release();
  return state;
}

}  // namespace tavrix::platform
