// Network information and the desktop user on Windows: IP helper, WinINet, Winsock, the shell's token.
// Winsock 2 and the IP helper types must come before <windows.h>; they include it themselves.
#include "platform/win32/win32_defines.h"
// after the defines:
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include "platform/win32/win32_internal.h"
// after windows.h:
#include <sddl.h>
#include <wininet.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interactive_user.h"
#include "platform/network.h"

#ifdef _MSC_VER
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "ws2_32.lib")
#endif

namespace tavrix::platform {

using win32::narrow;
using win32::systemFunction;
using win32::systemMessage;

// --- network information (iphlpapi and WinINet are looked up at run time) ---

namespace {

using GetBestRouteFn = DWORD(WINAPI*)(DWORD, DWORD, PMIB_IPFORWARDROW);
using GetAdaptersInfoFn = ULONG(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using InternetGetConnectedStateFn = BOOL(WINAPI*)(LPDWORD, DWORD);
using InternetSetOptionWFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);

// A fixed 16-character IP_ADDR_STRING field without its trailing NULs.
std::string addrField(const char (&field)[16]) { return std::string(field, ::strnlen(field, sizeof field)); }

std::string socketAddressText(const SOCKADDR* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::uint32_t getBestRoute(std::uint32_t destAddrNetworkOrder, std::uint32_t sourceAddrNetworkOrder,
                           IpForwardRow& row) {
  static const auto fn = systemFunction<GetBestRouteFn>(L"iphlpapi.dll", "GetBestRoute");
  if (fn == nullptr) return kErrorProcNotFound;
  MIB_IPFORWARDROW native{};
  const DWORD status = fn(destAddrNetworkOrder, sourceAddrNetworkOrder, &native);
  if (status != NO_ERROR) return status;
  row = IpForwardRow{native.dwForwardDest,    native.dwForwardMask,    native.dwForwardPolicy,
                     native.dwForwardNextHop, native.dwForwardIfIndex, static_cast<std::uint32_t>(native.dwForwardType),
                     static_cast<std::uint32_t>(native.dwForwardProto), native.dwForwardAge,
                     native.dwForwardNextHopAS, native.dwForwardMetric1, native.dwForwardMetric2,
                     native.dwForwardMetric3, native.dwForwardMetric4, native.dwForwardMetric5};
  return NO_ERROR;
}

AdaptersInfoAnswer getAdaptersInfo() {
  static const auto fn = systemFunction<GetAdaptersInfoFn>(L"iphlpapi.dll", "GetAdaptersInfo");
  if (fn == nullptr) return {kErrorProcNotFound, {}};
  ULONG size = 0;
  fn(nullptr, &size);
  if (size == 0) return {ERROR_NO_DATA, {}};
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  const ULONG status = fn(first, &size);
  if (status != ERROR_SUCCESS) return {status, {}};
  AdaptersInfoAnswer answer;
  for (const IP_ADAPTER_INFO* a = first; a != nullptr; a = a->Next) {
    AdapterInfo info;
    info.Index = a->Index;
    info.AdapterName = std::string(a->AdapterName, ::strnlen(a->AdapterName, sizeof a->AdapterName));
    info.Description = std::string(a->Description, ::strnlen(a->Description, sizeof a->Description));
    for (const IP_ADDR_STRING* ip = &a->IpAddressList; ip != nullptr; ip = ip->Next) {
      info.IpAddresses.push_back(addrField(ip->IpAddress.String));
      info.IpMasks.push_back(addrField(ip->IpMask.String));
    }
    for (const IP_ADDR_STRING* gw = &a->GatewayList; gw != nullptr; gw = gw->Next) {
      info.Gateways.push_back(addrField(gw->IpAddress.String));
    }
    answer.adapters.push_back(std::move(info));
  }
  return answer;
}

Result<std::vector<NetInterface>> listInterfaces() {
  static const auto fn = systemFunction<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (fn == nullptr) return fail(systemMessage(ERROR_PROC_NOT_FOUND));
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    status = fn(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (status != ERROR_SUCCESS) return fail("GetAdaptersAddresses: " + systemMessage(status));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    NetInterface iface;
    iface.Index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    iface.Name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    iface.Up = a->OperStatus == IfOperStatusUp;
    iface.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const std::string text = socketAddressText(u->Address.lpSockaddr);
      if (!text.empty()) iface.Addresses.push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(iface));
  }
  return out;
}

std::optional<ConnectedState> internetGetConnectedState() {
  static const auto fn = systemFunction<InternetGetConnectedStateFn>(L"wininet.dll", "InternetGetConnectedState");
  if (fn == nullptr) return std::nullopt;
  DWORD flags = 0;
  const BOOL connected = fn(&flags, 0);
  return ConnectedState{connected != FALSE, flags};
}

bool internetSetOptionNull(std::uint32_t option) {
  static const auto fn = systemFunction<InternetSetOptionWFn>(L"wininet.dll", "InternetSetOptionW");
  if (fn == nullptr) return false;
  return fn(nullptr, option, nullptr, 0) != FALSE;
}

Result<std::string> udpOutboundLocalAddress(std::string_view ipPort, std::chrono::milliseconds /*limit*/) {
  // Connecting a UDP socket only chooses the route; nothing is sent, so it never waits.
  if (!win32::winsockStarted()) return fail("Winsock could not be started");
  const auto colon = ipPort.rfind(':');
  if (colon == std::string_view::npos) return fail("no port in " + std::string(ipPort));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  const std::string host(ipPort.substr(0, colon));
  const int port = std::atoi(std::string(ipPort.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) {
    return fail("not an IPv4 address and port: " + std::string(ipPort));
  }
  target.sin_port = ::htons(static_cast<u_short>(port));
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return fail("socket: " + systemMessage(static_cast<DWORD>(::WSAGetLastError())));
  std::string local;
  std::string error;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    error = "dial udp4 " + std::string(ipPort) + ": " + systemMessage(static_cast<DWORD>(::WSAGetLastError()));
  } else {
    sockaddr_in mine{};
    int length = sizeof mine;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
      error = "getsockname: " + systemMessage(static_cast<DWORD>(::WSAGetLastError()));
    } else {
      local = socketAddressText(reinterpret_cast<const SOCKADDR*>(&mine));
    }
  }
  ::closesocket(s);
  if (!error.empty()) return fail(error);
  return local;
}

// --- the host model of an interface (netioapi) and the timer resolution (winmm) ---

namespace {

using InitializeIpInterfaceEntryFn = VOID(WINAPI*)(PMIB_IPINTERFACE_ROW);
using GetIpInterfaceEntryFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using SetIpInterfaceEntryFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using TimePeriodFn = UINT(WINAPI*)(UINT);

struct IpInterfaceFunctions {
  InitializeIpInterfaceEntryFn initialize = nullptr;
  GetIpInterfaceEntryFn get = nullptr;
  SetIpInterfaceEntryFn set = nullptr;
  bool complete() const { return initialize != nullptr && get != nullptr && set != nullptr; }
};

const IpInterfaceFunctions& ipInterfaceFunctions() {
  static const IpInterfaceFunctions functions{
      systemFunction<InitializeIpInterfaceEntryFn>(L"iphlpapi.dll", "InitializeIpInterfaceEntry"),
      systemFunction<GetIpInterfaceEntryFn>(L"iphlpapi.dll", "GetIpInterfaceEntry"),
      systemFunction<SetIpInterfaceEntryFn>(L"iphlpapi.dll", "SetIpInterfaceEntry")};
  return functions;
}

// The interface's whole row, read fresh so a write changes only what the caller means to change.
DWORD readFullRow(const IpInterfaceFunctions& fns, int family, std::uint32_t index, MIB_IPINTERFACE_ROW& row) {
  fns.initialize(&row);
  row.Family = static_cast<ADDRESS_FAMILY>(family);
  row.InterfaceIndex = index;
  return fns.get(&row);
}

// winmm's timeBeginPeriod or timeEndPeriod with 1 ms; nothing when winmm lacks it.
void callTimePeriod(const char* name) {
  if (const auto fn = systemFunction<TimePeriodFn>(L"winmm.dll", name); fn != nullptr) fn(1);
}

}  // namespace

bool ipInterfaceEntryApiAvailable() { return ipInterfaceFunctions().complete(); }

std::uint32_t getIpInterfaceEntry(IpInterfaceRow& row) {
  const IpInterfaceFunctions& fns = ipInterfaceFunctions();
  if (!fns.complete()) return kErrorProcNotFound;
  MIB_IPINTERFACE_ROW full{};
  const DWORD status = readFullRow(fns, row.Family, row.InterfaceIndex, full);
  if (status != NO_ERROR) return status;
  row.WeakHostSend = full.WeakHostSend != FALSE;
  row.ForwardingEnabled = full.ForwardingEnabled != FALSE;
  return NO_ERROR;
}

std::uint32_t setIpInterfaceEntry(const IpInterfaceRow& row) {
  const IpInterfaceFunctions& fns = ipInterfaceFunctions();
  if (!fns.complete()) return kErrorProcNotFound;
  MIB_IPINTERFACE_ROW full{};
  if (const DWORD status = readFullRow(fns, row.Family, row.InterfaceIndex, full); status != NO_ERROR) return status;
  full.WeakHostSend = row.WeakHostSend ? TRUE : FALSE;
  full.ForwardingEnabled = row.ForwardingEnabled ? TRUE : FALSE;
  // SetIpInterfaceEntry refuses an IPv4 row whose site prefix length is not zero.
  if (row.Family == kFamilyIPv4) full.SitePrefixLength = 0;
  return fns.set(&full);
}

void beginOneMillisecondTimerResolution() { callTimePeriod("timeBeginPeriod"); }
void endOneMillisecondTimerResolution() { callTimePeriod("timeEndPeriod"); }

// --- the desktop user ---

Result<std::string> interactiveUserSid() {
  const HWND shell = ::GetShellWindow();
  if (shell == nullptr) return fail("there is no shell window on this desktop");
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return fail("the shell window has no owning process");
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return fail("OpenProcess(shell): " + systemMessage(::GetLastError()));
  HANDLE token = nullptr;
  std::string sid;
  std::string error;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    error = "OpenProcessToken(shell): " + systemMessage(::GetLastError());
  } else {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t) + 1);
    wchar_t* text = nullptr;
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      error = "GetTokenInformation(TokenUser): " + systemMessage(::GetLastError());
    } else if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      error = "ConvertSidToStringSid: " + systemMessage(::GetLastError());
    } else {
      sid = narrow(text);
      ::LocalFree(text);
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  if (!error.empty()) return fail(error);
  return sid;
}

Result<std::string> currentUserName() {
  wchar_t name[257] = {};  // UNLEN + 1
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &size)) return fail("GetUserNameW: " + systemMessage(::GetLastError()));
  return narrow(name);
}

}  // namespace tavrix::platform
