#pragma once
// The core's routing databases "geoip.dat" and "geosite.dat": what makes a file acceptable
// before it replaces the databases in use.
#include <cstdint>
#include <filesystem>

namespace tavrix {

inline constexpr std::uint64_t kMinGeoIpBytes = 102'400;
inline constexpr std::uint64_t kMinGeoSiteBytes = 512'000;

// Whether a file can be a routing database of at least minSize bytes. Both databases are one
// serialised list message: a run of length-delimited records of field 1, each beginning with the
// byte 0x0A and a varint length, which must end exactly at the end of the file. A placeholder
// page, a truncated transfer or a file too small to hold real data fails.
bool validateGeoDat(const std::filesystem::path& path, std::uint64_t minSize);

}  // namespace tavrix
