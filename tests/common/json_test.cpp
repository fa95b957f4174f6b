#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "support/hostile_json.h"

namespace tavrix {

// Readable names in failure messages (static: found by argument lookup, private to this file).
static std::ostream& operator<<(std::ostream& os, FieldRead r) {
  switch (r) {
    case FieldRead::Absent:
      return os << "Absent";
    case FieldRead::Ok:
      return os << "Ok";
    case FieldRead::WrongType:
      return os << "WrongType";
  }
  return os << "?";
}

namespace {

// One document holding a member of every shape the table cases ask for.
const Json& sampleDocument() {
  static const Json doc = *parseJson(R"({
    "str": "x", "emptyStr": "", "numStr": "1", "boolStr": "true",
    "t": true, "f": false,
    "zero": 0, "one": 1, "neg": -5,
    "float1": 1.0, "exp": 1e3, "fraction": 1.5, "negFloat": -2.0,
    "intMax": 2147483647, "intMaxPlus1": 2147483648,
    "intMin": -2147483648, "intMinMinus1": -2147483649,
    "i64Max": 9223372036854775807, "i64MaxPlus1": 9223372036854775808,
    "i64Min": -9223372036854775808,
    "u64Max": 18446744073709551615, "u64MaxPlus1": 18446744073709551616,
    "null": null,
    "list": ["a", "b"], "emptyList": [], "mixedList": ["a", 1], "nullInList": ["a", null],
    "obj": {"str": "inner"}
  })");
  return doc;
}

template <class T>
struct FieldCase {
  const char* key;
  FieldRead want;
  T value;  // the target afterwards (still the sentinel when nothing was decoded)
};

template <class T>
void checkTable(const T& sentinel, const std::vector<FieldCase<T>>& cases) {
  for (const FieldCase<T>& c : cases) {
    T target = sentinel;
    EXPECT_EQ(readField(sampleDocument(), c.key, target), c.want) << "key " << c.key;
    EXPECT_TRUE(target == c.value) << "key " << c.key << ": target has the wrong value afterwards";
  }
  // Whatever the key, a document that is not an object has no members.
  for (const char* notAnObject : {"[1, 2]", "\"str\"", "7", "null"}) {
    for (const FieldCase<T>& c : cases) {
      T target = sentinel;
      EXPECT_EQ(readField(*parseJson(notAnObject), c.key, target), FieldRead::Absent) << notAnObject;
      EXPECT_TRUE(target == sentinel) << notAnObject;
    }
  }
}

using FieldRead::Absent;
using FieldRead::Ok;
using FieldRead::WrongType;

TEST(ReadField, String) {
  const std::string s = "sentinel";
  checkTable<std::string>(s, {
                                 {"str", Ok, "x"},
                                 {"emptyStr", Ok, ""},
                                 {"one", WrongType, s},
                                 {"t", WrongType, s},
                                 {"list", WrongType, s},
                                 {"obj", WrongType, s},
                                 {"null", Absent, s},
                                 {"missing", Absent, s},
                             });
}

TEST(ReadField, Bool) {
  // The sentinel differs per expectation so a wrongly decoded value shows.
  for (const bool s : {false, true}) {
    checkTable<bool>(s, {
                            {"t", Ok, true},
                            {"f", Ok, false},
                            {"one", WrongType, s},
                            {"zero", WrongType, s},
                            {"boolStr", WrongType, s},
                            {"null", Absent, s},
                            {"missing", Absent, s},
                        });
  }
}

TEST(ReadField, Int) {
  const int s = 4242;
  checkTable<int>(s, {
                         {"zero", Ok, 0},
                         {"one", Ok, 1},
                         {"neg", Ok, -5},
                         {"intMax", Ok, std::numeric_limits<int>::max()},
                         {"intMin", Ok, std::numeric_limits<int>::min()},
                         {"intMaxPlus1", WrongType, s},
                         {"intMinMinus1", WrongType, s},
                         {"u64Max", WrongType, s},
                         {"float1", WrongType, s},
                         {"exp", WrongType, s},
                         {"fraction", WrongType, s},
                         {"numStr", WrongType, s},
                         {"t", WrongType, s},
                         {"null", Absent, s},
                         {"missing", Absent, s},
                     });
}

TEST(ReadField, Int64) {
  const std::int64_t s = 4242;
  checkTable<std::int64_t>(s, {
                                  {"neg", Ok, -5},
                                  {"intMaxPlus1", Ok, 2147483648LL},
                                  {"i64Max", Ok, std::numeric_limits<std::int64_t>::max()},
                                  {"i64Min", Ok, std::numeric_limits<std::int64_t>::min()},
                                  {"i64MaxPlus1", WrongType, s},
                                  {"u64Max", WrongType, s},
                                  {"negFloat", WrongType, s},
                                  {"float1", WrongType, s},
                                  {"exp", WrongType, s},
                                  {"numStr", WrongType, s},
                                  {"null", Absent, s},
                                  {"missing", Absent, s},
                              });
}

TEST(ReadField, Uint64) {
  const std::uint64_t s = 4242;
  checkTable<std::uint64_t>(s, {
                                   {"zero", Ok, 0},
                                   {"i64MaxPlus1", Ok, 9223372036854775808ULL},
                                   {"u64Max", Ok, std::numeric_limits<std::uint64_t>::max()},
                                   {"neg", WrongType, s},
                                   {"i64Min", WrongType, s},
                                   {"u64MaxPlus1", WrongType, s},
                                   {"float1", WrongType, s},
                                   {"exp", WrongType, s},
                                   {"numStr", WrongType, s},
                                   {"null", Absent, s},
                                   {"missing", Absent, s},
                               });
}

TEST(ReadField, StringList) {
  const std::vector<std::string> s = {"sentinel"};
  checkTable<std::vector<std::string>>(s, {
                                              {"list", Ok, {"a", "b"}},
                                              {"emptyList", Ok, {}},
                                              {"null", Ok, {}},
                                              {"mixedList", WrongType, s},
                                              {"nullInList", WrongType, s},
                                              {"str", WrongType, s},
                                              {"obj", WrongType, s},
                                              {"missing", Absent, s},
                                          });
}

TEST(ReadField, ValuesBuiltInCodeReadLikeParsedOnes) {
  Json doc = Json::object();
  doc["signed"] = -7;
  doc["unsigned"] = 7u;
  doc["real"] = 7.0;
  int i = 0;
  EXPECT_EQ(readField(doc, "signed", i), Ok);
  EXPECT_EQ(i, -7);
  std::uint64_t u = 0;
  EXPECT_EQ(readField(doc, "unsigned", u), Ok);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(readField(doc, "signed", u), WrongType);
  EXPECT_EQ(readField(doc, "real", i), WrongType);
}

TEST(ParseJson, ValidTextParses) {
  const auto r = parseJson(R"({"a": [1, "two", null], "b": {"c": true}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["a"][1], "two");
  EXPECT_EQ((*r)["b"]["c"], true);
}

TEST(ParseJson, BadTextIsAnErrorNotAnException) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "tru", "{'a': 1}", "1 2", "\xff", "// comment\n1"}) {
    Result<Json> r = Json();
    EXPECT_NO_THROW(r = parseJson(bad)) << bad;
    ASSERT_FALSE(r.has_value()) << "accepted: " << bad;
    EXPECT_NE(r.error().message.find("parse error"), std::string::npos) << r.error().message;
    Result<OrderedJson> o = OrderedJson();
    EXPECT_NO_THROW(o = parseOrderedJson(bad)) << bad;
    EXPECT_FALSE(o.has_value()) << "accepted: " << bad;
  }
}

