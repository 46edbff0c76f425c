// The certificate stores' PEM reading: any file in a store reads to the
// certificates it holds and a named problem for what it cannot use, never a
// crash, a hang or a read out of bounds; every certificate read answers its
// questions (subject, DER, serial, public key, chain check) and a key file
// beside it is checked to belong to it or refused with a reason.
//
// Input: the certificate file's length (taken from the end of the input, as
// FuzzedDataProvider takes numbers), the certificate file (placed in Root and in
// My), then the key file beside it in My.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzFile.h"
#include "trust/CertificateStores.h"

namespace {
using namespace ServerModel;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto certBytes = in.ConsumeIntegralInRange<std::size_t>(0, 1 << 14);
    const auto cert = in.ConsumeBytes<std::uint8_t>(certBytes);
    const auto key = in.ConsumeRemainingBytes<std::uint8_t>();

    auto& scratch = kestfuzz::scratch();
    static const bool made = [&] {
        for (const char* sub : {"Root", "CA", "My"})
            std::filesystem::create_directories(scratch.file(std::string("stores/") + sub));
        return true;
    }();
    (void)made;
    scratch.write("stores/My/api.pem", cert);
    scratch.write("stores/My/api.key", key, 0600);
    scratch.write("stores/Root/root.pem", cert);

    const PemCertificateStores stores(scratch.file("stores"));
    try {
        const auto roots = stores.certificates(StoreName::Root);
        const auto mine = stores.certificates(StoreName::My);
        if (roots.certificates.size() != mine.certificates.size()) __builtin_trap();
        for (const auto& c : mine.certificates) {
            (void)c->subject();
            (void)c->subjectNameContains("KestAPI_");
            if (c->der().empty()) __builtin_trap();
            (void)c->serialBytes();
            (void)c->publicKey();
            (void)verifyChain(*c, roots.certificates, {});
            std::string why;
            const auto k = stores.privateKey(*c, why);
            if (!k && why.empty()) __builtin_trap();  // a refusal always says why
        }
    } catch (const CertificateStoreError&) {
        // A store that exists but cannot be read.
    }
    return 0;
}
