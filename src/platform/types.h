#pragma once
#include <cstdint>

namespace tavrix::platform {

// An opaque kernel or window handle; 0 means none.
using Handle = std::uintptr_t;
using Hwnd = std::uintptr_t;

// Win32 error codes the portable code tests for.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

}  // namespace tavrix::platform
