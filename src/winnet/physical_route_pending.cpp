// Placeholder until physical interface discovery lands; removed at merge.
#include "winnet/physical_route.h"

namespace tavrix {

Result<PhysicalRouteInfo> DetectPhysicalInterface() { return fail("physical interface discovery is not available"); }

std::string GetPhysicalInterfaceIPv4(std::string_view) { return ""; }

}  // namespace tavrix
