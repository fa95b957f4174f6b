#pragma once
// How this folder sets up the Windows headers: no min/max macros, the W (UTF-16) declarations.
// Included before the first Windows header of a file (Winsock 2 must come before <windows.h>
// and includes it itself, so the settings cannot wait for win32_internal.h there).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif
