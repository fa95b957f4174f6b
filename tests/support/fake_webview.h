#pragma once
// Test support: a web view that records what it was asked to do. Like the real one, dispatch()
// queues work and wakes the owner thread with the dispatch message; evaluate() is only legal on
// the owner thread, and calls from other threads are counted.
#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview.h"
#include "platform/window.h"

namespace tavrix::testing {

using platform::Hwnd;

class FakeWebView : public platform::WebView {
 public:
  FakeWebView(Hwnd hwnd, platform::ThreadId owner) : hwnd_(hwnd), owner_(owner) {}
  Hwnd window() const override { return hwnd_; }
  void addInitScript(std::string_view) override {}
  void bind(std::string_view, platform::BoundFunction) override {}
  void bindBackground(std::string_view name, platform::BoundFunction fn) override { bind(name, std::move(fn)); }
  void setHtml(std::string_view) override {}
  void evaluate(std::string_view script) override {
    std::lock_guard lock(mu_);
    if (platform::currentThreadId() != owner_) ++foreignEvaluations_;
    evaluated_.emplace_back(script);
  }
  void dispatch(std::function<void()> work) override {
    {
      std::lock_guard lock(mu_);
      queued_.push_back(std::move(work));
    }
    platform::postThreadMessage(owner_, platform::kWebViewDispatchMessage, 0, 0);
  }
  void drainDispatched() override {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(queued_);
    }
    for (auto& w : work) w();
  }
  void destroy() override {}

  std::vector<std::string> evaluated() const {
    std::lock_guard lock(mu_);
    return evaluated_;
  }
  int count(std::string_view script) const {
    const auto all = evaluated();
    return static_cast<int>(std::ranges::count(all, std::string(script)));
  }
  int foreignEvaluations() const {
    std::lock_guard lock(mu_);
    return foreignEvaluations_;
  }

 private:
  Hwnd hwnd_;
  platform::ThreadId owner_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queued_;
  std::vector<std::string> evaluated_;
  int foreignEvaluations_ = 0;
};

}  // namespace tavrix::testing
