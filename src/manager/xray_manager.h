#pragma once
// The one central object of the process: connection state, settings, servers, subscription
// information, counters, logs, live-IP cache, update progress, failover state, remote rules and
// live telemetry. Fields named in the comments' lock column are guarded by that lock; "atomic"
// fields are single words; "fixed" fields are set at creation and only read afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/printf_format.h"
#include "common/cancel.h"
#include "common/commit_gate.h"
#include "common/json.h"
#include "common/result.h"
#include "common/task.h"
#include "model/remote_rules_types.h"
#include "net/http_client.h"
#include "net/service_endpoints.h"
#include "model/settings.h"
#include "manager/connection_hooks.h"
#include "manager/settings_change.h"
#include "manager/traffic_stats.h"
#include "manager/update_hooks.h"
#include "model/core_ports.h"
#include "model/diagnostics_types.h"
#include "model/server_names.h"
#include "model/server_types.h"
#include "model/update_types.h"
#include "platform/types.h"

namespace tavrix {

class CoreProcess;  // the running proxy core child process
struct PhysicalRouteInfo;

using WallTime = std::chrono::system_clock::time_point;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The subscription key as "settings.json" holds it.
struct StoredSubscriptionKey {
  std::string protectedText;         // "dpapi:..." as in the file; "" when the file holds none
  std::optional<std::string> clear;  // the key it protects; nullopt when this machine cannot read it
};

// How an existing "settings.json" that cannot be read at start is tried again.
struct SettingsReadRetry {
  int attempts = 5;
  std::chrono::milliseconds pause{200};
};

// Result of a settings backup export or import.
struct BackupResult {
  bool done = false;     // saved / imported
  std::string fileName;  // base name of the chosen file
  std::optional<Error> error;
};

// How the live public address is asked for; the defaults are the product's. Tests shorten the
// waits and point the tunnel's proxy at their own.
struct LiveIpOptions {
  std::chrono::milliseconds requestLimit{2800};  // one source's request
  std::chrono::milliseconds refreshLimit{3200};  // the whole refresh, every source together
  std::chrono::milliseconds traceDelay{250};     // the trace source starts this long after the others
  // While connected the sources are asked through the core's HTTP inbound, so that they see the
  // tunnel's exit; an empty text asks them directly.
  std::string tunnelProxy = "http://" + std::string(kCoreHttpAddress);
};

// The waits of link health: server latency probes, their scheduled rounds and the samples of the
// live link figures. The defaults are the product's; tests shorten them.
struct LinkHealthTimings {
  std::chrono::milliseconds probeAttempt{1500};     // one TCP connection of a latency probe
  std::chrono::milliseconds probeRetryPause{150};   // after a failed first attempt
  std::chrono::milliseconds liveSampleConnect{1200};   // one TCP connection of a live link sample
  std::chrono::milliseconds liveSamplePause{40};       // between the two connections of a sample
};

// What a latency probe of one server reports.
struct LivenessProbe {
  int latencyMs = -1;  // smoothed; -1 when unreachable
  bool available = false;
  bool operator==(const LivenessProbe&) const = default;
};

// Whether a new manager starts its own background tasks: the core files, the subscription
// download at start and its refresh every 30 minutes, a latency probe round at start and every
// 60 seconds, the first live-IP check. The program's manager does; a manager a test builds to look
// at one operation does not, unless the test asks.
enum class ManagerTasks { None, Start };

// How often the manager's own tasks repeat; the defaults are the product's, tests shorten them.
struct ManagerSchedule {
  std::chrono::milliseconds subscriptionRefresh = std::chrono::minutes(30);  // the subscription download
  std::chrono::milliseconds pingRounds = std::chrono::seconds(60);           // a latency probe round
};

// How a core came up: by a connection's start or by a hot reload of a running connection. Its
// stability timer and exit watcher speak of it accordingly.
enum class CoreOrigin { Start, HotReload };

// The device's own internet check: plain-HTTP addresses asked directly over the physical
// interface, in order, each within `limit` (connect, response headers and the whole request).
struct DirectProbeTargets {
  std::vector<std::string> urls;
  std::chrono::milliseconds limit{2000};
};
// The Yandex and VK sites of the build profile, root path.
DirectProbeTargets defaultDirectProbeTargets();

// The watchdog's check that the tunnel carries traffic: plain-HTTP endpoints asked through the
// core's HTTP inbound, all at once, within one limit.
struct TunnelChecks {
  std::vector<std::string> urls;          // independent endpoints answering 204 (or 200)
  std::string proxy;                      // the core's HTTP inbound, "http://127.0.0.1:18809"
  std::chrono::milliseconds limit{7500};  // every check together
};
// The build profile's two connectivity checks through the core's HTTP inbound.
TunnelChecks defaultTunnelChecks();

// The waits of the connection watchdog, its failover and the failback monitor; the defaults are
// the product's. Tests shorten them.
struct FailoverTimings {
  std::chrono::milliseconds watchdogDelay{30000};   // from a connection's start to its watchdog's first reading
  std::chrono::milliseconds watchdogTick{15000};    // between two looks at the tunnel
  std::chrono::milliseconds antiFlapWindow{180000};  // no second switch, and a failback "failed again", within it
  std::chrono::milliseconds failbackInterval{60000};  // between two direct probes of the user's server,
                                                       // doubled per penalty up to eight times
  // Before a watchdog's delay: waits until the watchdog may begin, false when the token ended first.
  // Empty (the product): it may begin at once. Tests hold it until the connection they set up has
  // settled, however slow the machine.
  std::function<bool(const CancelToken&)> watchdogStartGate;
  // The failback monitor's wait before each probe: true when the whole wait passed, false when
  // the token ended first. Tests look at the waits the monitor asks for instead of sleeping them.
  std::function<bool(const CancelToken&, std::chrono::milliseconds)> failbackWait =
      [](const CancelToken& token, std::chrono::milliseconds wait) { return token.sleepFor(wait); };
  // How the watchdog waits between its looks: false when the token ended first. Empty (the
  // product): the token's own sleep. Tests record what it asks for.
  std::function<bool(const CancelToken&, std::chrono::milliseconds)> watchdogWait;
};

// The waits of the recovery after a resume from sleep; the defaults are the product's, tests
// shorten them.
struct ResumeTimings {
  // From the resume notice to the recovery's first step; a newer resume within it takes over.
  std::chrono::milliseconds settle{1500};
  // Looks for a physical interface with a gateway, this far apart, at most `routeAttempts` times.
  std::chrono::milliseconds routeRetry{500};
  int routeAttempts = 30;
};

// What a switch between system-proxy and TUN mode did: the map for the page and, when the switch
// was refused, the reason.
struct ModeSwitchResult {
  Json map;
  std::optional<Error> error;
};

// The changes a connection goes through. Each runs as one transition of the connection
// (connection/transitions.cpp): one at a time, in the order they were given.
enum class Transition {
  Connect,         // a start (the page, the tray, the automatic connection), a restart
  Disconnect,      // a stop; supersedes every transition given before it
  ServerSwitch,    // the user's choice of another server while connected or connecting
  HotReload,       // the running core replaced by one built from the current state
  Failover,        // a dropped connection moved to another server, or isolated
  Failback,        // the return to the user's server
  Suspend,         // the machine goes to sleep: the core stops; supersedes what was given before
  ResumeRecovery,  // the connection after a resume from sleep
  ModeSwitch,      // between system proxy and TUN
  CoreExit,        // the core ended without the client asking
  Exit,            // the client ends; supersedes every transition given before it
};

// The queue of a manager's connection transitions: tickets are served in the order they were
// taken. `supersededBelow`: every transition with a lower ticket was superseded by a disconnect or
// an exit (written under the manager's mu as well, so that a start sees it with the generation).
struct TransitionQueue {
  std::mutex mu;
  std::condition_variable turn;
  std::uint64_t nextTicket = 1;  // mu
  std::uint64_t serving = 1;     // mu
  std::atomic<std::uint64_t> supersededBelow{0};
};

class XrayManager {
 public:
  ~XrayManager();
  XrayManager(const XrayManager&) = delete;
  XrayManager& operator=(const XrayManager&) = delete;

