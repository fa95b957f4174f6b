#pragma once
// Network information of the host, shaped like the iphlpapi, WinINet and Winsock calls the client
// uses: GetBestRoute, GetAdaptersInfo, the interface list (GetAdaptersAddresses), the WinINet
// connection state and settings notification, and the local address of a connected UDP socket.
//
// The Windows functions are looked up by name at run time; a missing one gives
// kErrorProcNotFound (or nullopt where the call has no error code).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavrix::platform {

inline constexpr std::uint32_t kErrorProcNotFound = 127;

// MIB_IPFORWARDROW; addresses in network byte order, as Windows fills them.
struct IpForwardRow {
  std::uint32_t ForwardDest = 0;
  std::uint32_t ForwardMask = 0;
  std::uint32_t ForwardPolicy = 0;
  std::uint32_t ForwardNextHop = 0;
  std::uint32_t ForwardIfIndex = 0;
  std::uint32_t ForwardType = 0;
  std::uint32_t ForwardProto = 0;
  std::uint32_t ForwardAge = 0;
  std::uint32_t ForwardNextHopAS = 0;
  std::uint32_t ForwardMetric1 = 0;
  std::uint32_t ForwardMetric2 = 0;
  std::uint32_t ForwardMetric3 = 0;
  std::uint32_t ForwardMetric4 = 0;
  std::uint32_t ForwardMetric5 = 0;
};

// iphlpapi GetBestRoute(dest, source, row): 0 (NO_ERROR) or a Win32 error code.
std::uint32_t getBestRoute(std::uint32_t destAddrNetworkOrder, std::uint32_t sourceAddrNetworkOrder,
                           IpForwardRow& row);

// One IP_ADAPTER_INFO entry. The address lists hold the fixed 16-character text fields of
// IP_ADDR_STRING with the trailing NULs removed, in list order; Windows writes "0.0.0.0" for an
// adapter without an address or gateway.
struct AdapterInfo {
  std::uint32_t Index = 0;
  std::string AdapterName;  // the adapter's GUID name
  std::string Description;
  std::vector<std::string> IpAddresses;
  std::vector<std::string> IpMasks;
  std::vector<std::string> Gateways;
};

// iphlpapi GetAdaptersInfo, size query and fill both done here: 0 and the list in the order
// Windows returns it, or a Win32 error code (ERROR_NO_DATA 232 when there is no adapter).
struct AdaptersInfoAnswer {
  std::uint32_t status = 0;
  std::vector<AdapterInfo> adapters;
};
AdaptersInfoAnswer getAdaptersInfo();

// One interface of the host, as the interface list reports it.
struct NetInterface {
  int Index = 0;
  std::string Name;  // the friendly name ("Ethernet", "Wi-Fi")
  bool Up = false;
  bool Loopback = false;
  std::vector<std::string> Addresses;  // "address/prefix length", IPv4 and IPv6
};
Result<std::vector<NetInterface>> listInterfaces();

// WinINet InternetGetConnectedState: nullopt when the function is unavailable, else whether it
// returned true, with the flags it wrote.
struct ConnectedState {
  bool connected = false;
  std::uint32_t flags = 0;
};
inline constexpr std::uint32_t kInternetConnectionOffline = 0x20;
std::optional<ConnectedState> internetGetConnectedState();

// WinINet InternetSetOptionW(NULL, option, NULL, 0); the result is whether the call succeeded
// (false when the function is unavailable).
inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;
bool internetSetOptionNull(std::uint32_t option);

// The local address the system picks for a UDP-over-IPv4 socket connected to "ip:port" (no
// packet is sent), within the time limit; an error when the socket cannot be connected.
Result<std::string> udpOutboundLocalAddress(std::string_view ipPort, std::chrono::milliseconds limit);

// The MIB_IPINTERFACE_ROW fields the client reads and writes: the strong/weak host model of one
// interface for one address family (2 = AF_INET, 23 = AF_INET6).
inline constexpr int kFamilyIPv4 = 2;
inline constexpr int kFamilyIPv6 = 23;
struct IpInterfaceRow {
  int Family = 0;
  std::uint32_t InterfaceIndex = 0;
  bool WeakHostSend = false;
  bool ForwardingEnabled = false;
};
// True when iphlpapi has GetIpInterfaceEntry, SetIpInterfaceEntry and InitializeIpInterfaceEntry.
bool ipInterfaceEntryApiAvailable();
// InitializeIpInterfaceEntry, then GetIpInterfaceEntry for row.Family and row.InterfaceIndex: 0
// (NO_ERROR) with the row filled, or a Win32 error code (kErrorProcNotFound without the API).
std::uint32_t getIpInterfaceEntry(IpInterfaceRow& row);
// Reads the interface's full row again, sets WeakHostSend and ForwardingEnabled from `row` and
// writes it with SetIpInterfaceEntry: 0 or a Win32 error code.
std::uint32_t setIpInterfaceEntry(const IpInterfaceRow& row);

// winmm timeBeginPeriod(1) / timeEndPeriod(1): the 1 ms system timer resolution, requested and
// released in pairs.
void beginOneMillisecondTimerResolution();
void endOneMillisecondTimerResolution();

}  // namespace tavrix::platform
