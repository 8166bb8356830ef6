// Small UTF-8 helpers shared by the quoting formatter and the JSON writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Length of the valid UTF-8 sequence at the start of s (1..4), or 0 when the
// first bytes are not one (bad lead, truncated, overlong, surrogate, > U+10FFFF).
size_t ValidUTF8SequenceLength(std::string_view s);
// Code point of a valid sequence (as measured by ValidUTF8SequenceLength).
uint32_t DecodeUTF8(std::string_view seq);
// Appends the UTF-8 encoding of cp.
void AppendUTF8(std::string& out, uint32_t cp);
// Whether cp is shown as is by %q and in log values: not a control, not a
// space other than U+0020, not a format character (bidirectional overrides,
// zero widths, byte-order mark), not private use or a non-character.
bool IsPrintableRune(uint32_t cp);

}  // namespace base
