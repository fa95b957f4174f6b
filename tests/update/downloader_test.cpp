// The download routine against the service emulator: what reaches the disk, and what never does.
#include "update/downloader.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/service_endpoints.h"
#include "platform/files.h"
#include "support/service_emulator.h"
#include "support/temp_dir.h"
#include "update/update_fixtures.h"

namespace tavrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ServiceEmulator;
using testing::TempDir;
using testing::contentOf;
using testing::modeOf;

// The explicit length 7 counts the signature byte, the three letters and three header bytes. The
// literal is split after the first escape so that the E is not read as another hex digit. With the
// filler the image has 4007 bytes.
std::string elfImage() { return std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(4000, '\x90'); }

int requestsFor(const ServiceEmulator& emulator, const std::string& path) {
  int n = 0;
  for (const auto& r : emulator.requests()) n += r.value("path", "") == path ? 1 : 0;
  return n;
}

class DownloaderTest : public ::testing::Test {
 protected:
  std::string url(const std::string& name) const { return coreBaseUrl() + "/" + name; }
  // Everything in the destination folder, so a stray temporary file shows.
  std::vector<std::string> folder() const { return testing::treeOf(dir.path()); }

  ServiceEmulator emulator;
  TempDir dir;
};

TEST_F(DownloaderTest, DownloadsThroughTheFallbackAddressWithProgress) {
  // The body is large enough to arrive in pieces, which gives the progress callback something to
  // report.
  const std::string body = testing::makeGeoDat(200'000);
  emulator.putFile("dl/geoip.dat", body);
  const fs::path dest = dir.path() / "geoip.dat";
  std::uint64_t lastReceived = 0, lastTotal = 0;
  int calls = 0;
  DownloadOptions options;
  // The callback writes to locals by reference, so they must outlive the download. The received
  // count may repeat but must not go down, and the last report must equal the full size.
  options.onProgress = [&](std::uint64_t received, std::uint64_t total) {
    EXPECT_GE(received, lastReceived);
    lastReceived = received;
    lastTotal = total;
    ++calls;
  };
  auto done = downloadCoreFile(url("geoip.dat"), dest, options);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(contentOf(dest), body);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(lastReceived, body.size());
  EXPECT_EQ(lastTotal, body.size());
  EXPECT_THAT(folder(), ::testing::ElementsAre("geoip.dat"));
  auto requests = emulator.requests();
  // This one has to be an ASSERT: the next line indexes the first request, which would be invalid
  // on an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["sni"], "app.tavrix.test") << "dialled at the fallback address, TLS name kept";
}

TEST_F(DownloaderTest, ProgramFileIsCheckedAndMadeRunnable) {
  emulator.putFile("dl/xray.exe", elfImage());
  // The destination is in capitals while the served name is not, so a program file must be
  // recognised whatever the case of its name.
  const fs::path dest = dir.path() / "XRAY.EXE";
  ASSERT_TRUE(downloadCoreFile(url("xray.exe"), dest));
  EXPECT_EQ(contentOf(dest), elfImage());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0100, 0u) << "the owner may run it";
}

TEST_F(DownloaderTest, RedirectsWithinTheServiceAreFollowed) {
  emulator.putFile("dl/geosite.dat", "moved body");
  // Four redirects and the final answer make the five requests counted below. This is the longest
  // chain accepted; a chain of five is among the failures further down.
  emulator.setScenarios({{"paths", {{"/dl/geosite.dat", {{"redirect_chain", 4}}}}}});
  const fs::path dest = dir.path() / "geosite.dat";
  auto done = downloadCoreFile(url("geosite.dat"), dest);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(contentOf(dest), "moved body");
  EXPECT_EQ(requestsFor(emulator, "/dl/geosite.dat"), 5);
}

TEST_F(DownloaderTest, CancelledDownloadKeepsTheOldFile) {
  emulator.putFile("dl/geoip.dat", std::string(4000, 'n'));
  // The 4000 bytes go out in 250 chunks of 16 with 20 ms between them, about 5 seconds in all, so
  // a cancel on the first progress report arrives long before the end.
  emulator.setScenarios({{"paths", {{"/dl/geoip.dat", {{"chunk_delay_ms", 20}, {"chunk_size", 16}}}}}});
  const fs::path dest = dir.path() / "geoip.dat";
  ASSERT_TRUE(platform::writeFile(dest, "good old file"));
  const CancelToken token = CancelToken::background().child();
  DownloadOptions options;
  // The options hold a copy of the token, yet cancelling the original from the callback stops the
  // download, because copies share one state.
  options.cancel = token;
  options.onProgress = [&](std::uint64_t, std::uint64_t) { token.cancel(); };
  auto done = downloadCoreFile(url("geoip.dat"), dest, options);
  ASSERT_FALSE(done);
  EXPECT_EQ(contentOf(dest), "good old file");
  EXPECT_THAT(folder(), ::testing::ElementsAre("geoip.dat"));
}

// A link planted under the temporary name is replaced, never written through.
TEST_F(DownloaderTest, LeftoverTemporaryLinkIsNotFollowed) {
  TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim.txt";
  ASSERT_TRUE(platform::writeFile(victim, "untouched"));
  const fs::path dest = dir.path() / "geosite.dat";
  // The link sits at the destination name plus ".tmp", the name the routine uses while receiving.
  // Opening it as it stands would write the download into the victim file.
  fs::create_symlink(victim, platform::withSuffix(dest, ".tmp"));
  emulator.putFile("dl/geosite.dat", "fresh");
  ASSERT_TRUE(downloadCoreFile(url("geosite.dat"), dest));
  EXPECT_EQ(contentOf(dest), "fresh");
  EXPECT_EQ(contentOf(victim), "untouched");
  // Renaming the link into place would also give the right content when read, so the type of the
  // destination is checked separately.
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_THAT(folder(), ::testing::ElementsAre("geosite.dat"));
}