  std::mutex mu;
  std::mutex coreMu;
  std::mutex reloadMu;
  // Held across every arming of the kill switch and every lifting of its WAN block, together with
  // the check that the connection asking is still the current one: a task of a connection that has
  // ended can never lift the block after the kill switch was armed again. Taken before mu.
  std::mutex wanBlockMu;
  std::shared_ptr<CoreProcess> cmd;  // mu
  // The core a hot reload is replacing, from the moment it leaves `cmd` until its successor is
  // published or the reload gave up; none otherwise.
  std::shared_ptr<CoreProcess> retiringCore;  // mu
  bool isRunning = false;            // mu
  std::filesystem::path appDir;      // fixed
  std::filesystem::path exeDir;      // fixed
  std::filesystem::path appDataDir;  // fixed, equals appDir
  std::filesystem::path xrayBinPath; // fixed
  AppSettings settings;              // mu
  std::vector<ServerProfile> servers;   // mu
  std::vector<std::string> rawConfigs;  // mu, parallel to servers
  SubInfo subInfo;                      // mu
  WallTime sessionStart{};              // mu
  std::atomic<std::uint64_t> sessionBaseDown{0}, sessionBaseUp{0};
  std::atomic<std::uint64_t> trafficDown{0}, trafficUp{0};
  std::uint64_t lastDown = 0, lastUp = 0;  // mu
  double speedDown = 0, speedUp = 0;       // mu
  WallTime lastSpeedSample{};              // mu
  std::mutex logMu;
  FilePtr logFile;                         // logMu
  std::filesystem::path currentLogPath;    // logMu
  std::string activeSni;                   // mu
  std::shared_mutex ipMu;
  std::mutex ipRefreshMu;
  Json cachedLiveIP = Json::object();      // ipMu
  WallTime lastIPCheck{};                  // ipMu
  std::atomic<std::int32_t> isCheckingIP{0};
  std::string latestUpdateSha256;          // mu
  std::uint64_t connectGen = 0;            // mu; moved on only by advanceConnectGenLocked
  std::shared_mutex updateMu;
  UpdateProgress updateProgress;           // updateMu
  std::optional<CancelToken> updateCancel; // updateMu
  std::int64_t updateStageToken = 0;       // updateMu
  std::string lastPhysIfaceName, lastPhysIPv4;   // mu
  std::vector<std::string> lastServerDomains;    // mu
  bool lastEffectiveTun = false;           // mu
  bool isStarting = false;                 // mu
  bool intentionalStop = false;            // mu
  bool inFallbackMode = false;             // mu
  int fallbackServerIndex = -1;            // mu
  int originalServerIndex = -1;            // mu
  WallTime lastFailbackTime{};             // mu
  int failbackPenalty = 0;                 // mu
  WallTime lastFailoverTime{};             // mu
  std::optional<CancelToken> failbackCancel;  // mu
  bool hasConnectedSuccessfully = false;   // mu
  // The running connection's tunnel carried nothing at the watchdog's last look (no traffic, the
  // checks failed); cleared by a live look and by every new connection.
  bool tunnelLost = false;                 // mu
  std::atomic<bool> isSuspended{false};
  std::atomic<bool> wasRunningBeforeSuspend{false};
  std::atomic<std::int32_t> suspendServerIndex{0};
  std::atomic<std::uint64_t> resumeGen{0};
  std::shared_mutex remoteRulesMu;
  RemoteSmartRules remoteSmartRules;       // remoteRulesMu
  std::string remoteRulesHash;             // remoteRulesMu
  std::mutex liveTelemetryMu;
  int liveJitterMs = 0;                    // liveTelemetryMu
  double livePacketLoss = 0;               // liveTelemetryMu
  int liveLinkQuality = 0;                 // liveTelemetryMu
  WallTime lastLiveTelemetrySample{};      // liveTelemetryMu
  std::atomic<bool> isSamplingLiveTelemetry{false};
  // Installed by the assembled program (and by tests) before the first start; read-only after.
  ConnectionHooks connectionHooks;         // fixed
  LifecycleTimings lifecycleTimings;       // fixed
  // How often the manager's own tasks repeat (set at creation).
  ManagerSchedule schedule;                // fixed
  // The clock and the core reading of the traffic figures; tests install their own before use.
  TrafficSources trafficSources = systemTrafficSources();  // fixed

