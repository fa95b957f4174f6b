#pragma once
// What the main page hears about the connection, and the texts of a start's failures.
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

// {"status":"connected","success":true}
Json connectedState();
// {"status":"disconnected","success":false,"error":error}, or without "error" when it is empty.
Json disconnectedState(std::string_view error = {});

// Calls the page's connection-state callback with `state`, on the page's own thread.
void notifyConnectionStateChange(const Json& state);
// Calls the page's server-switch callback with `outcome`, on the page's own thread.
void notifyServerSwitched(const Json& outcome);

}  // namespace tavrix
