#pragma once
// Where the programs and folders the tests use are, as this build tree configured them. The
// paths live in one small source generated into the build tree and are read at run time, so the
// test sources themselves compile to the same code in every checkout (a compiler cache shared by
// the developer's tree and a fresh clone can reuse them).
namespace tavrix::testing::paths {

extern const char* const clientBinary;       // the client program
extern const char* const testHelper;         // the helper program the tests start as a second process
extern const char* const standInCore;        // the stand-in proxy core ("xray.exe"); "" when not built
extern const char* const serviceEmulatorDir; // tools/service_emulator
extern const char* const testsDir;           // the tests/ folder of the sources (fixtures, golden files)

}  // namespace tavrix::testing::paths

#define TAVRIX_BINARY (::tavrix::testing::paths::clientBinary)
#define TAVRIX_TEST_HELPER (::tavrix::testing::paths::testHelper)
#define TAVRIX_STANDIN_CORE (::tavrix::testing::paths::standInCore)
#define TAVRIX_SERVICE_EMULATOR_DIR (::tavrix::testing::paths::serviceEmulatorDir)
#define TAVRIX_TESTS_DIR (::tavrix::testing::paths::testsDir)
