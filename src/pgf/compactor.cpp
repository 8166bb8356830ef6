#include "pgf/compactor.h"

#include <algorithm>
#include <limits>

#include "base/format.h"

namespace pgf {

using base::Errorf;

Result<std::unique_ptr<Compactor>> NewCompactor(base::Writer& w, const std::vector<base::Reader*>& rdrs) {
  std::unique_ptr<Compactor> c(new Compactor());
  Result<std::unique_ptr<Encoder>> enc = NewEncoder(w);
  if (!enc.ok()) return Errorf("create pgf encoder: %w", enc.error());
  c->enc_ = std::move(*enc);
  c->AddInputs(rdrs);
  return c;
}

std::unique_ptr<Compactor> NewPageCompactor(PageSink& sink, const std::vector<base::Reader*>& rdrs) {
  std::unique_ptr<Compactor> c(new Compactor());
  c->sink_ = &sink;
  c->AddInputs(rdrs);
  return c;
}

void Compactor::AddInputs(const std::vector<base::Reader*>& rdrs) {
  inputs_.resize(rdrs.size());
  for (size_t i = 0; i < rdrs.size(); ++i) {
    inputs_[i].dec = NewDecoder(*rdrs[i]);
    // Each input's index is read and checked when it closes, but nothing
    // here looks it up: keeping a snapshot's would cost memory per page.
    inputs_[i].dec->SetPageIndexVisitor([](uint32_t, const PageIndexElem&) {});
  }
}

Error Compactor::Compact(const base::Context&) {
  if (inputs_.empty()) return Error::New("at least one input reader required");
  for (Input& in : inputs_) {
    if (Error err = in.dec->DecodeHeader()) return err;
  }
  if (Error err = CheckInputHeaders()) return err;

  const pgf::Header hdr = MergedHeader();
  if (Error err = Begin(hdr)) return Errorf("write header: %w", err);
  total_.store(hdr.Commit);
  if (sink_ != nullptr) {
    uint32_t cut = hdr.Commit;
    for (const Input& in : inputs_) cut = std::min(cut, in.dec->Header().Commit);
    if (cut < hdr.Commit) {
      if (Error err = sink_->Cut(cut)) return err;
    }
  }

  if (Error err = WriteFrames(hdr)) return err;

  // Each decoder checks its input's index and checksums as it closes.
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (Error err = inputs_[i].dec->Close()) return Errorf("close reader %d: %w", i, err);
  }
  return Finish(hdr);
}

Error Compactor::Begin(const pgf::Header& hdr) {
  if (sink_ == nullptr) return enc_->EncodeHeader(hdr);
  if (Error err = hdr.Validate()) return err;
  return sink_->Begin(hdr);
}

Error Compactor::Finish(const pgf::Header& hdr) {
  if (sink_ != nullptr) return sink_->Finish();
  if (!(hdr.NoChecksum() && DropPostApplyChecksum)) {
    enc_->SetPostApplyChecksum(inputs_.back().dec->Trailer().PostApplyChecksum);
  }
  if (Error err = enc_->Close()) return Errorf("close encoder: %w", err);
  return Error();
}

// Inputs must share a page size and, unless told otherwise, each must pick up
// where the previous one ended (overlap is fine if it reaches further).
Error Compactor::CheckInputHeaders() const {
  for (size_t i = 1; i < inputs_.size(); ++i) {
    const pgf::Header& prev = inputs_[i - 1].dec->Header();
    const pgf::Header& cur = inputs_[i].dec->Header();
    if (prev.PageSize != cur.PageSize) {
      return Errorf("input files have mismatched page sizes: %d != %d", prev.PageSize, cur.PageSize);
    }
    if (!AllowNonContiguousTXIDs && !IsContiguous(prev.MaxTXID, cur.MinTXID, cur.MaxTXID)) {
      return Errorf("non-contiguous transaction ids in input files: (%s,%s) -> (%s,%s)", prev.MinTXID, prev.MaxTXID,
                    cur.MinTXID, cur.MaxTXID);
    }
  }
  return Error();
}

// The merged file starts where the first input starts and ends where the last
// one ends; the log fields describe a single writer's file and do not carry
// over; the node names the history of the newest input (MergedNodeID).
pgf::Header Compactor::MergedHeader() const {
  const pgf::Header& first = inputs_.front().dec->Header();
  const pgf::Header& last = inputs_.back().dec->Header();
  pgf::Header h;
  h.Version = pgf::Version;
  h.Flags = HeaderFlags;
  h.PageSize = first.PageSize;
  h.MinTXID = first.MinTXID;
  h.PreApplyChecksum = first.PreApplyChecksum;
  // A sink told to expect no checksums gets a header without one: a run of
  // incremental files merged over a database describes no file.
  if (sink_ != nullptr && h.NoChecksum()) h.PreApplyChecksum = 0;
  h.Commit = last.Commit;
  h.MaxTXID = last.MaxTXID;
  h.Timestamp = last.Timestamp;
  std::vector<uint64_t> nodes;
  for (const auto& in : inputs_) nodes.push_back(in.dec->Header().NodeID);
  h.NodeID = MergedNodeID(nodes);
  return h;
}

}  // namespace pgf
