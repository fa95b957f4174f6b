/*
 * Turns the support page's records into JSON objects, one overload per record. Each member is
 * written on every call, so an unreachable host arrives as its default, such as 0 ms, and not as a
 * missing key.
 */
#include "model/diagnostics_types.h"

namespace tavrix {

Json toJson(const NetworkDiagReport& r) {
  // The keys are spelled by hand and do not follow the field names (`PhysicalIP` goes out as
  // "physicalIp"), so renaming a field leaves the page's key as it was.
  return Json{{"timestamp", r.Timestamp},       {"os", r.OS},
              {"appVersion", r.AppVersion},     {"physicalLink", r.PhysicalLink},
              {"physicalIp", r.PhysicalIP},     {"gatewaySpb", r.GatewaySPb},
              {"gatewayRttMs", r.GatewayRTTMs}, {"velcorDe", r.VelcorDE},
              {"velcorRttMs", r.VelcorRTTMs},   {"dramonDe", r.DramonDE},
              {"dramonRttMs", r.DramonRTTMs},   {"kyravelNl", r.KyravelNL},
              {"kyravelRttMs", r.KyravelRTTMs}, {"dnsResolution", r.DnsResolution},
              {"dnsRttMs", r.DnsRTTMs},         {"discordVoice", r.DiscordVoice},
              {"killSwitch", r.KillSwitch},     {"keyIdMasked", r.KeyIdMasked},
              {"summary", r.Summary},           {"fullLogText", r.FullLogText}};
}

Json toJson(const RouteDiagResult& r) {
  // `success` is copied as the check set it; nothing here derives it from `httpStatus`.
  return Json{{"domain", r.Domain},         {"targetRoute", r.TargetRoute}, {"resolvedIp", r.ResolvedIP},
              {"httpStatus", r.HTTPStatus}, {"latencyMs", r.LatencyMs},     {"success", r.Success},
              {"detail", r.Detail}};
}

Json toJson(const DnsOption& o) {
  return Json{{"id", o.ID},     {"name", o.Name},   {"address", o.Address}, {"badge", o.Badge},
              {"description", o.Description}, {"pingMs", o.PingMs}};
}

}  // namespace tavrix
