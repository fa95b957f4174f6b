// The live-IP record: freshness, acceptable answers, each source's answer as a record, and the
// placeholders.
#include <string>
#include <string_view>

#include "common/netaddr.h"
#include "common/text.h"
#include "health/live_ip.h"
#include "model/server_names.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

constexpr std::string_view kCheckingText = "Определяется...";
constexpr std::string_view kProtectedText = "Защищено";
constexpr std::string_view kDirectText = "Прямое подключение";
constexpr std::string_view kRussia = "Россия";
constexpr std::string_view kGermany = "Германия";
constexpr std::string_view kNetherlands = "Нидерланды";
// Only the beginning of the trace page is read.
constexpr std::size_t kTraceReadBytes = 4096;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether `text` contains `part`; an empty part (an unset build-time value) never matches.
bool containsSet(std::string_view text, std::string_view part) { return !part.empty() && contains(text, part); }

std::string stringMember(const Json& object, std::string_view key) {
  std::string value;
  (void)readField(object, key, value);
  return value;
}

// A two-letter country code, trimmed and in capitals.
std::string upperCountryCode(std::string_view code) {
  std::string out = trim(code);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "city, country", or the one of them that exists.
std::string joinLocation(const std::string& city, const std::string& country) {
  if (!city.empty() && !country.empty()) return city + ", " + country;
  return city.empty() ? country : city;
}

// "DE", "NL" and "RU" in Russian; any other code as given.
std::string countryNameOfCode(std::string_view code) {
  const std::string upper = upperCountryCode(code);
  if (upper == "DE") return std::string(kGermany);
  if (upper == "NL") return std::string(kNetherlands);
  if (upper == "RU") return std::string(kRussia);
  return std::string(code);
}

struct Place {
  std::string country;
  std::string city;
};

// Where the selected server stands, for the placeholders: its own country and city; a missing
// city is guessed from its index and address (the dramon node first, then kyravel), and a missing
// country is Germany unless the guess is Amsterdam.
Place serverPlace(const LiveIpContext& context) {
  Place place{context.serverCountry.empty() ? std::string(kGermany) : context.serverCountry, context.serverCity};
  if (!place.city.empty()) return place;
  const ServiceNode& kyravel = buildProfile().nodes[0];
  const ServiceNode& dramon = buildProfile().nodes[1];
  const std::string& address = context.serverAddress;
  const std::string lower = toLowerAscii(address);
  if (context.serverIndex == 1 || containsSet(lower, dramon.word) ||
      containsSet(address, firstOctets(dramon.address, 2))) {
    place.city = "Фалькенштайн";
  } else if (context.serverIndex == 2 || containsSet(lower, kyravel.word) ||
             containsSet(address, firstOctets(kyravel.address, 3))) {
    place.city = "Амстердам";
    place.country = std::string(kNetherlands);
  } else {
    place.city = "Франкфурт";
  }
  return place;
}

bool isServiceOwnAddress(std::string_view address) {
  const BuildProfile& profile = buildProfile();
  if (address == profile.serviceFallbackIP) return true;
  for (const ServiceNode& node : profile.nodes) {
    if (!node.address.empty() && address == node.address) return true;
  }
  return false;
}

Json echoRecord(const std::string& ip, const std::string& country, const std::string& city, const std::string& isp,
                bool connected) {
  return Json{{"ip", ip},
              {"country", country},
              {"city", city},
              {"location", joinLocation(city, country)},
              {"isp", isp},
              {"isVpn", connected}};
}

// A trace page's "ip=" and "loc=" values, read from its first kTraceReadBytes.
struct TraceFields {
  std::string ip;
  std::string loc;
};

TraceFields readTraceFields(std::string_view body) {
  TraceFields fields;
  for (const std::string& line : split(body.substr(0, kTraceReadBytes), '\n')) {
    const std::string_view text = trimView(line);
    if (startsWith(text, "ip=")) fields.ip = trim(text.substr(3));
    if (startsWith(text, "loc=")) fields.loc = upperCountryCode(trimView(text.substr(4)));
  }
  return fields;
}

// The trace's country while connected: Germany or the Netherlands by code, otherwise the server's.
std::string connectedTraceCountry(std::string_view loc, const LiveIpContext& context) {
  if (loc == "DE" || loc == "NL") return countryNameOfCode(loc);
  return context.serverCountry.empty() ? std::string(kGermany) : context.serverCountry;
}

}  // namespace

