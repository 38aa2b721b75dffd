#pragma once
// Unpacks -lh5-, -lh6- and -lh7- data: LZSS over an 8, 32 or 64 KiB window, coded in blocks
// that each carry their own Huffman tables.
#include <cstdint>
#include <functional>

#include "platform/archivers/lzh/LzhFormat.h"

namespace tessary::lzh {

enum class TUnpackResult { Done, Damaged, ReadError, WriteError };

// Receives the output in pieces; false stops unpacking with WriteError.
using TUnpackSink = std::function<bool(const uint8_t* data, size_t size)>;

// Unpacks the packed bytes [offset, offset + packedSize) of the source until originalSize
// bytes came out (never more), handing them to the sink. Damaged when the stream is
// malformed or runs past its packed size.
TUnpackResult Unpack(int windowBits, TByteSource& source, uint64_t offset, uint64_t packedSize,
                     uint64_t originalSize, const TUnpackSink& sink);

}  // namespace tessary::lzh
