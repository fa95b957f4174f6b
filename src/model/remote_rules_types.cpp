/*
 * Decodes the smart-rules text into a plain record. The top-level function parses the text, then
 * reads the simple members directly and each of the three rules through a helper that handles its
 * two lists. Both paths end in one template that turns a type mismatch into an error text.
 */
#include "model/remote_rules_types.h"

#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace tavrix {

namespace {

template <class T>
Result<void> readMember(const Json& object, const char* where, const char* key, T& out, const char* expected) {
  // Only a type mismatch is an error; a missing member passes as success.
  if (readField(object, key, out) != FieldRead::WrongType) return ok();
  return fail(strf("%s\"%s\" is not %s", where, key, expected));
}

Result<void> readRule(const Json& document, const char* key, RemoteRule& out) {
  const auto it = document.find(key);
  // An absent or null rule is accepted and leaves both lists empty.
  if (it == document.end() || it->is_null()) return ok();
  if (!it->is_object()) return fail(strf("\"%s\" is not an object", key));
  // Places the error inside its rule: a number under "ips" of "block" gives `"block": "ips" is not
  // an array of strings`.
  const std::string where = strf("\"%s\": ", key);
  if (auto read = readMember(*it, where.c_str(), "domains", out.Domains, "an array of strings"); !read) return read;
  return readMember(*it, where.c_str(), "ips", out.IPs, "an array of strings");
}

}  // namespace

Result<RemoteSmartRules> decodeRemoteSmartRules(std::string_view text) {
  Result<Json> parsed = parseJson(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return fail("the document is not a JSON object");
  const Json& doc = *parsed;
  RemoteSmartRules rules;
  // The braced list is evaluated in full, left to right, before the loop starts. So every member
  // is read even after a failure, and the loop then returns the first error in this order.
  for (Result<void> read : {readMember(doc, "", "version", rules.Version, "an integer"),
                            readMember(doc, "", "updated_at", rules.UpdatedAt, "a string"),
                            readMember(doc, "", "description", rules.Description, "a string"),
                            readMember(doc, "", "domain_strategy", rules.DomainStrategy, "a string"),
                            readRule(doc, "direct", rules.Direct), readRule(doc, "proxy", rules.Proxy),
                            readRule(doc, "block", rules.Block)}) {
    if (!read) return std::unexpected(read.error());
  }
  return rules;
}

}  // namespace tavrix
