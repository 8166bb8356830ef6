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

}  // namespace pgf
