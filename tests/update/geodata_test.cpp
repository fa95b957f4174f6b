// The check of a downloaded routing database.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/temp_dir.h"
#include "update/geodata.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct GeoCase {
  const char* what;
  std::string bytes;
  std::uint64_t minSize;
  bool valid;
};

TEST(ValidateGeoDat, AcceptsOnlyWholeDatabasesOfTheMinimumSize) {
  const std::string exact = testing::makeGeoDat(kMinGeoSiteBytes);
  std::string wrongTag = exact;
  wrongTag[0] = '<';
  // A transfer cut short: the last record's length runs past the end of the file.
  const std::string truncated = testing::makeGeoDat(kMinGeoSiteBytes + 500).substr(0, kMinGeoSiteBytes);
  const std::vector<GeoCase> cases = {
      {"geosite of exactly the minimum", exact, kMinGeoSiteBytes, true},
      {"geoip of exactly the minimum", testing::makeGeoDat(kMinGeoIpBytes), kMinGeoIpBytes, true},
      {"one byte under the minimum", testing::makeGeoDat(kMinGeoSiteBytes - 1), kMinGeoSiteBytes, false},
      {"first byte not 0x0A", wrongTag, kMinGeoSiteBytes, false},
      {"last record cut short", truncated, kMinGeoSiteBytes, false},
      {"a record tag without its length at the end", exact + "\x0A", kMinGeoSiteBytes, false},
      {"bytes after the last record", exact + "tail", kMinGeoSiteBytes, false},
      {"an HTML placeholder", "<html>" + std::string(kMinGeoIpBytes, ' '), kMinGeoIpBytes, false},
      {"three bytes", std::string("\x0A\x01x", 3), 0, false},
  };
  TempDir dir;
  for (const GeoCase& c : cases) {
    const fs::path p = dir.path() / "geo.dat";
    ASSERT_TRUE(writeFile(p, c.bytes));
    EXPECT_EQ(validateGeoDat(p, c.minSize), c.valid) << c.what;
  }
  EXPECT_FALSE(validateGeoDat(dir.path() / "absent.dat", 0));
  EXPECT_FALSE(validateGeoDat(dir.path(), 0)) << "a folder";
}

}  // namespace
}  // namespace tavrix
