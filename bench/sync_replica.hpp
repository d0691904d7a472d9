#pragma once

// Turning a benchmark's library into a sync replica with its baseline, so that capture
// stamps what is written to it from then on.

#include "bench_support.hpp"
#include "core/sqlite.hpp"
#include "sync/baseline.hpp"
#include "sync/replica_id.hpp"

namespace nt::bench {

inline const sync::ReplicaId k_replica =
    *sync::parse_replica_id("0b6e2d5c-1f3a-4c8e-9d70-112233445566");

inline void install(db::Connection& c, const sync::ReplicaId& replica = k_replica) {
    must(c.exec_batch("BEGIN IMMEDIATE"), "begin");
    if (!sync::install_sync_replica(c, replica) || !sync::run_sync_baseline(c))
        die("install");
    must(c.exec_batch("COMMIT"), "commit");
}

}  // namespace nt::bench