TEST(ParseOrderedJson, KeepsTheKeyOrderOfTheText) {
  const auto r = parseOrderedJson(R"({"zeta": 1, "alpha": 2, "mid": {"y": 1, "x": 2}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"zeta":1,"alpha":2,"mid":{"y":1,"x":2}})");
}

TEST(PageJson, KeysInAscendingByteOrderAndUtf8Kept) {
  Json doc = Json::object();
  doc["b"] = 1;
  doc["\xc3\xa9"] = "caf\xc3\xa9";
  doc["a"] = 2;
  doc["B"] = Json::array({3, "\xe2\x9c\x93"});
  EXPECT_EQ(toPageJson(doc), "{\"B\":[3,\"\xe2\x9c\x93\"],\"a\":2,\"b\":1,\"\xc3\xa9\":\"caf\xc3\xa9\"}");
}

TEST(PageJson, BadUtf8IsReplacedNotThrown) {
  Json doc = Json::object();
  doc["name"] = std::string("ok\xff") + "end";
  std::string text;
  EXPECT_NO_THROW(text = toPageJson(doc));
  EXPECT_EQ(text, "{\"name\":\"ok\xef\xbf\xbd" "end\"}");
}

TEST(IndentedJson, TwoSpacesAndTheObjectsOwnOrder) {
  OrderedJson ordered = OrderedJson::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = OrderedJson::array({true, nullptr});
  EXPECT_EQ(toIndentedJson(ordered), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ]\n}");

  Json sorted = Json::object();
  sorted["zeta"] = 1;
  sorted["alpha"] = "\xc3\xa9\xff";
  EXPECT_EQ(toIndentedJson(sorted), "{\n  \"alpha\": \"\xc3\xa9\xef\xbf\xbd\",\n  \"zeta\": 1\n}");
}

}  // namespace
}  // namespace tavrix

