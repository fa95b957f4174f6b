#pragma once
// The subscription key as the user gives it, turned into the address it is downloaded from.
#include <string>
#include <string_view>

#include "common/result.h"

namespace tavrix {

// How a key was read.
enum class SubKeyForm {
  None,            // nothing usable
  ShareLink,       // a "vless://" link found in the text, returned as written
  Address,         // an "http(s)://" address found in the text, returned as written (the caller
                   // still judges it with isSafeSubscriptionURL)
  UserId,          // a user id or token, turned into the service's "/sub/" address
  ServiceAddress,  // the service's host written without a scheme, given "https://"
};

struct NormalizedKey {
  std::string url;
  SubKeyForm form = SubKeyForm::None;
};

// The canonical subscription address of a key and the form it was found in.
NormalizedKey normalizeSubKey(std::string_view input);
// Canonical subscription address for any accepted key form, or "" when nothing usable was found.
std::string NormalizeSubURL(std::string_view input);
// The user id in a bare key ("sub_"/"sub_vless_" prefixes, a UUID with or without hyphens) or in
// a share link; "" for a subscription address or anything else.
std::string extractUserUuid(std::string_view key);
// Whether a normalised address may be stored or opened: a share link, or an HTTPS address
// (isPublicHttpsAddress).
bool isSafeSubscriptionURL(std::string_view url);
// Whether a link that arrives from outside (a deep link, the pending-link file) would replace a
// stored key with another one: only the user may decide that, so the page asks first.
bool replacesStoredKey(std::string_view stored, std::string_view link);
// An "https://" address without credentials whose host is not this machine, the local network or
// a metadata service, judged without a name lookup; an address in any numeric form counts as one.
bool isPublicHttpsAddress(std::string_view url);
// The redirect policy of the subscription download: every hop must itself be a public HTTPS
// address, so a subscription host cannot point the client at the local network.
Result<void> vetSubscriptionRedirect(const std::string& url);

}  // namespace tavrix
