// The two halves of reading a page's LZ4 frame, shared by the decoder's
// sequential path and its worker threads so that both fail alike.
#pragma once

#include "base/error.h"
#include "base/io.h"
#include "pgf/lz4_frame.h"

namespace pgf {

// Starts zr on the frame at r and decompresses exactly data.size() bytes
// into data; a frame with less content is ErrUnexpectedEOF.
base::Error ReadPageFrameContent(LZ4FrameReader& zr, base::Reader& r, base::Bytes data);
// The frame must end right after the page: consumes its end mark and
// content checksum, or fails with "read lz4 trailer: expected lz4 end frame".
base::Error CheckPageFrameEnd(LZ4FrameReader& zr);
// Both halves on a frame held in memory (exactly the frame's bytes), with the
// answers of a sequential read of it: a frame of our layout is checked where
// it lies (lz4layout::CheckPageFrame), any other through the frame reader.
// page (one page long) is scratch space, not the result: a stored block is
// hashed in the frame. Sets crc to the CRC-64 register, started from 0, of
// the page's contents.
base::Error CheckPageFrame(LZ4FrameReader& zr, base::ConstBytes frame, base::Bytes page, uint64_t& crc);
// As CheckPageFrame, with the same answers, and page holds the page's
// contents afterwards.
base::Error DecodePageFrame(LZ4FrameReader& zr, base::ConstBytes frame, base::Bytes page, uint64_t& crc);
// The length of the page frame of our writer's layout at the start of p,
// judged from its descriptor and block size word (11 bytes at least), or 0
// when it has another layout. The caller still checks the end mark after
// the block (0) before taking the frame as ours.
size_t OurPageFrameLen(base::ConstBytes p);

}  // namespace pgf
