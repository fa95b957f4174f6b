// The simulated notification area, pop-up menus, hot keys and broadcast registrations. One mutex
// guards the model; no window procedure runs while it is held.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_tray_host.h"
#include "platform/sim/sim_window_host.h"
#include "platform/tray.h"

namespace tavrix::platform {

namespace {

// Models the tray for both sides: the platform functions act as the shell for the program, and the
// sim functions let tests inspect the results or play the user. Both work on one process-wide
// TrayModel and lock its mutex in each call, and the inspection functions return copies that later
// calls cannot change. Test choices such as the next menu command or a refused icon are stored
// first and take effect when the program makes the matching call. Functions that deliver window
// messages release the mutex before they do so.
constexpr std::uint32_t kFirstRegisteredMessage = 0xC000;
constexpr Handle kFirstMenuHandle = 0x5000;

struct TrayModel {
  std::mutex mu;
  std::vector<sim::TrayIconSnapshot> icons;
  std::vector<sim::BalloonRecord> balloons;
  std::map<Handle, std::vector<sim::MenuItemSnapshot>> menus;
  Handle nextMenu = kFirstMenuHandle;
  std::vector<std::vector<sim::MenuItemSnapshot>> shownMenus;
  // Unset means the user dismisses the next menu; trackPopupMenu uses a stored choice up.
  std::optional<std::uintptr_t> nextChoice;
  bool addFails = false;
  std::vector<sim::HotKeyRecord> hotKeys;
  // Combinations held by other programs, stored as modifiers without the no-repeat flag plus the
  // virtual key, the form registerHotKey compares.
  std::set<std::pair<std::uint32_t, std::uint32_t>> occupiedHotKeys;
  std::map<Hwnd, std::vector<std::uint32_t>> allowedMessages;
  std::set<Hwnd> suspendResumeWindows;
  std::map<std::string, std::uint32_t, std::less<>> registeredMessages;
};

TrayModel& model() {
  static TrayModel* m = new TrayModel;  // never destroyed: window threads may outlive statics
  return *m;
}

// Modifiers that decide which combination is meant (the no-repeat flag does not).
std::uint32_t comboModifiers(std::uint32_t modifiers) { return modifiers & ~kModNorepeat; }

// An icon is identified by its owner window and id together, so two windows can use the same id.
// The iterator holds only while the mutex is held and the list is unchanged.
auto findIconLocked(TrayModel& m, const NotifyIconData& data) {
  return std::ranges::find_if(m.icons, [&](const auto& icon) { return icon.owner == data.owner && icon.id == data.id; });
}

void applyLocked(TrayModel& m, sim::TrayIconSnapshot& icon, const NotifyIconData& data) {
  // Only fields whose flag is set are taken over, so a Modify call that carries just a tip keeps
  // the icon and the callback message.
  if (data.flags & kNifMessage) icon.callbackMessage = data.callbackMessage;
  if (data.flags & kNifIcon) icon.icon = data.icon;
  if (data.flags & kNifTip) icon.tip = cutToUtf16Units(data.tip, kTrayTipMax);
  // Flags add up over calls: an Add with kNifIcon followed by a Modify with kNifTip leaves both
  // set. kNifInfo is left out because a balloon is an event and not a lasting part of the icon.
  icon.flags |= data.flags & (kNifMessage | kNifIcon | kNifTip);
  // A balloon without text is no balloon (Windows removes the current one instead).
  if ((data.flags & kNifInfo) != 0 && !data.info.empty()) {
    m.balloons.push_back({data.id, cutToUtf16Units(data.infoTitle, kTrayInfoTitleMax),
                          cutToUtf16Units(data.info, kTrayInfoMax), data.infoFlags});
  }
}

}  // namespace

bool shellNotifyIcon(TrayAction action, const NotifyIconData& data) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto existing = findIconLocked(m, data);
  switch (action) {
    case TrayAction::Add: {
      // Adding an icon that already exists is refused, not treated as a change; the program has to
      // use Modify for that.
      if (m.addFails || existing != m.icons.end() || !isWindow(data.owner)) {
        sim::detail::setLastErrorText("The shell refused to add the notification icon.");
        return false;
      }
      sim::TrayIconSnapshot icon;
      icon.owner = data.owner;
      icon.id = data.id;
      // A new icon starts with empty fields and takes the same path as a change, so an Add can
      // show a balloon too.
      applyLocked(m, icon, data);
      m.icons.push_back(std::move(icon));
      return true;
    }
    case TrayAction::Modify:
      if (existing == m.icons.end()) return false;
      applyLocked(m, *existing, data);
      return true;
    case TrayAction::Delete:
      if (existing == m.icons.end()) return false;
      m.icons.erase(existing);
      return true;
  }
  return false;
}

