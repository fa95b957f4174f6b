#pragma once
// printf-style format checking for the project's formatting functions. MinGW's plain "printf"
// check follows Microsoft's runtime, which lacks %zu and %lld; the Windows build formats with the
// C99 functions (__USE_MINGW_ANSI_STDIO), so its checks follow GNU's as everywhere else.
#if defined(__MINGW32__)
#define TAVRIX_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define TAVRIX_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif
