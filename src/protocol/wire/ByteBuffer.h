#pragma once
// ByteBuffer: anything that can be turned into the bytes it puts on the wire.
// getByteBuffer() hands out a fresh array; encodeInto() writes the same bytes
// over a caller's vector and reuses its capacity, so a warm buffer makes the
// hot send path allocation-free.

#include <cstdint>
#include <vector>

namespace KestLib {

class ByteBuffer {
  public:
    virtual ~ByteBuffer() = default;
    // The object's bytes in a new array.
    virtual std::vector<std::uint8_t> getByteBuffer() = 0;
    // The object's bytes written over `out` (resized to fit, capacity reused).
    virtual void encodeInto(std::vector<std::uint8_t>& out) = 0;

  protected:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = default;
    ByteBuffer& operator=(const ByteBuffer&) = default;
};

}  // namespace KestLib
