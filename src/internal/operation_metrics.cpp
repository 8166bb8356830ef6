#include "internal/operation_metrics.h"

namespace tarnwell::internal {

CounterVec& OperationTotalCounterVec() {
  static CounterVec& v = RegisterCounterVec(
      "tarnwell_replica_operation_total", "The number of replica operations performed", {"replica_type", "operation"});
  return v;
}

CounterVec& OperationBytesCounterVec() {
  static CounterVec& v =
      RegisterCounterVec("tarnwell_replica_operation_bytes", "The number of bytes used by replica operations",
                         {"replica_type", "operation"});
  return v;
}

HistogramVec& OperationDurationHistogramVec() {
  static HistogramVec& v = RegisterHistogramVec(
      "tarnwell_replica_operation_duration_seconds", "Duration of replica operations by type and operation",
      {"replica_type", "operation"}, {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60});
  return v;
}

CounterVec& OperationErrorCounterVec() {
  static CounterVec& v = RegisterCounterVec("tarnwell_replica_operation_errors_total",
                                            "Number of replica operation errors by type, operation, and error code",
                                            {"replica_type", "operation", "code"});
  return v;
}

GaugeVec& L0RetentionGaugeVec() {
  static GaugeVec& v = RegisterGaugeVec("tarnwell_l0_retention_files_total",
                                        "Number of L0 files by status during retention enforcement", {"db", "status"});
  return v;
}

void CountReplicaOperation(const char* replicaType, const char* op, int64_t bytes) {
  OperationTotalCounterVec().WithLabelValues({replicaType, op}).Inc();
  if (bytes > 0) OperationBytesCounterVec().WithLabelValues({replicaType, op}).Add(static_cast<double>(bytes));
}

namespace {
// Registers all five at start-up, so that the registry lists them from the
// beginning whichever of them the program touches first.
[[maybe_unused]] const bool registeredAtStart =
    (OperationTotalCounterVec(), OperationBytesCounterVec(), OperationDurationHistogramVec(),
     OperationErrorCounterVec(), L0RetentionGaugeVec(), true);
}  // namespace

}  // namespace tarnwell::internal
