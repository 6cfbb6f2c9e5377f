// The control listener for tests: faults and request counters.
//   POST /faults     {"operation", "kind", ...} or {"spec": "..."}  -> {"id": N}
//   GET /faults      the active faults with how often each fired
//   DELETE /faults   removes all; DELETE /faults/N removes one
//   GET /stats       {"requests": {"get": {"200": 3}, ...}};  DELETE /stats resets them
// It has no authentication, so main only binds it to loopback addresses.
#pragma once

#include "faults.h"
#include "http_server.h"

namespace veskfs::store {

HttpResponse HandleAdmin(Exchange& ex, FaultTable& faults, Stats& stats);

}  // namespace veskfs::store
