#pragma once
// The hop from the shell to the page carries a screen frame in a compact form, and the page's bridge (ponte.js)
// gives the channel's handler the frame's exact bytes back. A frame spends 16 bytes a cell; in the compact form a
// cell whose words equal the cell before it costs one byte, and the words that differ follow as varints.
//
// Compact form: the frame's length (32 bits), its 20-byte header as it is, then per row its line and its count of
// extras (16 bits each, as they are), its cells, and its extras as they are. The cells go in groups: a control byte
// whose low four bits say which of the four words (character, foreground, background, attributes) differ from the
// cell before (a row starts from a space in the default colours, no attribute) and whose high four bits count the
// cells after it that repeat it (0 to 15), then each differing word as a varint (seven bits a byte, low first).
#include <cstdint>
#include <vector>

namespace tessivar::guscio {

// Appends the compact form of `frame` to `uscita`; false, leaving `uscita` as it was, for bytes that are no whole
// screen frame (they travel as they are).
bool compatta_frame(const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>& uscita);

}  // namespace tessivar::guscio