// A null scenario means that the file is served normally, and the cap is passed on as the size
// limit of the download.
struct FailureCase {
  const char* what;
  std::string file;      // served name and destination name
  std::string served;    // body of the served file ("" = not served)
  nlohmann::json scenario;
  std::uint64_t cap;
  std::string expected;  // part of the error
};

// A good file stays as it was, whatever goes wrong with the new one, and no temporary file stays.
TEST_F(DownloaderTest, FailedDownloadsNeverReplaceTheFile) {
  // The two size rows exercise different checks. An announced length over the limit can be refused
  // from the headers. Without a length, 300,000 bytes against a cap of 100,000 can be noticed only
  // by counting what arrives.
  const std::vector<FailureCase> cases = {
      {"not found", "geoip.dat", "", nullptr, kMaxDownloadBytes, "сервер вернул статус: 404"},
      {"server error", "geoip.dat", "x", {{"status", 503}, {"body", "busy"}}, kMaxDownloadBytes,
       "сервер вернул статус: 503"},
      {"truncated body", "geoip.dat", "x", {{"malformed", "truncated"}}, kMaxDownloadBytes, ""},
      {"connection closed", "geoip.dat", "x", {{"malformed", "empty"}}, kMaxDownloadBytes, ""},
      {"empty body", "geoip.dat", "x", {{"body", ""}}, kMaxDownloadBytes, "пустой ответ от сервера загрузки"},
      {"over 250 MiB announced", "geoip.dat", "x", {{"oversize_bytes", kMaxDownloadBytes + 1}}, kMaxDownloadBytes,
       "too large"},
      {"over the cap without a length", "geosite.dat", "x",
       {{"oversize_bytes", 300'000}, {"content_length", false}}, 100'000, "too large"},
      {"HTML instead of a library", "wintun.dll", "<html>blocked</html>", nullptr, kMaxDownloadBytes,
       std::string(programImageRule().failureText)},
      {"redirect to another host", "geoip.dat", "x", {{"redirect", "https://evil.probe.test/dl/geoip.dat"}},
       kMaxDownloadBytes, "[SEC-03] blocked untrusted redirect host: evil.probe.test"},
      {"redirect to plain HTTP", "geoip.dat", "x", {{"redirect", "http://app.tavrix.test/dl/geoip.dat"}},
       kMaxDownloadBytes, "[SEC-03] blocked non-HTTPS redirect"},
      {"a fifth redirect", "geoip.dat", "x", {{"redirect_chain", 5}}, kMaxDownloadBytes, "too many redirects"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = dir.path() / c.file;
    ASSERT_TRUE(platform::writeFile(dest, "good old file"));
    std::error_code ec;
    // A body published for an earlier row under the same name is removed, so a row without one
    // really gets a 404. The error code form ignores a file that was not there.
    fs::remove(emulator.dataDir() / "dl" / c.file, ec);
    if (!c.served.empty()) emulator.putFile("dl/" + c.file, c.served);
    nlohmann::json paths = nlohmann::json::object();
    if (!c.scenario.is_null()) paths["/dl/" + c.file] = c.scenario;
    emulator.setScenarios({{"paths", paths}});

    DownloadOptions options;
    options.maxBytes = c.cap;
    auto done = downloadCoreFile(url(c.file), dest, options);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message, HasSubstr(c.expected));
    EXPECT_EQ(contentOf(dest), "good old file");
    EXPECT_THAT(folder(), ::testing::ElementsAre(c.file));
    // Rows use different destination names, and the folder must hold exactly one file. A geoip.dat
    // left here would fail the wintun.dll row.
    fs::remove(dest);
  }
}

TEST_F(DownloaderTest, AddressesOffTheServiceAreRefusedBeforeAnyConnection) {
  const fs::path dest = dir.path() / "geoip.dat";
  // In order: the right host without TLS, a foreign host, a foreign host that merely begins with
  // the service's name, and the emulator's own loopback address. The third defeats a prefix
  // comparison. The last would find a listening server, so only the address check can stop it.
  for (const std::string& address : {std::string("http://app.tavrix.test/dl/geoip.dat"),
                                    std::string("https://evil.probe.test/dl/geoip.dat"),
                                    std::string("https://app.tavrix.test.evil.probe.test/dl/geoip.dat"),
                                    "https://127.0.0.1:" + std::to_string(emulator.port()) + "/dl/geoip.dat"}) {
    auto done = downloadCoreFile(address, dest);
    ASSERT_FALSE(done) << address;
    EXPECT_EQ(done.error().message, "[SEC-03] недопустимый источник загрузки: " + address);
    HttpRequest request;
    request.url = address;
    // The lower-level routine is called directly as well, because it must refuse these addresses
    // itself and not rely on downloadCoreFile having checked them.
    auto direct = downloadToFile(request, dest);
    ASSERT_FALSE(direct) << address;
    EXPECT_THAT(direct.error().message, HasSubstr("[SEC-03]"));
  }
  // An empty request list shows that the refusal came before any request was sent, and an empty
  // folder that not even a temporary file was created.
  EXPECT_TRUE(emulator.requests().empty());
  EXPECT_TRUE(folder().empty());
}

}  // namespace
}  // namespace tavrix
