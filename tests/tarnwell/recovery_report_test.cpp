// Tests of the recovery report's JSON members.
#include "tarnwell/recovery/recovery_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "tarnwell/tarnwell.h"

namespace tarnwell {
namespace {

std::string ReportJSON(const RecoveryReport& r) {
  base::JsonWriter w;
  w.BeginObject();
  r.WriteJSONMembers(w);
  w.EndObject();
  return w.Take();
}

TEST(RecoveryReportTest, MembersInOrderAndEmptyOnesLeftOut) {
  // A fresh report, as a run that fails its option checks leaves it: the
  // lists are present and empty, nothing optional is shown.
  EXPECT_EQ(ReportJSON(RecoveryReport{}),
            R"({"version":1,"status":"failed","requested_txid":"","sources":[],"rejected":[],"zero_filled_pages":[]})");

  RecoveryReport full;
  full.Status = "restored";
  full.RequestedTXID = full.RecoveredTXID = pgf::TXIDString(255);
  full.Sources = {{9, pgf::TXIDString(1), pgf::TXIDString(255), 4096, "ab", ""}};
  full.Rejected = {{0, pgf::TXIDString(2), pgf::TXIDString(2), 17, "", "bad <file>"}};
  full.ZeroFilledPages = {3, 4294967295u};
  full.Integrity = full.ForeignKeys = "ok";
  full.OutputPath = "/out/db";
  full.OutputSHA256 = "cd";
  EXPECT_EQ(
      ReportJSON(full),
      R"({"version":1,"status":"restored","requested_txid":"00000000000000ff","recovered_txid":"00000000000000ff",)"
      R"("sources":[{"level":9,"min_txid":"0000000000000001","max_txid":"00000000000000ff","size":4096,"sha256":"ab"}],)"
      R"("rejected":[{"level":0,"min_txid":"0000000000000002","max_txid":"0000000000000002","size":17,)"
      R"("error":"bad \u003cfile\u003e"}],"zero_filled_pages":[3,4294967295],"integrity":"ok","foreign_keys":"ok",)"
      R"("output_path":"/out/db","output_sha256":"cd"})");
}

}  // namespace
}  // namespace tarnwell
