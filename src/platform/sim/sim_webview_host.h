#pragma once
// The simulated web views, seen from tests: creation that fails as WebView2's can (no runtime, a
// browser process that does not start, a locked profile) and creation held back as a slow
// browser start holds it. In this process only.
namespace tavrix::sim {

// The next `count` calls of createWebView fail: no window is created and nullptr is returned.
void failWebViewCreations(int count);
// While held, createWebView waits before it creates anything; releasing lets the waiting calls go on.
void holdWebViewCreations(bool held);
// How many times createWebView was called in this process (held and failed calls included).
int webViewCreationCalls();

}  // namespace tavrix::sim
