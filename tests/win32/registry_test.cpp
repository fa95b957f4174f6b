// The registry through advapi32: both hives, both value types, enumeration, deletion, failures,
// and values that one process writes and another reads.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "win32_test_support.h"

namespace tavrix::platform {
namespace {

using win32test::sortedList;
using win32test::runHelper;
using win32test::systemErrorText;
using win32test::uniqueTestName;

// A key of its own under Software (HKCU) or SOFTWARE (HKLM), deleted with everything below it.
class Win32RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
      if (regKeyExists(hive, base_)) (void)regDeleteTree(hive, base_);
    }
  }
  std::string key(std::string_view below) const { return base_ + "\\" + std::string(below); }

  const std::string base_ = "Software\\" + uniqueTestName("Registry");
};

template <class T>
std::string registryErrorOf(const Result<T>& outcome) {
  return outcome ? std::string("<succeeded>") : outcome.error().message;
}

TEST_F(Win32RegistryTest, ValuesOfBothTypesRoundTripInBothHives) {
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    SCOPED_TRACE(hive == Hive::CurrentUser ? "HKCU" : "HKLM");
    const std::string k = key("Values");
    ASSERT_TRUE(regCreateKey(hive, k));
    EXPECT_TRUE(regKeyExists(hive, k));
    const std::string texts[] = {"", "plain", "C:\\Program Files\\Tavrix", "Привет, мир", std::string(5000, 'x')};
    for (const std::string& text : texts) {
      ASSERT_TRUE(regSetString(hive, k, "Text", text));
      EXPECT_EQ(regGetString(hive, k, "Text").value_or("<error>"), text);
    }
    for (std::uint32_t number : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      ASSERT_TRUE(regSetDword(hive, k, "Number", number));
      EXPECT_EQ(regGetDword(hive, k, "Number").value_or(12345), number);
    }
    ASSERT_TRUE(regSetString(hive, k, "", "default value"));
    EXPECT_EQ(regGetString(hive, k, "").value_or("<error>"), "default value");
    ASSERT_TRUE(regSetString(hive, k, "Имя", "значение"));
    EXPECT_EQ(regGetString(hive, k, "имя").value_or("<error>"), "значение");  // names ignore case
    // Writing again replaces the value together with its type.
    ASSERT_TRUE(regSetDword(hive, k, "Text", 7));
    EXPECT_EQ(regGetDword(hive, k, "Text").value_or(0), 7u);
  }
}

TEST_F(Win32RegistryTest, SettingAValueCreatesTheMissingKeys) {
  const std::string k = key("A\\B\\C");
  ASSERT_TRUE(regSetDword(Hive::CurrentUser, k, "Deep", 3));
  EXPECT_TRUE(regKeyExists(Hive::CurrentUser, key("A\\B")));
  EXPECT_EQ(regGetDword(Hive::CurrentUser, k, "Deep").value_or(0), 3u);
}

TEST_F(Win32RegistryTest, EnumeratesValueAndSubKeyNames) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, base_, "Path", "p"));
  ASSERT_TRUE(regSetDword(Hive::CurrentUser, base_, "Count", 1));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, base_, "", "d"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, base_, "Ключ", "k"));
  ASSERT_TRUE(regCreateKey(Hive::CurrentUser, key("gamma")));
  ASSERT_TRUE(regCreateKey(Hive::CurrentUser, key("Alpha")));
  ASSERT_TRUE(regCreateKey(Hive::CurrentUser, key("Бета\\Inner")));
  EXPECT_EQ(sortedList(regValueNames(Hive::CurrentUser, base_)), sortedList({"", "Count", "Path", "Ключ"}));
  EXPECT_EQ(sortedList(regSubKeyNames(Hive::CurrentUser, base_)), sortedList({"Alpha", "gamma", "Бета"}));
  EXPECT_EQ(regSubKeyNames(Hive::CurrentUser, key("Бета")), std::vector<std::string>({"Inner"}));
  // A missing key lists nothing.
  EXPECT_TRUE(regValueNames(Hive::CurrentUser, key("Missing")).empty());
  EXPECT_TRUE(regSubKeyNames(Hive::CurrentUser, key("Missing")).empty());
}

