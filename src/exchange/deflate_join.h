// Raw deflate streams, each complete, joined into one stream: every one but the
// last has the final-block bit of its last block cleared and an empty stored
// block appended, which ends it on a byte boundary. The last block is found by
// walking the stream's blocks, decoding only the Huffman codes.
#pragma once

#include <cstdint>
#include <vector>

namespace tolvara {

// Makes the complete raw deflate stream `*stream` continuable: the next stream
// may follow it directly. False (the stream unchanged) when it is no complete,
// valid deflate stream ending in its last byte.
bool MakeContinuable(std::vector<std::uint8_t>* stream);

}  // namespace tolvara