  // ---- Settings (manager/xray_manager.cpp, backups in manager/settings_backup.cpp) ----
  // What "settings.json" holds beyond the settings record: the key as stored, and whether the
  // file could not be read at start (then it is never saved over this session).
  StoredSubscriptionKey storedKey;        // mu
  bool settingsFileUnreadable = false;    // mu
  SettingsReadRetry settingsReadRetry;    // fixed: tests install shorter pauses before loadSettings
  void loadSettings();
  // A file that is not valid JSON: kept beside it, and the key taken from it when it can be found.
  void recoverFromMalformedSettings(std::string_view text);
  // The key as read from the file: a protected one is decrypted, and kept as it is.
  void adoptStoredKey();
  void saveSettings();  // the caller holds mu
  // The user cleared the key: it goes from memory and, with the next save, from the file.
  void forgetSubscriptionKeyLocked();
  AppSettings GetSettings();
  // Applies a complete settings record from the page or a backup; returns what it set off.
  SettingsActions UpdateSettings(AppSettings next);
  // Applies the members `changes` holds over the current settings (the page may send a part of
  // them); every other setting stays. Fails, changing nothing, when a member has the wrong type.
  Result<SettingsActions> MergeSettings(const Json& changes);
  // Takes `next` as the settings and saves them; `serverIPs` gets the addresses the kill switch
  // must keep reachable when it is to be armed. The caller runs the returned actions after mu.
  SettingsActions commitSettingsLocked(AppSettings next, std::vector<std::string>& serverIPs);
  // The file dialogs are owned by `ownerWindow` (the main window; 0: none).
  BackupResult ExportSettingsBackup(platform::Hwnd ownerWindow = 0);
  BackupResult ImportSettingsBackup(platform::Hwnd ownerWindow = 0);

  // ---- Server addresses (subscription/server_addresses.cpp; the caller holds mu) ----
  // Service addresses to keep reachable and the domain rules of the servers named by host name.
  ServerAddressesAndDomains collectServerAddressesAndDomains() const;
  // Fallback IP, node addresses and every server given by IP address, without repeats.
  std::vector<std::string> getServerIPsLocked() const;

  // ---- Link health: latency probes, the automatic choice, live link figures (health/) ----
  // Probes and samples connect outside the tunnel (health/physical_dialer.cpp); the per-server
  // records that smooth the latencies are process-wide (health/server_telemetry.h).
  LinkHealthTimings linkHealthTimings;  // fixed
  // One server's latency by a TCP connection to its port (health/server_probe.cpp). The server in
  // use while the core runs is always reported available (the watchdog judges it); any other
  // server is reported unavailable only after its third failed probe in a row. Takes mu and
  // serverTelemetryMu briefly, never both; never call it with mu held.
  LivenessProbe probeServerLiveness(const ServerProfile& profile);
  // Probes every server at once and merges the results into `servers` (PingMs, Available, Load),
  // saves the cache and returns a copy of the list (health/pings_probe.cpp). One round at a time:
  // a call during a round returns the current list without probing. Never call it with mu held.
  std::vector<ServerProfile> performPingsProbe();
  // A probe round whose list then goes to the page (window.onServersTelemetryUpdated).
  void updatePingsAsync();
  // Starts updatePingsAsync as a background task and returns the current list at once.
  std::vector<ServerProfile> RefreshPings();
  // The available server with the lowest latency (never a whitelist server); 0 when none
  // (health/server_pick.cpp; the caller holds mu).
  int findBestServerIndexLocked() const;
  // One sample of the live link figures (jitter, loss, quality) from two TCP connections to the
  // server in use (health/live_telemetry.cpp). At most one runs at a time (isSamplingLiveTelemetry);
  // GetRealTraffic starts it through trafficSources.sampleLiveTelemetry.
  void sampleLiveTelemetry();

