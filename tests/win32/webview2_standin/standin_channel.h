#pragma once
// The stand-in runtime's line to its relay: one loopback TCP connection per environment, JSON
// lines both ways. The relay (relay.mjs, on the Linux side) owns the Chromium that shows the
// pages. The first line carries the secret both sides got from the test's environment; the relay
// drops a connection that does not know it.
//
// Everything the relay sends is handed to the thread that opened the channel, through a
// message-only window of that thread, so the runtime's objects (and the host's handlers) are only
// ever called on their own thread, as WebView2 calls them.
#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>

#include "common/json.h"

namespace standin {

using tavrix::Json;

class Channel {
 public:
  using Receiver = std::function<void(const Json& message)>;

  // Connects to 127.0.0.1:port and says hello; an error text when that fails.
  static std::string open(Channel& channel, int port, const std::string& secret, const Json& hello);
  ~Channel();

  void send(const Json& message);
  // Runs `work` later on the channel's thread (never inside the caller's call).
  void post(std::function<void()> work);
  void setReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
  void setDisconnected(std::function<void()> handler) { disconnected_ = std::move(handler); }
  bool connected() const { return socket_ != INVALID_SOCKET; }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void readLoop();

  SOCKET socket_ = INVALID_SOCKET;
  HWND window_ = nullptr;
  std::thread reader_;
  Receiver receiver_;
  std::function<void()> disconnected_;
};

// The value of an environment variable ("" when unset).
std::string environmentText(const wchar_t* name);
std::string utf8(const wchar_t* text);
std::wstring wide(const std::string& text);
// A copy the caller frees with CoTaskMemFree, as the runtime's string results are.
LPWSTR taskString(const std::string& text);

}  // namespace standin
