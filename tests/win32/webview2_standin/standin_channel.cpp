/*
 * Carries newline-separated JSON over a loopback socket and brings everything received onto one
 * thread. A reader thread splits the byte stream into lines and posts them to a message-only
 * window, whose procedure parses them and calls the receiver. Deferred work goes through the same
 * message queue, so lines and work run in the order they were queued, and nothing runs unless the
 * window's thread pumps messages. Heap objects travel as raw pointers in the messages, and the
 * window procedure frees them. The window must exist before the reader starts and outlive it.
 */
#include "standin_channel.h"

#include <ws2tcpip.h>

#include <cstring>
#include <memory>

namespace standin {

namespace {

constexpr UINT kIncomingLine = WM_APP + 1;  // lParam: std::string*
constexpr UINT kPostedWork = WM_APP + 2;    // lParam: std::function<void()>*
constexpr UINT kLost = WM_APP + 3;
constexpr const wchar_t* kWindowClass = L"TavrixStandinRelayChannel";
// A relay line is a page or a script; nothing the tests send comes near this.
constexpr std::size_t kLineLimit = 64u << 20;

// One send may take just part of the data, so the loop goes on from there: if 4 of 10 bytes are
// accepted, the next call offers 6. Empty data succeeds without a call.
bool sendAll(SOCKET socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int n = ::send(socket, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  // With length -1 the size counts the terminating null: "ab" gives 3, an empty string 1 and a
  // failure 0.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

LPWSTR taskString(const std::string& text) {
  const std::wstring w = wide(text);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) std::memcpy(copy, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return copy;
}

std::string environmentText(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = ::GetEnvironmentVariableW(name, buffer, 1024);
  // The result excludes the null when the value fits and is the needed size when it does not. The
  // longest accepted value therefore has 1023 characters, and a longer one reads as unset.
  if (length == 0 || length >= 1024) return {};
  return utf8(buffer);
}

// Call this on the thread that is to run the callbacks, since a window's messages go to its
// creator. The channel must not move afterwards, because the window and the reader keep its
// address.
std::string Channel::open(Channel& channel, int port, const std::string& secret, const Json& hello) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  ::RegisterClassW(&wc);  // fails harmlessly when a second environment registers it again
  channel.window_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      wc.hInstance, nullptr);
  if (channel.window_ == nullptr) return "cannot create the channel window";
  ::SetWindowLongPtrW(channel.window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&channel));

  WSADATA wsa{};
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "WSAStartup failed";
  channel.socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (channel.socket_ == INVALID_SOCKET) return "cannot open a socket";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(channel.socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(channel.socket_);
    channel.socket_ = INVALID_SOCKET;
    return "the relay on 127.0.0.1:" + std::to_string(port) + " does not answer";
  }
  Json first = hello;
  first["op"] = "hello";
  first["secret"] = secret;
  channel.send(first);
  channel.reader_ = std::thread([&channel] { channel.readLoop(); });
  return {};
}

Channel::~Channel() {
  // Shutting the socket down wakes a blocked recv, without which the join could wait forever. The
  // window goes last because the reader posts to it until it ends.
  if (socket_ != INVALID_SOCKET) {
    ::shutdown(socket_, SD_BOTH);
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }
  if (reader_.joinable()) reader_.join();
  if (window_ != nullptr) ::DestroyWindow(window_);
}

void Channel::send(const Json& message) {
  if (socket_ == INVALID_SOCKET) return;
  // Compact dumping escapes newlines inside strings, so a message stays one line, and invalid
  // UTF-8 is replaced instead of throwing. A failure is posted, so the disconnect handler does not
  // run inside send.
  if (!sendAll(socket_, message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n")) {
    ::PostMessageW(window_, kLost, 0, 0);
  }
}

void Channel::post(std::function<void()> work) {
  auto* item = new std::function<void()>(std::move(work));
  if (!::PostMessageW(window_, kPostedWork, 0, reinterpret_cast<LPARAM>(item))) delete item;
}

void Channel::readLoop() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    const int n = ::recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    // An unfinished tail waits for the next recv: "ab\ncd" posts "ab" and keeps "cd".
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      auto* line = new std::string(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!::PostMessageW(window_, kIncomingLine, 0, reinterpret_cast<LPARAM>(line))) delete line;
    }
    if (pending.size() > kLineLimit) break;
  }
  ::PostMessageW(window_, kLost, 0, 0);
}

LRESULT CALLBACK Channel::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* channel = reinterpret_cast<Channel*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case kIncomingLine: {
      std::unique_ptr<std::string> line(reinterpret_cast<std::string*>(lParam));
      if (channel == nullptr || !channel->receiver_) return 0;
      auto parsed = Json::parse(*line, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) channel->receiver_(parsed);
      return 0;
    }
    case kPostedWork: {
      std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
      if (*work) (*work)();
      return 0;
    }
    case kLost:
      // A failed send and the reader's end can both post this message. Clearing the socket first
      // makes the handler run once, with connected() already false.
      if (channel != nullptr && channel->socket_ != INVALID_SOCKET) {
        ::closesocket(channel->socket_);
        channel->socket_ = INVALID_SOCKET;
        if (channel->disconnected_) channel->disconnected_();
      }
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace standin
