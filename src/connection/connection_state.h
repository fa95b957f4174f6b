#pragma once
// What the main page hears about the connection, and the texts of a start's failures.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace tavrix {

inline constexpr const char* kStartCancelledText = "подключение отменено";
inline constexpr const char* kNoSubscriptionText = "Пожалуйста, активируйте подписку перед подключением";
inline constexpr const char* kEmptySubscriptionText =
    "Подписка не содержит доступных конфигураций. Пожалуйста, обновите ключ";
inline constexpr const char* kCoreDownloadingText =
    "ядро Xray скачивается... Пожалуйста, подождите несколько секунд и повторите";
inline constexpr const char* kNoConfigurationsText = "нет доступных конфигураций для запуска";
inline constexpr const char* kStartupFailureText = "Ошибка запуска сетевого драйвера VPN";
inline constexpr const char* kStartupFailureBalloon = "Ошибка запуска сетевого драйвера VPN. Повторите попытку.";
inline constexpr const char* kReloadFailureText = "Ошибка перезапуска ядра VPN";
inline constexpr const char* kReloadFailureBalloon = "Ошибка перезапуска ядра VPN.";

// The states the page and the tray are told, one builder each:
// {"status":"connected","success":true}
Json connectedState();
// {"status":"connecting","success":true}
Json connectingState();
// The connection runs, but its tunnel carried nothing at the last look; the watchdog is on it:
// {"status":"reconnecting","success":true}
Json reconnectingState();
// A command that failed, with its reason: {"status":"error","success":false,"error":reason}
Json errorState(std::string_view reason);
// {"status":"disconnected","success":false,"error":error}, or without "error" when it is empty.
Json disconnectedState(std::string_view error = {});

// Where a word to the page stands in the order of the connection's commands: the stamp of the
// transition it reports. Stamps increase over the whole process in the order the commands were
// given; a word older than one already sent is dropped, so that the page's last word is about the
// newest command.
using ConnectionStamp = std::uint64_t;
// A stamp for a command given now.
ConnectionStamp newConnectionStamp();
// The stamp of the transition this thread runs; outside one, the newest stamp given.
ConnectionStamp currentConnectionStamp();
// While it lives, this thread runs the transition of `stamp`.
class ScopedConnectionStamp {
 public:
  explicit ScopedConnectionStamp(ConnectionStamp stamp);
  ~ScopedConnectionStamp();
  ScopedConnectionStamp(const ScopedConnectionStamp&) = delete;
  ScopedConnectionStamp& operator=(const ScopedConnectionStamp&) = delete;

 private:
  ConnectionStamp previous_;
};

// Calls the page's connection-state callback with `state`, on the page's own thread, as of the
// current stamp (or `asOf`); dropped when the page has already heard of a newer command.
void notifyConnectionStateChange(const Json& state);
void notifyConnectionStateChange(const Json& state, ConnectionStamp asOf);
// Calls the page's server-switch callback with `outcome`, on the page's own thread, in the same order
// as the connection-state words (as of the current stamp).
void notifyServerSwitched(const Json& outcome);

}  // namespace tavrix