namespace tavrix {
namespace {

using testing::deeplyNestedJson;

// Text nested deeper than the bound is refused while it is read; up to the bound it parses into a
// tree that can be copied and written out again.
TEST(JsonDepthTest, NestingBeyondTheBoundIsRefusedBeforeAnyTreeThatDeepExists) {
  struct Case {
    std::size_t depth;
    char open;
    bool accepted;
  } cases[] = {
      {kMaxJsonDepth, '[', true},
      {kMaxJsonDepth, '{', true},
      {kMaxJsonDepth + 1, '[', false},
      {kMaxJsonDepth + 1, '{', false},
      {testing::kHostileJsonDepth, '[', false},
      {testing::kHostileJsonDepth, '{', false},
  };
  for (const Case& c : cases) {
    const std::string text = deeplyNestedJson(c.depth, c.open);
    const std::string what = std::to_string(c.depth) + " levels of " + c.open;
    const Result<Json> plain = parseJson(text);
    const Result<OrderedJson> ordered = parseOrderedJson(text);
    ASSERT_EQ(plain.has_value(), c.accepted) << what;
    ASSERT_EQ(ordered.has_value(), c.accepted) << what;
    if (c.accepted) {
      const Json copy = *plain;  // copies and dumps recurse: fine at the bound
      EXPECT_EQ(copy.dump(), text) << what;
      EXPECT_EQ(ordered->dump(), text) << what;
      continue;
    }
    EXPECT_TRUE(isJsonDepthRefusal(plain.error())) << plain.error().message;
    EXPECT_TRUE(isJsonDepthRefusal(ordered.error())) << ordered.error().message;
    EXPECT_EQ(plain.error().message, "JSON nested deeper than 64 levels: refused before reading it further");
  }
}

TEST(JsonDepthTest, SyntaxErrorsKeepTheParsersMessageAndAreNoDepthRefusal) {
  for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] x"}) {
    const Result<Json> parsed = parseJson(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().message.find("parse error"), std::string::npos) << parsed.error().message;
    EXPECT_FALSE(isJsonDepthRefusal(parsed.error())) << text;
  }
  // A deep document that is also cut short is refused for its depth, where the reading stops.
  const std::string cut = deeplyNestedJson().substr(0, testing::kHostileJsonDepth);
  EXPECT_TRUE(isJsonDepthRefusal(parseJson(cut).error()));
  EXPECT_EQ(*parseJson(R"({"b":[1,{"c":null}],"a":"x"})"), Json::parse(R"({"a":"x","b":[1,{"c":null}]})"));
}

}  // namespace
}  // namespace tavrix
