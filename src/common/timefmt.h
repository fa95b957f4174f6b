#pragma once
// The time formats of the logs and files, all in local time.
#include <chrono>
#include <string>

namespace tavrix {

using SystemTime = std::chrono::system_clock::time_point;

std::string formatBootLogTime(SystemTime t);      // YYYY/MM/DD HH:MM:SS
std::string formatSessionLogTime(SystemTime t);   // YYYY-MM-DD HH:MM:SS.mmm
std::string formatReportTime(SystemTime t);       // YYYY-MM-DD HH:MM:SS
std::string formatSessionFileTime(SystemTime t);  // YYYY-MM-DD_HH-MM-SS
std::string formatMonth(SystemTime t);            // YYYY-MM

// A duration as the logs show elapsed times: hours, minutes and seconds with the fraction that
// is there ("1m12.5s", "2h0m3s", "45s"); below a second in ms, µs or ns ("250ms", "1.5µs");
// "0s" for zero; a leading "-" when negative.
std::string formatElapsed(std::chrono::nanoseconds d);

}  // namespace tavrix