bool isFreshLiveIP(const Json& record, std::chrono::system_clock::time_point checkedAt, bool connected,
                   std::chrono::system_clock::time_point now) {
  const std::string ip = stringMember(record, "ip");
  if (ip.empty() || contains(ip, "Определ") || contains(ip, kProtectedText)) return false;
  bool isVpn = false;
  if (readField(record, "isVpn", isVpn) != FieldRead::Ok || isVpn != connected) return false;
  if (checkedAt == std::chrono::system_clock::time_point{}) return false;
  const auto age = now - checkedAt;
  return age >= std::chrono::system_clock::duration::zero() && age < kLiveIpCacheLifetime;
}

bool isAcceptableLiveAddress(std::string_view address, const LiveIpContext& context) {
  const std::string_view ip = trimView(address);
  if (ip.empty() || startsWith(ip, "127.") || !parseIp(ip)) return false;
  if (!context.connected) return true;
  return !isServiceOwnAddress(ip) && ip != context.serverAddress;
}

bool countsAsRussia(std::string_view country) {
  const std::string lower = lowerServerName(trimView(country));
  return lower == "россия" || lower == "russia" || lower == "ru";
}

std::optional<Json> liveIpFromEchoA(std::string_view body, const LiveIpContext& context) {
  const Result<Json> answer = parseJson(body);
  if (!answer) return std::nullopt;
  bool success = false;
  if (readField(*answer, "success", success) != FieldRead::Ok || !success) return std::nullopt;
  const std::string ip = trim(stringMember(*answer, "ip"));
  std::string country = stringMember(*answer, "country");
  std::string city = stringMember(*answer, "city");
  if (!isAcceptableLiveAddress(ip, context) || (context.connected && countsAsRussia(country))) return std::nullopt;
  if (context.connected && country.empty()) country = context.serverCountry;
  if (context.connected && city.empty()) city = context.serverCity;
  std::string isp;
  if (const auto connection = answer->find("connection"); connection != answer->end()) {
    isp = stringMember(*connection, "isp");
  }
  return echoRecord(ip, country, city, isp, context.connected);
}

std::optional<Json> liveIpFromEchoB(std::string_view body, const LiveIpContext& context) {
  const Result<Json> answer = parseJson(body);
  if (!answer) return std::nullopt;
  const std::string ip = trim(stringMember(*answer, "ip"));
  const std::string code = stringMember(*answer, "country");
  if (!isAcceptableLiveAddress(ip, context) || (context.connected && countsAsRussia(code))) return std::nullopt;
  return echoRecord(ip, countryNameOfCode(code), stringMember(*answer, "city"), stringMember(*answer, "org"),
                    context.connected);
}

std::optional<Json> liveIpFromTrace(std::string_view body, const LiveIpContext& context) {
  const TraceFields fields = readTraceFields(body);
  if (!isAcceptableLiveAddress(fields.ip, context)) return std::nullopt;
  if (context.connected && fields.loc == "RU") return std::nullopt;
  std::string country = std::string(kRussia);
  std::string city;
  if (context.connected) {
    country = connectedTraceCountry(fields.loc, context);
    city = context.serverCity.empty() ? std::string("Франкфурт") : context.serverCity;
  }
  return Json{{"ip", fields.ip},
              {"country", country},
              {"city", city},
              {"location", joinLocation(city, country)},
              {"isVpn", context.connected}};
}

Json liveIpCheckingPlaceholder(const LiveIpContext& context) {
  if (!context.connected) {
    return Json{{"ip", "—"},       {"country", "—"}, {"city", ""}, {"location", kDirectText},
                {"isVpn", false}, {"refreshing", true}};
  }
  const Place place = serverPlace(context);
  return Json{{"ip", kCheckingText},
              {"country", place.country},
              {"city", place.city},
              {"location", place.city + ", " + place.country},
              {"isVpn", true},
              {"refreshing", true}};
}

Json liveIpUnansweredPlaceholder(const LiveIpContext& context) {
  if (!context.connected) {
    return Json{{"ip", kCheckingText}, {"country", kRussia}, {"city", ""}, {"location", kDirectText}, {"isVpn", false}};
  }
  const Place place = serverPlace(context);
  return Json{{"ip", kProtectedText},
              {"country", place.country},
              {"city", place.city},
              {"location", place.city + ", " + place.country},
              {"isVpn", true}};
}

}  // namespace tavrix
