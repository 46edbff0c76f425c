#pragma once
// Cuts the bytes received on a link into transactions and hands each complete
// one to the protocol's response processing, on the receiving thread, in
// arrival order. Shared by the USB and the TCP link (wire format:
// docs/protocol.md).
//
// A header is valid when its first field masked with 0x3FFF is 0x3AFF (so 0xBAFF,
// with the status bit, is one too), its message count read as signed 16-bit is
// above 0 and its length read as signed 16-bit is above 0 and below 4200. Bytes
// before a valid header are skipped one by one and counted. A transaction that
// is not complete yet, and fewer than 8 trailing bytes, are left to the caller,
// which keeps them in front of the next read.

#include <cstddef>
#include <cstdint>
#include <span>

namespace KestLib {
class Logger;
}

namespace ServerModel {

class ProtocolPort;

class TransactionSplitter {
  public:
    explicit TransactionSplitter(ProtocolPort& port);

    // Processes every complete transaction in received[offset..]; returns the
    // offset reached (the bytes from there on are the caller's leftover).
    // Each transaction goes to ProtocolPort::processTransaction with the received
    // bytes up to the transaction's end, so processing can never read past it.
    std::size_t split(std::span<const std::uint8_t> received, std::size_t offset = 0);
    // What both links do with each read: splits `buffer` (the carry-over kept
    // from the previous read, then the new bytes), tells the port the read's
    // end (ProtocolPort::endOfRead) and moves the leftover to its front, to be
    // read on behind; returns the leftover's length.
    std::size_t splitKeepingRest(std::span<std::uint8_t> buffer);

  private:
    ProtocolPort& port_;
    KestLib::Logger& logger_;
};

}  // namespace ServerModel