Handle createPopupMenu() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Handles run 0x5000, 0x5010, 0x5020 and are not reused after destroyMenu, so an old handle
  // cannot reach a newer menu.
  const Handle menu = m.nextMenu;
  m.nextMenu += 0x10;
  m.menus[menu] = {};
  return menu;
}

bool appendMenu(Handle menu, std::uint32_t flags, std::uintptr_t id, std::string_view text) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto it = m.menus.find(menu);
  if (it == m.menus.end()) return false;
  const bool separator = (flags & kMfSeparator) != 0;
  // Separators drop the caller's id and text, so equal menus compare equal whatever was passed for
  // them.
  it->second.push_back({separator ? 0 : id, separator ? std::string() : std::string(text), flags});
  return true;
}

std::uintptr_t trackPopupMenu(Handle menu, std::uint32_t flags, int /*x*/, int /*y*/, Hwnd owner) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto it = m.menus.find(menu);
  if (it == m.menus.end() || !isWindow(owner)) return 0;
  // The items are copied, so the record outlives destroyMenu and later appendMenu calls. A menu
  // counts as shown even when the user then dismisses it.
  m.shownMenus.push_back(it->second);
  // The choice is used up here even if it turns out not to be choosable, so it cannot leak into a
  // later menu. A call refused above leaves it waiting.
  const std::uintptr_t choice = std::exchange(m.nextChoice, std::nullopt).value_or(0);
  // A disabled item or a separator cannot be chosen.
  const bool choosable = std::ranges::any_of(it->second, [&](const auto& item) {
    return item.id == choice && (item.flags & (kMfGrayed | kMfDisabled | kMfSeparator)) == 0;
  });
  // The command comes back as the return value only if the caller asked for that with
  // kTpmReturnCmd; otherwise the result is 0, the same as for a dismissed menu.
  if (!choosable || (flags & kTpmReturnCmd) == 0) return 0;
  return choice;
}

bool destroyMenu(Handle menu) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.menus.erase(menu) == 1;
}

bool getCursorPos(int& x, int& y) {
  x = getSystemMetrics(kSmCxscreen) - 40;  // where the notification area is
  y = getSystemMetrics(kSmCyscreen) - 20;
  return true;
}

bool registerHotKey(Hwnd hwnd, int id, std::uint32_t modifiers, std::uint32_t virtualKey) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  const auto combo = std::pair(comboModifiers(modifiers), virtualKey);
  // Three things block a registration: another program holds the combination, any window here has
  // registered it, or this window already uses the id for some hot key.
  const bool taken = m.occupiedHotKeys.contains(combo) || std::ranges::any_of(m.hotKeys, [&](const auto& key) {
                       return std::pair(comboModifiers(key.modifiers), key.virtualKey) == combo ||
                              (key.hwnd == hwnd && key.id == id);
                     });
  if (taken) {
    sim::detail::setLastErrorText("Hot key is already registered.");
    return false;
  }
  // The modifiers are kept as passed, including the no-repeat flag, so tests can see what was
  // requested; comparisons strip it each time.
  m.hotKeys.push_back({hwnd, id, modifiers, virtualKey});
  return true;
}

bool unregisterHotKey(Hwnd hwnd, int id) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return std::erase_if(m.hotKeys, [&](const auto& key) { return key.hwnd == hwnd && key.id == id; }) > 0;
}

// The remainder keeps ids between 0xC000 and 0xFFFE: a hash of 0x4000 leaves 1 and gives 0xC001.
// An empty name yields 0, which is outside that range and so marks failure.
std::uint32_t registerWindowMessage(std::string_view name) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (name.empty()) return 0;
  // Derived from the name, so every process of the simulated host gets the same id.
  const auto derived = static_cast<std::uint32_t>(kFirstRegisteredMessage + sim::detail::fnv1a(name) % 0x3FFF);
  return m.registeredMessages.try_emplace(std::string(name), derived).first->second;
}