  // ---- Subscription download and account (subscription/fetch.cpp) ----
  // The user id held in a bare key or a share link; "" for an address or anything else.
  std::string ExtractUserUUID(std::string_view key) const;
  // Downloads the subscription of the stored key (FetchServersWithURL with SubURL).
  Result<std::vector<ServerProfile>> FetchServers();
  // Downloads and parses a subscription; on success `servers` and `rawConfigs` are replaced, on
  // failure both (and the cache) keep their previous content. Never call it with mu held. With a
  // gate, nothing (account or list) is changed unless the gate is claimed first: a download its
  // caller abandoned fails instead of installing what it brought.
  Result<std::vector<ServerProfile>> FetchServersWithURL(const std::string& key, CommitGate* gate = nullptr);
  // Applies a "Subscription-Userinfo" header value to subInfo (takes mu); false when the gate
  // was abandoned and nothing changed.
  bool parseSubHeader(std::string_view value, CommitGate* gate = nullptr);
  // The account summary for the page (takes mu; reads the core's counters without it).
  SubInfo GetSubInfo();
  // Replaces the list with the rows of a JSON-array subscription (takes mu).
  Result<std::vector<ServerProfile>> commitJsonArraySubscription(const Json& elements, CommitGate* gate = nullptr);

  // ---- The server list (subscription/server_list.cpp) ----
  // Parses a subscription body or a single share link and, when at least one server was accepted,
  // replaces `servers` and `rawConfigs` together. The Locked form expects mu held.
  Result<std::vector<ServerProfile>> parseBase64Vless(std::string_view body, CommitGate* gate = nullptr);
  Result<std::vector<ServerProfile>> parseBase64VlessLocked(std::string_view body, CommitGate* gate = nullptr);
  // Drops excluded server kinds with their documents, renumbers, keeps SelectedServer in range and
  // saves the cache.
  void purgeCheburnetAndWhitelistLocked();
  // Asks the main page, on its UI thread, to reload the server list (a background task; nothing
  // happens while there is no page).
  void notifySubscriptionUpdated();

  // ---- Built-in servers (subscription/builtin_servers.cpp) ----
  // A fresh copy of the six built-in servers.
  static std::vector<ServerProfile> GetDefaultServers();
  // Installs the built-in share links for the stored key's user unless a full subscription is held.
  void EnsureDefaultConfigsForUserLocked();

  // ---- Server cache files (subscription/server_cache.cpp) ----
  // Restores "servers_cache.json" and "raw_configs_cache.json" (takes mu; start-up).
  void loadServersCache();
  // Writes both cache files (the raw documents only in protected form). The caller holds mu.
  void saveServersCacheLocked();

  // ---- Core configuration document (coreconfig/core_config_manager.cpp) ----
  // The core's configuration document for a server (-1: the best one), as bytes. Writes
  // `activeSni` for Reality servers and two lines to the session log. The caller holds mu.
  Result<std::string> buildXrayConfigBytesLocked(int serverIndex);
  // The rules of the active routing group ("custom" mode): "custom_routes.json" in the program's
  // folder, then in the application folder, then the active group of "routing_groups.json".
  // Called with mu held; reads files only.
  std::vector<Json> GetActiveRoutingRules();

  // ---- Routing groups, import and export, domain strategy (coreconfig/routing_groups.cpp) ----
  // Each holds mu for its whole run; a change made while connected is applied by a hot reload
  // started after mu is released. Result maps carry "status" ("ok" or "error") and "error".
  // The groups file's text; the shipped groups (also written to disk) when it is missing, empty or
  // unreadable. Labels with editor suffixes are cleaned and the file rewritten.
  std::string GetRoutingGroups();
  // Stores the groups; the first active group's rules become the custom rules ("custom" mode,
  // "custom_routes.json").
  Json SaveRoutingGroups(const std::string& text);
  // The setting, "IPIfNonMatch" when empty.
  std::string GetDomainStrategy();
  // "IPIfNonMatch", "AsIs" or "IPOnDemand" exactly; anything else stores "IPIfNonMatch".
  Json SetDomainStrategy(const std::string& strategy);
  // The custom rule list with its labels cleaned (stored back when they changed); the default
  // list when none is set.
  std::string ExportRoutingRules();
  // A rule array becomes the active custom rules (see adoptCustomRulesLocked).
  Json ImportRoutingRules(const std::string& text);
  // The rules become the active custom rules ("custom" mode): "custom_routes.json" in appDir, which
  // the core reads first, the stored list, and the proxy, direct and block entry lists of the
  // enabled rules (the system proxy's bypass list reads the direct one). Nothing changes when the
  // file cannot be written. The caller holds mu.
  Result<void> adoptCustomRulesLocked(const std::vector<Json>& rules);
  // Writes the text to "tavrix_routes.txt" in the Downloads folder (else "routes" in appDir) and
  // opens that folder.
  Json SaveRoutesFile(const std::string& text);

