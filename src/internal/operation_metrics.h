// The process-wide metric families of replica operations. They are created
// in DefaultRegistry() when the program starts (or on first use, whichever
// comes first) and live until it ends.
//
// Labels: "replica_type" is the client's Type(), "operation" one of "GET",
// "PUT", "DELETE", "LIST"; the error family adds "code", the level-0
// retention gauge has "db" and "status".
#pragma once

#include <cstdint>

#include "internal/metrics.h"

namespace tarnwell::internal {

CounterVec& OperationTotalCounterVec();         // tarnwell_replica_operation_total
CounterVec& OperationBytesCounterVec();         // tarnwell_replica_operation_bytes
HistogramVec& OperationDurationHistogramVec();  // tarnwell_replica_operation_duration_seconds
CounterVec& OperationErrorCounterVec();         // tarnwell_replica_operation_errors_total
GaugeVec& L0RetentionGaugeVec();                // tarnwell_l0_retention_files_total

// Counts one operation of a replica client, and the bytes it moved when
// there are any.
void CountReplicaOperation(const char* replicaType, const char* op, int64_t bytes = 0);

}  // namespace tarnwell::internal