bool changeWindowMessageFilter(Hwnd hwnd, std::uint32_t message, std::uint32_t action) {
  // Only allowing a message is modelled; any other action is refused and leaves the list as it
  // was.
  if (!isWindow(hwnd) || action != kMsgfltAllow) return false;
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.allowedMessages[hwnd].push_back(message);
  return true;
}

bool registerSuspendResumeNotification(Hwnd hwnd) {
  if (!isWindow(hwnd)) return false;
  auto& m = model();
  std::lock_guard lock(m.mu);
  // The set makes a repeated registration harmless: the window is still held once.
  m.suspendResumeWindows.insert(hwnd);
  return true;
}

}  // namespace tavrix::platform

namespace tavrix::sim {

using platform::model;

std::vector<TrayIconSnapshot> trayIcons() {
  std::lock_guard lock(model().mu);
  return model().icons;
}

std::vector<BalloonRecord> trayBalloons() {
  std::lock_guard lock(model().mu);
  return model().balloons;
}

std::vector<std::vector<MenuItemSnapshot>> shownMenus() {
  std::lock_guard lock(model().mu);
  return model().shownMenus;
}

void chooseNextMenuCommand(std::uintptr_t id) {
  std::lock_guard lock(model().mu);
  model().nextChoice = id;
}

void setTrayAddFails(bool fails) {
  std::lock_guard lock(model().mu);
  model().addFails = fails;
}

// Clears the icons first and then tells the windows, so a program that answers by adding its icon
// again is not refused as a duplicate and the new icon is not wiped.
void restartExplorer() {
  {
    std::lock_guard lock(model().mu);
    model().icons.clear();
  }
  // The mutex must be free by now: registerWindowMessage locks it itself, and a window procedure
  // may call shellNotifyIcon while handling the message. std::mutex cannot be locked twice by one
  // thread.
  const std::uint32_t taskbarCreated = platform::registerWindowMessage("TaskbarCreated");
  for (const auto& window : windows()) platform::sendMessage(window.hwnd, taskbarCreated, 0, 0);
}

std::vector<HotKeyRecord> hotKeys() {
  std::lock_guard lock(model().mu);
  return model().hotKeys;
}

void occupyHotKey(std::uint32_t modifiers, std::uint32_t virtualKey) {
  std::lock_guard lock(model().mu);
  model().occupiedHotKeys.insert({platform::comboModifiers(modifiers), virtualKey});
}

bool pressHotKey(std::uint32_t modifiers, std::uint32_t virtualKey) {
  std::optional<HotKeyRecord> target;
  {
    std::lock_guard lock(model().mu);
    for (const auto& key : model().hotKeys) {
      if (platform::comboModifiers(key.modifiers) == platform::comboModifiers(modifiers) &&
          key.virtualKey == virtualKey) {
        // At most one entry can match, because registerHotKey refuses a combination that is
        // already registered. It is copied so that it can be used after the lock is released.
        target = key;
      }
    }
  }
  // The message carries the hot key id in WPARAM, and in LPARAM the modifiers in the low 16 bits
  // with the key above them: modifiers 2 and key 0x4B give 0x004B0002.
  return target && platform::postMessage(target->hwnd, platform::kWmHotkey, static_cast<platform::WParam>(target->id),
                                         static_cast<platform::LParam>(platform::comboModifiers(modifiers)) |
                                             (static_cast<platform::LParam>(virtualKey) << 16));
}

std::vector<std::uint32_t> allowedMessages(platform::Hwnd hwnd) {
  std::lock_guard lock(model().mu);
  // The lookup uses find because indexing the map would add an empty entry for each window asked
  // about.
  auto it = model().allowedMessages.find(hwnd);
  return it == model().allowedMessages.end() ? std::vector<std::uint32_t>{} : it->second;
}

bool suspendResumeRegistered(platform::Hwnd hwnd) {
  std::lock_guard lock(model().mu);
  return model().suspendResumeWindows.contains(hwnd);
}

// The menu handle counter and the registered message ids are kept: handles from before the reset
// stay invalid instead of naming new menus, and message ids depend only on their names.
void resetTray() {
  std::lock_guard lock(model().mu);
  auto& m = model();
  m.icons.clear();
  m.balloons.clear();
  m.menus.clear();
  m.shownMenus.clear();
  m.nextChoice.reset();
  m.addFails = false;
  m.hotKeys.clear();
  m.occupiedHotKeys.clear();
  m.allowedMessages.clear();
  m.suspendResumeWindows.clear();
}

}  // namespace tavrix::sim