  // ---- Remote smart rules (manager/remote_smart_rules.cpp) ----
  // State: remoteSmartRules and remoteRulesHash above. "smart_rules.json" in appDir holds the
  // bytes of the last accepted download.
  // The download's limits: the smart-rules endpoint's (4 s dial, 3.5 s TLS handshake, 6 s for the
  // whole request; a body is cut at maxBody, 1 MiB). Tests may change them before use.
  HttpLimits smartRulesLimits = endpointLimits(ServiceUse::SmartRules);  // fixed
  // Takes the cached document when it parses and its version is at least 1 (construction).
  void loadCachedRemoteSmartRules();
  // Downloads the service's document through the physical interface; a valid document with other
  // bytes than the held one replaces it and the cache, and reloads a running "smart" connection.
  // True when it replaced them. On any failure document, hash and cache stay as they were.
  // Never call it with mu held.
  Result<bool> SyncRemoteSmartRules();
  // SyncRemoteSmartRules as a task of the manager; a failure is logged.
  void SyncRemoteSmartRulesAsync();
  // Whether this manager runs its own background tasks (ManagerTasks::Start at creation).
  bool ownsBackgroundTasks = false;  // fixed

  // ---- Core binaries and geodata (update/core_binaries.cpp) ----
  // Makes sure the core, the routing databases and wintun.dll are present: local copies first,
  // the service otherwise. Holds coreMu; never fails (a later start tries again).
  void EnsureCoreBinaries();
  // "geoip.dat" and "geosite.dat" in appDir, from a local copy or the service. Takes no lock.
  void ensureGeodataAssets();
  // "wintun.dll" next to the core (TUN mode); an error when it can be neither copied nor downloaded.
  Result<void> ensureWintunDll();
  // Downloads both databases, validates them and only then replaces the ones in use. Holds coreMu.
  // On success {"message": ..., "success": true}.
  Result<Json> UpdateGeoDatabases();
  // One core file of the service (CoreBaseURL + "/" + name) to dest, through the download routine.
  Result<void> downloadFile(const std::string& url, const std::filesystem::path& dest,
                            std::function<void(std::uint64_t received, std::uint64_t total)> onProgress = {});

  // ---- Application updates: check and background staging (update/update_check.cpp), the
  // interactive update and the restart into a staged one (update/update_apply.cpp) ----
  // State: latestUpdateSha256 (mu), updateProgress, updateCancel, updateStageToken (updateMu).
  UpdateHooks updateHooks;      // fixed: installed by the assembled program
  UpdateTimings updateTimings;  // fixed
  // The manifest and package requests; tests may shorten their limits before use.
  HttpLimits manifestLimits = endpointLimits(ServiceUse::Manifest);  // fixed
  HttpLimits packageLimits = endpointLimits(ServiceUse::Package);    // fixed
  // Asks the service's manifest whether a newer build exists; every failure is "no update". With
  // automatic updates on, a newer build is staged by a background task.
  UpdateInfo CheckForUpdates();
  // Whether a verified staging of that version code (below 1: any) waits in the staging folder.
  bool IsUpdateStaged(std::int64_t versionCode);
  // Downloads, verifies and unpacks a package into the staging folder and records its manifest.
  // One staging at a time; failures are only logged.
  void StageUpdateInBackground(const std::string& url, const std::string& expectedSha256, std::int64_t versionCode,
                               const std::string& version);
  // Tells the main page that a staged update waits (window.onUpdateStaged).
  void notifyUpdateStaged(const std::string& version, std::int64_t versionCode);
  // Forgets the offer of the last manifest and deletes a staging it no longer covers.
  void withdrawUpdateOffer(const std::filesystem::path& exeDir, const std::filesystem::path& appDir);
  // Stores the version code the user does not want to hear about again.
  void SkipVersion(std::int64_t versionCode);
  // Stops a running staging or interactive download; progress back to "idle".
  void CancelUpdate();
  UpdateProgress GetUpdateProgress();
  void setUpdateProgress(UpdateProgress progress);
  // The interactive update: download, verify against latestUpdateSha256, install, restart. Or,
  // when a verified staging exists, the restart into it. An error carries the user's message;
  // a cancelled download is a success.
  Result<void> PerformUpdate(const std::string& url);
  // Stops the connection (kill switch kept) and restarts through the supervisor.
  Result<void> RestartAndApplyUpdate();

  // ---- Connection transitions (connection/transitions.cpp) ----
  // The one owner of the connection's changes. Start, stopInternal, Restart, HotReloadRouting,
  // failover, failback, the resume recovery, the mode switch and the handling of a core's exit each
  // run as a transition: after every transition given before it, and alone. A transition given
  // while this thread runs one is part of that one and runs at once. A disconnect or an exit
  // supersedes the transitions given before it: a running one sees its generation end (its start
  // rolls back), a waiting one (other than a stop) is skipped and returns "подключение отменено".
  TransitionQueue transitions;
  Result<void> runTransition(Transition kind, const std::function<Result<void>()>& work);
  // Whether the transition this thread runs has been superseded. The caller holds mu.
  bool transitionSupersededLocked() const;

  // The connection's state as the page and the tray see it, derived from the fields above in
  // this one place (connection/connection_state.cpp). The caller holds mu.
  Json connectionStateLocked() const;
  // Sends that state to the page (as of the transition this thread runs).
  void publishConnectionState();

