/*
 * Decides which service node a server belongs to, from its name, host and camouflage name, and
 * which address is dialled and which is shown. Share links and JSON subscriptions have separate
 * classifiers with different word lists; both compare against the nodes of the build profile,
 * whose values may be unset. Small lookups then turn a class into its node, name, country or city,
 * and further predicates recognise special kinds of servers. Names are matched as lower-case
 * substrings, so the order of the checks decides when several match.
 */
#include "model/server_names.h"

#include <initializer_list>

#include "common/netaddr.h"
#include "common/text.h"
#include "profile/build_profile.h"

namespace tavrix {

namespace {

// A share link with this port asks for the node itself; it is honoured only for the service's own
// hosts.
constexpr int kDirectPort = 8443;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// An empty word would match every text, so values from the build profile go through containsSet
// instead.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (contains(text, word)) return true;
  }
  return false;
}

// Whether `text` contains `part`; an empty part (an unset build-time value) never matches.
bool containsSet(std::string_view text, std::string_view part) { return !part.empty() && contains(text, part); }

const ServiceNode& node(std::size_t index) { return buildProfile().nodes[index]; }
// These positions are a contract with the build profile: reordering its nodes would swap the
// classes without any error.
const ServiceNode& kyravel() { return node(0); }
const ServiceNode& dramon() { return node(1); }
const ServiceNode& velcor() { return node(2); }

bool isNodeAddress(std::string_view host) {
  for (const ServiceNode& n : buildProfile().nodes) {
    // An unset address is skipped, or an empty host would pass as a node.
    if (!n.address.empty() && host == n.address) return true;
  }
  return false;
}

// The node a share link's server belongs to, by its name, host and camouflage name.
NodeClass shareLinkNodeClass(std::string_view lowerName, std::string_view host, std::string_view sni, bool owned) {
  const BuildProfile& profile = buildProfile();
  const std::string lowerHost = toLowerAscii(host);
  // The first match wins. A name with both "amsterdam" and "velcor" is Kyravel, and a host of the
  // service's own falls to Velcor only when no earlier word or address matched. `lowerName` must
  // already be lowered, Cyrillic included.
  if (containsAny(lowerName, {"kyravel", "nl", "нидерланд", "amsterdam", "solvane", "yandex", "gosuslugi"}) ||
      containsSet(host, firstOctets(kyravel().address, 3)) || contains(lowerHost, "kyravel")) {
    return NodeClass::Kyravel;
  }
  // A camouflage name on Cloudflare's site points at the dramon node, unless the name itself says
  // the server is a velcor one (the built-in velcor servers use Cloudflare's blog as camouflage).
  const bool cloudflareCamouflage = containsSet(sni, profile.cloudflareMainHost) &&
                                    !contains(sni, "timeline") && !contains(lowerName, "velcor");
  if (containsAny(lowerName, {"dramon", "de#2", "vk"}) || cloudflareCamouflage ||
      (!dramon().address.empty() && host == dramon().address) || contains(lowerHost, "dramon")) {
    return NodeClass::Dramon;
  }
  if (owned || contains(lowerName, "velcor") || (!velcor().address.empty() && host == velcor().address)) {
    return NodeClass::Velcor;
  }
  return NodeClass::Custom;
}

}  // namespace

std::string_view firstOctets(std::string_view address, int count) {
  std::size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    // For "a.b.c.d" and 3 the dots are found at 1, 3 and 5, giving "a.b.c" without a trailing dot.
    // The step past a dot is left out after the last one, so that `pos` ends on it. With too few
    // dots the whole address is returned, and an unset one stays empty. The result points into the
    // caller's text.
    pos = address.find('.', pos);
    if (pos == std::string_view::npos) return address;
    if (i + 1 < count) ++pos;
  }
  return address.substr(0, pos);
}

const ServiceNode& serviceNode(NodeClass nodeClass) {
  switch (nodeClass) {
    case NodeClass::Kyravel:
      return kyravel();
    case NodeClass::Dramon:
      return dramon();
    case NodeClass::Velcor:
    case NodeClass::Custom:
      break;
  }
  // Custom has no node and gets velcor's as a fallback, so callers in this file test for Custom
  // first where the difference matters.
  return velcor();
}

std::string_view nodeClassName(NodeClass nodeClass) {
  switch (nodeClass) {
    case NodeClass::Kyravel:
      return "kyravel";
    case NodeClass::Dramon:
      return "dramon";
    case NodeClass::Velcor:
      return "velcor";
    case NodeClass::Custom:
      break;
  }
  return "custom";
}

std::string_view nodeCountry(NodeClass nodeClass) {
  return nodeClass == NodeClass::Custom ? std::string_view("Custom") : serviceNode(nodeClass).country;
}

std::string_view nodeCity(NodeClass nodeClass) {
  return nodeClass == NodeClass::Custom ? std::string_view("Сервер") : serviceNode(nodeClass).city;
}

