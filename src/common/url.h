#pragma once
// A small parser for absolute URLs. It follows the rules of Go's net/url.Parse where the client
// needs them (subscription addresses, deep links), so that addresses are split the same way the
// service splits them. It is stricter in two places: a scheme is required, and spaces are refused
// (a share link's query and name may hold them, as browsers read such links).
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

struct Url {
  std::string scheme;    // lower-cased: "https"
  std::string opaque;    // the rest after "scheme:" when it does not begin with "/" ("mailto:a@b")
  std::string user;      // userinfo as written, without the "@": "name:password"
  std::string host;      // host[:port]; an IPv6 address keeps its brackets: "[::1]:443"
  std::string path;      // decoded: "/sub/a b"
  std::string rawQuery;  // as written, without the "?"
  std::string fragment;  // decoded, without the "#"

  // The host without port and brackets: "::1" for "[::1]:443".
  std::string hostname() const;
  // The port digits, or "" when there are none.
  std::string port() const;
};

// Where plain spaces may stand: nowhere in an address the client requests; in the query and the
// fragment of a share link, whose values (raw JSON, "h2, http/1.1") are often written unescaped.
enum class UrlSpaces { Refused, InQueryAndFragment };

// Fails on empty text, control characters, spaces outside where `spaces` allows them, a missing or
// invalid scheme, a port that is not all digits, a malformed %-escape, and a bracketed host that is
// not an IPv6 address.
Result<Url> parseUrl(std::string_view text, UrlSpaces spaces = UrlSpaces::Refused);

// The first value of `key` in a raw query, decoded as a form value ("+" is a space, %XX a byte).
// Pairs that cannot be decoded, or that use ";" as a separator, are skipped. "" when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Decodes %XX escapes ("+" stays "+"); a malformed escape is kept as written.
std::string percentDecode(std::string_view text);

}  // namespace tavrix
