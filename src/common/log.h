#pragma once
// The process-wide diagnostic log ("boot log"). Every line begins with the local date and time
// as YYYY/MM/DD HH:MM:SS and a space. Until a file is attached lines go to standard error.
#include <cstdio>
#include <string_view>

#include "common/printf_format.h"

namespace tavrix {

void logLine(std::string_view message);
void logf(const char* fmt, ...) TAVRIX_PRINTF(1, 2);

// Attaches the open log file (append mode); nullptr detaches it and lines go to stderr again.
// The log takes ownership of the file and closes the previous one.
void setLogFile(std::FILE* file);
// File descriptor the crash reporter writes to (stderr when no file is attached).
int logFileDescriptor();

}  // namespace tavrix