  // ---- Connection lifecycle (connection/lifecycle.cpp) ----
  // Starts a connection to a server (-1: the best one), as a transition: after the transitions
  // given before it. A call while connected is a no-op. Long-running: never call it on the UI
  // thread or with mu held.
  Result<void> Start(int serverIndex);
  // Stops the connection and releases the kill switch; always succeeds.
  Result<void> Stop();
  // Stops the connection, as a transition that supersedes those given before it (a start under
  // way rolls back); with keepKillSwitchArmed the kill switch keeps blocking (a restart, an
  // update), otherwise it is released. Waits for the transition running now to end.
  void stopInternal(bool keepKillSwitchArmed);
  // Stops and starts the selected server again, the kill switch armed in between.
  Result<void> Restart();
  // Who asked for a start: a failed start the user asked for releases the kill switch it armed;
  // one that moves a lost connection (failover, failback) keeps it, since the connection it
  // replaces is gone.
  enum class StartPurpose { UserRequest, ReplaceLostConnection };
  // The start and the stop themselves, run by Start, stopInternal and Restart as transitions.
  Result<void> startConnection(int serverIndex, StartPurpose purpose = StartPurpose::UserRequest);
  void stopConnection(bool keepKillSwitchArmed);
  bool IsRunning();
  // What a toggle did: it stopped a connection, or started one (with the start's outcome).
  struct ToggleOutcome {
    bool stopped = false;
    Result<void> started = ok();
  };
  // The tray's and the hotkey's toggle as one transition: decided in its own turn, so that two
  // quick presses start and then stop, whatever is under way when they are given.
  ToggleOutcome ToggleConnection();
  // Pieces of a start that run as the manager's own tasks (connection/connection_tasks.cpp).
  // Each task carries the core and generation it belongs to and does nothing once they changed.
  // A published core: the configuration wipe, the live-IP refresh, the PID file.
  void announceNewCore(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation);
  // After the configuration-wipe time, "config.json" is overwritten and deleted unless a newer
  // start or reload has taken the connection.
  void scheduleCoreConfigWipe(std::uint64_t generation);
  // After the stability time of its origin, a core still running counts as a confirmed connection.
  void watchStability(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, bool liftWanBlock,
                      CoreOrigin origin);
  // Waits for the core to end; an end the client did not cause is a failover, or a failed start
  // or reload.
  void watchCoreExit(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, CoreOrigin origin);
  // The end of a core the client did not ask for, as a transition: a confirmed connection fails
  // over, an unconfirmed one is a failed start or reload. Nothing once the core or the generation
  // is no longer the connection's.
  void handleCoreExit(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation, CoreOrigin origin);
  // A core that ended before it was confirmed: the routing goes, the tray and the page are told.
  void reportEarlyCoreExit(CoreOrigin origin, bool wasTun);
  // TUN mode: after the TUN adapter delay, while the core is still the connection's, the adapter's
  // priority and capture routes and, with liftWanBlock, the emergency WAN block lifted.
  void scheduleStartTunAdapterPriority(const std::shared_ptr<CoreProcess>& core, std::uint64_t generation,
                                       bool liftWanBlock);
  // Failover state back to "not in fallback"; a running failback monitor is cancelled.
  void clearFailoverStateLocked();
  // Arms the kill switch (its WAN block with the servers' exemptions), under wanBlockMu.
  void armKillSwitch(const std::vector<std::string>& serverIPs);
  // Lifts the emergency WAN block, under wanBlockMu, only while `generation` is the connection's
  // (and, when given, `core` its running core); false when the connection has moved on.
  bool liftWanBlockIfCurrent(std::uint64_t generation, const std::shared_ptr<CoreProcess>& core = nullptr);

  // ---- Live public IP and clock skew (health/live_ip.cpp, health/clock_skew.cpp) ----
  // State: cachedLiveIP, lastIPCheck (ipMu), ipRefreshMu, isCheckingIP above.
  LiveIpOptions liveIpOptions;  // fixed
  // The wall clock of the live-IP cache, of the clock check and of the failover windows; tests
  // install their own.
  std::function<WallTime()> healthClock = [] { return std::chrono::system_clock::now(); };  // fixed
  // The cached record when it is fresh; otherwise a placeholder, while a background refresh starts.
  Json CheckLiveIP();
  // Clears the cache, then answers as CheckLiveIP.
  Json ForceRefreshLiveIP();
  // Asks the IP-echo sources, stores the answer and tells the page. Returns at once while another
  // refresh runs. Never call it with mu or ipMu held.
  void refreshLiveIPAsync();
  // Starts refreshLiveIPAsync as a background task of the manager.
  void startLiveIPRefresh();
  // Compares this PC's clock with the service's: {"ok", "skewSeconds", "absSkew", "warning"}.
  Json CheckClockSkew();

  // ---- Hot reload (connection/hot_reload.cpp; starting it as a task: manager/xray_manager.cpp) ----
  // Replaces the running core with one built from the current state without a stop: the kill
  // switch, the system proxy or TUN environment and the session with its totals carry on.
  // A reload is a transition: it runs after the transitions given before it (a start under way
  // ends first) and reloads the connection it then finds; nothing happens while disconnected.
  // Long-running: never call it with mu held.
  Result<void> HotReloadRouting();
  // Starts connectionHooks.hotReloadRouting as a task of the manager; the outcome is logged.
  void startHotReloadTask();
  // After the TUN adapter delay, unless the connection moved on: the adapter's priority again and,
  // with liftWanBlock, the emergency WAN block lifted (defined with the hot reload).
  void scheduleReloadedTunAdapterPriority(std::uint64_t generation, bool liftWanBlock);

