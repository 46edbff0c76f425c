/*
 * Plays the host through one complete trust exchange and records how each step went instead of
 * asserting, so a caller can judge refused runs as well as good ones. runHostHandshake sends
 * everything through a local step function, which notes the device's error code and hands the
 * reply on. Replies gathered early (versions, hash, ssid, certificate) are joined into the message
 * whose signature the TestPki checks; its other helpers decrypt the challenge and build the usage
 * message. A refused step does not end the run: only the answer is left out when the challenge
 * can't be read.
 */
#pragma once
// The host's side of the trust handshake, played against the emulator through
// any request function (the device model in-process, or the program over a
// link): the certificate exchange as the library runs it.

#include <functional>
#include <map>
#include <string>

#include "protocol/wire/MessageIds.h"
#include "support/SimPeer.h"
#include "support/SimTestPki.h"

namespace simtest {

using RequestFn =
    std::function<kesttest::PeerMessage(std::uint16_t, std::uint16_t, kesttest::Bytes)>;

struct HandshakeResult {
    // Steps that were not sent have no entry, such as "answer" after a refused challenge. The
    // certificate chunks share one name, so that entry holds the last chunk's code.
    std::map<std::string, std::uint32_t> errors;  // step -> device error code (0: fine)
    bool ensSignatureValid = false;
    bool challengeDecrypted = false;
};

inline kesttest::Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}
inline kesttest::Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline HandshakeResult runHostHandshake(const RequestFn& request, const kesttest::TestPki& pki,
                                        const kesttest::Bytes& apiDer) {
    using namespace KestLib;
    HandshakeResult r;
    auto step = [&](const std::string& name, std::uint16_t main, std::uint16_t sub,
                    kesttest::Bytes payload) {
        auto m = request(main, sub, std::move(payload));
        r.errors[name] = m.header.isError() ? m.errorCode() : 0;
        return m;
    };
    const auto versions = step("versions", VER_STATUS, VER_STATUS_VERSIONS, {});
    step("mode on", AUTH, AUTH_MODE_ON, le32(1));
    step("set time", AUTH, AUTH_SET_TIME, le32(1700000000));
    const auto hash = step("hash", AUTH, AUTH_GET_FW_HASH, {});
    // Three 32-bit words; the last, 32, is also the reply length that the signature check
    // requires.
    kesttest::Bytes sel = le32(0x1FFF);
    for (auto b : le32(0)) sel.push_back(b);
    for (auto b : le32(32)) sel.push_back(b);
    const auto ssid = step("ssid", SPI_FLASH, SPI_FLASH_READ, sel);
    const auto cert = step("ens cert", AUTH, AUTH_GET_ENS_CERT, le16(0));
    // Sizes are checked before any byte is indexed. If one is wrong the signature is not checked
    // and ensSignatureValid stays false.
    if (cert.payload.size() > 4 && hash.payload.size() == 32 && ssid.payload.size() == 32 &&
        versions.payload.size() >= 14) {
        const std::size_t n = Wire::readU16(cert.payload.data() + 2);
        // With n = 90, the payload needs 94 bytes: 4 of head, 16 that belong to the signed
        // message, and 74 of signature from offset 20. The lower bound on n keeps n - 16 from
        // wrapping.
        if (Wire::readU16(cert.payload.data()) == 0 && cert.payload.size() >= 4 + n && n > 20 &&
            n < 512) {
            kesttest::Bytes msg(hash.payload);
            // The signed message is 88 bytes in this order: 32 of hash, 4 + 4 of versions (offsets
            // 0 and 10), 32 of ssid, 16 from the certificate reply. Any other order breaks the
            // signature.
            msg.insert(msg.end(), versions.payload.begin(), versions.payload.begin() + 4);
            msg.insert(msg.end(), versions.payload.begin() + 10, versions.payload.begin() + 14);
            msg.insert(msg.end(), ssid.payload.begin(), ssid.payload.end());
            msg.insert(msg.end(), cert.payload.begin() + 4, cert.payload.begin() + 20);
            r.ensSignatureValid =
                pki.verifyBySigningCert(msg, std::span(cert.payload).subspan(20, n - 16));
        }
    }
    // For 1200 bytes the offsets are 0, 512 and 1024, and the length fields 516, 516 and 180,
    // since each counts the 4 head bytes too. Offsets travel as 16 bits, so apiDer may hold at
    // most 64 KiB.
    for (std::size_t off = 0; off < apiDer.size(); off += 512) {
        const std::size_t len = std::min<std::size_t>(512, apiDer.size() - off);
        kesttest::Bytes chunk = le16(static_cast<std::uint16_t>(off));
        for (auto b : le16(static_cast<std::uint16_t>(len + 4))) chunk.push_back(b);
        chunk.insert(chunk.end(), apiDer.begin() + static_cast<std::ptrdiff_t>(off),
                     apiDer.begin() + static_cast<std::ptrdiff_t>(off + len));
        step("api cert chunk", AUTH, AUTH_WRITE_API_CERT, chunk);
    }
    step("api cert", AUTH, AUTH_API_CERT, {});
    const auto challenge = step("challenge", AUTH, AUTH_GET_CHALLENGE, {});
    // An error reply carries no challenge, so it is not given to the decryption.
    if (!challenge.header.isError()) {
        if (const auto plain = pki.decryptChallenge(challenge.payload)) {
            r.challengeDecrypted = true;
            step("answer", AUTH, AUTH_ANSWER_CHALLENGE, *plain);
        }
    }
    const auto usage = pki.usageMessage(1);
    kesttest::Bytes usagePayload = le16(static_cast<std::uint16_t>(usage.size()));
    usagePayload.insert(usagePayload.end(), usage.begin(), usage.end());
    step("usage", AUTH, AUTH_SET_USAGE_LEVEL, usagePayload);
    step("mode off", AUTH, AUTH_MODE_ON, le32(0));
    return r;
}

}  // namespace simtest