TEST_F(Win32RegistryTest, DeletesExactlyTheNamedValueOrTree) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, key("App\\Keep"), "A", "1"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, key("App\\Drop\\Deep\\Deeper"), "B", "2"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, key("App"), "Gone", "3"));
  ASSERT_TRUE(regSetString(Hive::CurrentUser, key("App"), "Stays", "4"));

  ASSERT_TRUE(regDeleteValue(Hive::CurrentUser, key("app"), "GONE"));
  EXPECT_EQ(regValueNames(Hive::CurrentUser, key("App")), std::vector<std::string>({"Stays"}));

  ASSERT_TRUE(regDeleteTree(Hive::CurrentUser, key("App\\DROP")));
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, key("App\\Drop\\Deep")));
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, key("App\\Drop")));
  EXPECT_EQ(regSubKeyNames(Hive::CurrentUser, key("App")), std::vector<std::string>({"Keep"}));
  EXPECT_EQ(regGetString(Hive::CurrentUser, key("App\\Keep"), "A").value_or("<error>"), "1");

  ASSERT_TRUE(regSetDword(Hive::LocalMachine, key("Machine\\Sub"), "N", 1));
  ASSERT_TRUE(regDeleteTree(Hive::LocalMachine, key("Machine")));
  EXPECT_FALSE(regKeyExists(Hive::LocalMachine, key("Machine")));
}

TEST_F(Win32RegistryTest, MissingKeysAndValuesAndWrongTypesAreReportedAsSuch) {
  ASSERT_TRUE(regSetString(Hive::CurrentUser, base_, "Text", "x"));
  ASSERT_TRUE(regSetDword(Hive::CurrentUser, base_, "Number", 1));
  const std::string notFound = systemErrorText(ERROR_FILE_NOT_FOUND);
  const std::string wrongType = systemErrorText(ERROR_UNSUPPORTED_TYPE);
  struct Case {
    const char* label;
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {"missing key", registryErrorOf(regGetString(Hive::CurrentUser, key("Missing"), "Text")), notFound},
      {"missing value", registryErrorOf(regGetString(Hive::CurrentUser, base_, "Missing")), notFound},
      {"missing dword", registryErrorOf(regGetDword(Hive::CurrentUser, base_, "Missing")), notFound},
      {"dword read as text", registryErrorOf(regGetString(Hive::CurrentUser, base_, "Number")), wrongType},
      {"text read as dword", registryErrorOf(regGetDword(Hive::CurrentUser, base_, "Text")), wrongType},
      {"delete missing value", registryErrorOf(regDeleteValue(Hive::CurrentUser, base_, "Missing")), notFound},
      {"delete value of missing key", registryErrorOf(regDeleteValue(Hive::CurrentUser, key("Missing"), "Text")),
       notFound},
      {"delete missing tree", registryErrorOf(regDeleteTree(Hive::CurrentUser, key("Missing"))), notFound},
      {"delete the whole hive", registryErrorOf(regDeleteTree(Hive::CurrentUser, "")),
       systemErrorText(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error, c.expected);
  }
  EXPECT_FALSE(regKeyExists(Hive::CurrentUser, key("Missing")));
  EXPECT_EQ(regGetString(Hive::CurrentUser, base_, "Text").value_or("<error>"), "x");  // untouched
}

TEST_F(Win32RegistryTest, ValuesWrittenByOneProcessAreReadByAnother) {
  for (const char* hive : {"HKCU", "HKLM"}) {
    SCOPED_TRACE(hive);
    const Hive native = std::string(hive) == "HKCU" ? Hive::CurrentUser : Hive::LocalMachine;
    const std::string k = key("Shared");
    // The helper writes, this process reads.
    const auto wroteText = runHelper({"reg-set", hive, k, "FromHelper", "sz", "записано помощником"});
    ASSERT_EQ(wroteText.exitCode, 0) << wroteText.error << ::testing::PrintToString(wroteText.lines);
    const auto wroteNumber = runHelper({"reg-set", hive, k, "Number", "dword", "4000000000"});
    ASSERT_EQ(wroteNumber.exitCode, 0) << wroteNumber.error << ::testing::PrintToString(wroteNumber.lines);
    EXPECT_EQ(regGetString(native, k, "FromHelper").value_or("<error>"), "записано помощником");
    EXPECT_EQ(regGetDword(native, k, "Number").value_or(0), 4000000000u);
    // This process writes, the helper reads.
    ASSERT_TRUE(regSetString(native, k, "FromTest", "Ünïcödé ✓"));
    const auto read = runHelper({"reg-get", hive, k, "FromTest", "sz"});
    EXPECT_EQ(read.exitCode, 0) << read.error;
    EXPECT_EQ(read.lines, std::vector<std::string>({"Ünïcödé ✓"}));
    // A value this process deleted is missing for the helper too.
    ASSERT_TRUE(regDeleteValue(native, k, "FromTest"));
    const auto missing = runHelper({"reg-get", hive, k, "FromTest", "sz"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.lines, std::vector<std::string>({"error: " + systemErrorText(ERROR_FILE_NOT_FOUND)}));
  }
}

}  // namespace
}  // namespace tavrix::platform