std::string lowerServerName(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Works on bytes, unsigned so that the comparison with 0xD0 holds where char is signed. Each
    // Cyrillic letter keeps its two bytes, so the length never changes: "П" D0 9F becomes D0 BF,
    // while "Я" D0 AF crosses into the next lead byte and becomes D1 8F.
    auto& c = reinterpret_cast<unsigned char&>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c + ('a' - 'A'));
    } else if (c == 0xD0 && i + 1 < out.size()) {
      auto& next = reinterpret_cast<unsigned char&>(out[i + 1]);
      if (next >= 0x90 && next <= 0x9F) {  // А..П -> а..п
        next = static_cast<unsigned char>(next + 0x20);
      } else if (next >= 0xA0 && next <= 0xAF) {  // Р..Я -> р..я
        c = 0xD1;
        next = static_cast<unsigned char>(next - 0x20);
      } else if (next == 0x81) {  // Ё -> ё
        c = 0xD1;
        next = 0x91;
      }
      // The second byte belongs to the letter just handled and must not be read as a new one.
      ++i;
    }
  }
  return out;
}

bool isCheburnetServerName(std::string_view name) {
  const std::string n = lowerServerName(trimView(name));
  return containsAny(n, {"cheburnet", "чебурнет", "dnstt", "masterdns", "\xF0\x9F\xA7\xB1" /* brick */});
}

bool isCsqttServerName(std::string_view name) {
  const std::string n = lowerServerName(trimView(name));
  // These words decide on their own, even beside a Cheburnet word. "белый список" is weaker:
  // "Чебурнет белый список" is not of this kind.
  if (containsAny(n, {"csqtt", "vk media", "звонк"})) return true;
  return contains(n, "белый список") && !isCheburnetServerName(name);
}

ClassifiedServer classifyShareLinkServer(std::string_view lowerName, std::string_view host, int port, std::string_view sni) {
  const BuildProfile& profile = buildProfile();
  const std::string lowerHost = toLowerAscii(host);
  const bool owned = contains(lowerHost, "tavrix") ||
                     containsSet(lowerHost, profile.serviceHostMarker) ||
                     host == profile.serviceFallbackIP;
  // Only a server on the service's own hosts may be dialled at a node: anyone's link can carry a
  // node's word in its name, and its user id means nothing to the node.
  const bool serviceHost = owned || isNodeAddress(host);
  const bool direct = port == kDirectPort || containsAny(lowerName, {"direct", "tamsel"});

  ClassifiedServer out;
  // A literal IP is dialled as given. The service's own host names are replaced by the fallback
  // IP, and a foreign name is kept.
  if (parseIp(host) && host != profile.serviceFallbackIP) {
    out.dialAddress = std::string(host);
  } else {
    out.dialAddress = owned ? std::string(profile.serviceFallbackIP) : std::string(host);
  }
  out.node = shareLinkNodeClass(lowerName, host, sni, owned);
  // A foreign link keeps the class its name suggests, but shows and dials its own host.
  if (out.node == NodeClass::Custom || !serviceHost) {
    out.shownAddress = std::string(host);
    return out;
  }
  const ServiceNode& classNode = serviceNode(out.node);
  out.shownAddress = std::string(classNode.address);
  const bool emergency = out.node == NodeClass::Kyravel && contains(lowerName, "emergency");
  // On a service host classed as Velcor, port 8443 dials velcor's address; port 443 with no
  // "direct" word shows that address but keeps the one chosen above.
  if (direct || emergency) out.dialAddress = std::string(classNode.address);
  return out;
}

NodeClass classifyJsonSubscriptionServer(std::string_view name, std::string_view address) {
  const std::string n = lowerServerName(name);
  const std::string lowerAddress = toLowerAscii(address);
  // Lowers the name itself, unlike the share-link version, and never answers Custom: whatever
  // matches neither node is Velcor.
  if (containsAny(n, {"kyravel", "nl#3", "solvane"}) || containsSet(address, firstOctets(kyravel().address, 3)) ||
      contains(lowerAddress, "kyravel")) {
    return NodeClass::Kyravel;
  }
  if (containsAny(n, {"dramon", "de#2"}) || containsSet(address, firstOctets(dramon().address, 2)) ||
      contains(lowerAddress, "dramon")) {
    return NodeClass::Dramon;
  }
  return NodeClass::Velcor;
}

bool documentNamesExcludedKind(std::string_view document) {
  // Searches the raw text without parsing it; one marker anywhere is enough, and letter case
  // counts.
  for (const std::string_view marker : kServerClassMarkers) {
    if (contains(document, marker)) return true;
  }
  return false;
}

bool isWhitelistServerName(std::string_view name) {
  // ASCII lowering leaves Cyrillic alone, hence the two spellings.
  return toLowerAscii(name).find("whitelist") != std::string::npos || name.find("белый") != std::string_view::npos ||
         name.find("Белый") != std::string_view::npos;
}

bool isWhitelistSni(std::string_view sni) {
  const BuildProfile& p = buildProfile();
  const std::string name = toLowerAscii(trimView(sni));
  for (std::string_view marker : {p.vkMainDomain, p.yandexShortDomain, std::string_view("gosuslugi")}) {
    // An unset profile value is skipped, because an empty marker would be found in every name.
    if (!marker.empty() && name.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrix
