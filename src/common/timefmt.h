#pragma once
// The time formats of the logs and files, all in local time.
#include <chrono>
#include <string>

namespace tavrix {

using SystemTime = std::chrono::system_clock::time_point;

std::string formatBootLogTime(SystemTime t);      // YYYY/MM/DD HH:MM:SS
std::string formatSessionLogTime(SystemTime t);   // YYYY-MM-DD HH:MM:SS.mmm
std::string formatSessionFileTime(SystemTime t);  // YYYY-MM-DD_HH-MM-SS
std::string formatMonth(SystemTime t);            // YYYY-MM

}  // namespace tavrix