  // ---- Network reachability and mobility (health/reachability.cpp, connection/network_mobility.cpp) ----
  // Where isDeviceInternetAlive looks (fixed: tests install their own loopback addresses).
  DirectProbeTargets directProbeTargets = defaultDirectProbeTargets();
  // The clock of the mobility watch, read once per look (fixed: tests install their own).
  std::function<std::chrono::steady_clock::time_point()> mobilityClock = std::chrono::steady_clock::now;
  // Whether the device itself reaches the internet, tunnel aside: a physical link, then a direct
  // probe of each target, then Windows' own opinion. Takes no lock.
  bool isDeviceInternetAlive();
  // A task per connection generation: while a TUN connection runs, a move to another network
  // (interface, gateway or address) re-anchors the routes and reloads the core.
  void watchNetworkMobility(std::uint64_t generation);
  // Moves connectGen on and ends the token of the generation before it (connection/transitions.cpp);
  // returns the new generation.
  std::uint64_t advanceConnectGenLocked();
  // The token that ends when `generation` does: already ended when the connection has moved past
  // it. The waits of a generation's tasks use it, so a stop wakes them at once.
  CancelToken generationToken(std::uint64_t generation);

  // ---- Watchdog, failover and failback (connection/watchdog.cpp, connection/failover.cpp) ----
  // State: inFallbackMode, fallbackServerIndex, originalServerIndex, lastFailoverTime,
  // lastFailbackTime, failbackPenalty and failbackCancel above, their times on healthClock.
  FailoverTimings failoverTimings;                    // fixed
  TunnelChecks tunnelChecks = defaultTunnelChecks();  // fixed: tests point them at their own
  // A task per connection generation. While that connection lasts, every tick checks that the
  // tunnel carries traffic (real traffic counts; otherwise a probe through the core); after six
  // dead ticks in a row with the device itself online, the connection moves to the next
  // available server, or failover takes over when none is left.
  void activeConnectionWatchdog(std::uint64_t generation);
  // The connection dropped (its confirmed core ended, or no server answers): moves it to the next
  // available server, or, with none left, isolates the device (kill switch) or removes the
  // routing. Does nothing after the user's stop. Never call it with mu held.
  void triggerSmartFailover(const std::string& reason);
  // While on a substitute server: (re)starts the monitor that probes the user's server directly,
  // outside the tunnel, and returns to it after two successes in a row. Takes mu.
  void startFailbackMonitor();
  // Moves the connection back to the user's server (a full start when the reload fails).
  void executeSmartFailback();
  // The server the connection runs on: the substitute in fallback mode, else the selected one.
  // The caller holds mu.
  int currentServerIndexLocked() const;

  // ---- Network diagnostics, repair, routing check, DNS list, install ping (diagnostics/) ----
  DiagnosticOptions diagnosticOptions;  // fixed
  // The wall clock of the install ping's four-hour rule; tests install their own.
  std::function<WallTime()> installPingClock = [] { return std::chrono::system_clock::now(); };  // fixed
  // Checks the device's link, the service's front, the three nodes, DNS and the voice UDP path,
  // and writes the summary and the plain-text report (diagnostics/network_report.cpp). Takes mu
  // briefly; takes several seconds: never call it with mu held or on the UI thread.
  NetworkDiagReport RunNetworkDiagnosticReport();
  // Flushes the caches and puts the network settings back in order, keeping a running tunnel's
  // settings (diagnostics/network_repair.cpp). {"success", "vpnActive", "message"}.
  Json RepairNetworkStack();
  // Which way each entry would go and whether it answers (diagnostics/route_diagnosis.cpp).
  std::vector<RouteDiagResult> DiagnoseRouting(const std::vector<std::string>& domains);
  // Writes "route_diag.bat" (the built-in sites and the user's valid host names) and opens it in
  // a console window; failures are logged and otherwise ignored (diagnostics/route_test_script.cpp).
  void LaunchExternalRouteTest(const std::vector<std::string>& domains);
  // The DNS choices, each with the time its resolver took to answer (diagnostics/dns_pings.cpp).
  std::vector<DnsOption> MeasureDnsPings();
  // At most once every four hours: tells the service that this installation is in use (an
  // anonymous id, the version, the platform). The request runs as a task; nothing of its outcome
  // matters (diagnostics/install_ping.cpp). Never call it with mu held.
  void sendAnonymousPing();

  // ---- Session log (manager/session_log.cpp) ----
  // One line to the session log when one is open (user ids redacted, flushed before returning);
  // dropped otherwise. Takes logMu only.
  void logEvent(const char* fmt, ...) TAVRIX_PRINTF(2, 3);
  // Opens a new session log in the logs folder (pruned first) and writes its header. The caller
  // holds mu.
  void initSessionLog();
  // Closes the session log (the end of a connection).
  void closeSessionLog();
  // Keeps at most 49 ".log" files in the folder, the newest by modification time.
  static void pruneOldLogs(const std::filesystem::path& folder);
  void OpenLogsFolder();
  void OpenLatestLogInNotepad();
  // The last 200 lines of the current session log, or a waiting text while there is none.
  std::string GetLatestLog();

