// The connection's life: start, stop and restart of the proxy core with everything around it.
#include "manager/xray_manager.h"

namespace tavrix {}  // namespace tavrix