  // ---- Traffic statistics (manager/traffic_stats.cpp) ----
  // The session's bytes, speeds, duration and link figures for the page.
  RealTrafficStats GetRealTraffic();
  // Takes one reading of the running core's counters into the session totals (a zero reading
  // leaves them; so does a reading of a core that stopped or was replaced meanwhile). Does nothing
  // when no core runs. Never call it with mu held.
  void refreshSessionTraffic();
  // The stop's reading of the core it is ending, taken after the core was marked stopped and
  // before it is terminated: the session's last figures, which the stop then books.
  void takeLastTrafficReading();
  // Before a core of a going session is replaced (hot reload): its reading joins the session's
  // base, so that neither the totals nor the speed jump when the new core counts from zero.
  // Never call it with mu held.
  void carrySessionTrafficAcrossCoreReplacement();
  // A new local month at `now` starts the monthly totals from zero. Caller holds mu; the next
  // settings save writes it.
  void rollMonthlyTotalsLocked(WallTime now);
  // A new session: counters, speeds and the session clock start from zero at `now`. Caller holds mu.
  void resetSessionTrafficLocked(WallTime now);
  // The end of a session: the totals are booked into the month of `now` (a new month starts from
  // zero), the session counters are zeroed and the settings saved. Caller holds mu.
  void bookSessionTrafficLocked(WallTime now);

  // ---- Mode switch and power events (connection/mode_switch.cpp, connection/power_events.cpp) ----
  // State: isSuspended, wasRunningBeforeSuspend, suspendServerIndex and resumeGen above.
  ResumeTimings resumeTimings;  // fixed
  // Switches between system-proxy mode and TUN mode. The setting is saved; while connected the
  // running connection follows at once (TUN: routes and environment, then a routing reload, a
  // restart when the reload fails). Switches never overlap. Never call it with mu held.
  ModeSwitchResult SwitchProxyMode(bool tunWanted);
  // The machine is going to sleep: a running connection's core stops and the system proxy and TUN
  // capture routes go; the connection is remembered for the resume. The kill switch stays as it is.
  void OnSystemSuspend();
  // The machine woke up (`reason` names how that was noticed): the strong host model again and,
  // after a settling time, a recovery that restarts the remembered connection or reloads the
  // routing of one still running. Only the newest recovery acts.
  void TriggerResumeRecovery(const std::string& reason);
  // The logon session ends: the core stops at once, nothing else changes (the process is ending).
  void FastKillXrayProcessOnly();

  // Ends the manager's background tasks and waits for them. The client never calls this (the
  // manager lives as long as the process); tests do.
  void shutdownForTests();

 private:
  // The manager is assembled above every subsystem (shell/new_manager.cpp), which also defines
  // startBackgroundTasks.
  friend std::shared_ptr<XrayManager> NewXrayManager(ManagerTasks tasks, ManagerSchedule schedule);
  XrayManager() = default;

  void startBackgroundTasks();
  // Downloads the subscription when a key is stored; the page hears of a new list.
  void refreshStoredSubscription(const char* why);
  void runSettingsActions(const SettingsActions& actions, std::vector<std::string> serverIPs);
  // Arms (with these addresses) or disarms the kill switch when the setting still asks for it.
  void followKillSwitchSetting(bool armed, const std::vector<std::string>& serverIPs);
  // The key text a save writes: the protected form of the key in memory, or the file's own when
  // there is none or it cannot be protected now. The caller holds mu.
  std::string subscriptionKeyForFileLocked();
  void storeSessionReading(TrafficReading reading);
  // After a watchdog switch whose reload failed, the connection still running: a new watchdog.
  void keepWatchingAfterFailedSwitch(std::uint64_t generation);
  // Failover and failback themselves, run as transitions (connection/failover.cpp).
  void failOverNow(const std::string& reason);
  void failBackNow();
  // Failover's way to the substitute: a reload of the running core, or a start when the core has
  // already ended. True when the connection runs on the current server (connection/failover.cpp).
  bool moveConnectionToCurrentServer();
  // Failover found nowhere to go: the session ends, the kill switch isolates the device or the
  // routing is removed, and the page hears why.
  void isolateAfterLostConnection(const std::string& reason);

  // The recovery after a resume of generation `generation`; `reconnect`: start the remembered
  // connection (it was stopped by the suspend).
  void runResumeRecovery(std::uint64_t generation, bool reconnect);
  // Its transition, once the settling time has passed and the route was looked for.
  void recoverAfterResume(std::uint64_t generation, bool reconnect, const std::optional<PhysicalRouteInfo>& route);
  ModeSwitchResult switchProxyModeNow(bool tunWanted);
  void suspendNow();
  std::mutex switchModeMu_;  // held for the whole of a mode switch
  std::mutex killSwitchFollowMu_;  // one settings-driven kill-switch change at a time
  CancelToken lifetime_ = CancelToken::background().child();
  // Ends when connectGen moves on: the waits of a connection's own tasks wake with its end.
  CancelToken generationCancel_ = lifetime_.child();  // mu
  TaskGroup tasks_;
};

}  // namespace tavrix
