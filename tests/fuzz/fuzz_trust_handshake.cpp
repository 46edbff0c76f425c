// The trust handshake's handling of every step's answer: a whole handshake runs
// against a device whose answers come from the input. Each request is answered
// with a message that matches it (sequence number, ids), so the fuzzer gets
// past the matching to the payload readers: the versions, the IC status, the
// flash reads (subject ID, SSID), the fault list, the firmware hash, the ENS
// certificate message, the challenge and the usage level; with error bits,
// status blocks and transaction errors in between. No input may crash, hang or
// read out of bounds; the run always ends, with levels inside their ranges and
// never an ENS trusted or a session authenticated (the device has no key of the
// signing authority).
//
// Input: byte 0 picks the trust mode and the link (USB or WiFi); then, per
// message answered, a flags byte and the payload (bytes run out: empty
// answers).

#include <fuzzer/FuzzedDataProvider.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/QuietHost.h"
#include "../support/SimTestPki.h"
#include "FuzzFile.h"
#include "base/KestLogger.h"
#include "base/TimerService.h"
#include "protocol/CommandManager.h"
#include "protocol/Link.h"
#include "protocol/wire/MessageIds.h"
#include "protocol/wire/Wire.h"
#include "trust/TrustHost.h"
#include "trust/TrustManager.h"

namespace {
namespace Wire = KestLib::Wire;
using Bytes = std::vector<std::uint8_t>;
using namespace ServerModel;

// Answers are handed to response processing on a thread of their own, as a
// receive thread would.
class Delivery {
  public:
    explicit Delivery(CommandManager& cm)
        : cm_(cm), thread_([this](std::stop_token st) { run(st); }) {}
    void push(Bytes b) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(b));
        }
        cv_.notify_one();
    }

  private:
    void run(std::stop_token st) {
        std::unique_lock lock(mutex_);
        while (!st.stop_requested()) {
            if (!cv_.wait(lock, st, [&] { return !queue_.empty(); })) break;
            Bytes b = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            kesttest::processTransactions(cm_, b);
            lock.lock();
        }
    }
    CommandManager& cm_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<Bytes> queue_;
    std::jthread thread_;
};

// The device: each written request gets its answer from the input.
class AnsweringLink final : public Link {
  public:
    AnsweringLink(bool usb, Delivery& delivery) : usb_(usb), delivery_(delivery) {}
    void use(const std::uint8_t* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        input_.emplace(data, size);
    }
    bool isUsb() const override { return usb_; }
    bool isConnected() const override { return true; }
    using Link::write;
    LinkWriteResult write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds) override {
        if (bytes.size() >= Wire::TRANSACTION_HEADER_SIZE) delivery_.push(answer(bytes));
        return {true, bytes.size(), "FT_OK"};
    }

  private:
    Bytes answer(std::span<const std::uint8_t> request) {
        std::lock_guard lock(mutex_);
        const auto h = Wire::TransactionHeader::read(request.data());
        Bytes out(Wire::TRANSACTION_HEADER_SIZE, 0);
        Wire::TransactionHeader reply{Wire::TRANSACTION_ID, 0, h.sequenceNum, 0};
        bool status = false;
        std::size_t at = Wire::TRANSACTION_HEADER_SIZE;
        for (unsigned i = 0; i < h.numberOfMessages && at + 8 <= request.size(); ++i) {
            auto m = Wire::MessageHeader::read(request.data() + at);
            at += m.totalSize();
            const std::uint8_t flags = input_ ? input_->ConsumeIntegral<std::uint8_t>() : 0;
            if (i == 0 && (flags & 2)) {  // a status block first
                status = true;
                Bytes block = input_->ConsumeBytes<std::uint8_t>(Wire::STATUS_STRUCTURE_SIZE);
                block.resize(Wire::STATUS_STRUCTURE_SIZE);
                out.insert(out.end(), block.begin(), block.end());
            }
            Bytes payload;
            if (input_)
                payload = input_->ConsumeBytes<std::uint8_t>(
                    input_->ConsumeIntegralInRange<std::size_t>(0, 600));
            if (flags & 4) m.commandId = Wire::TRANSACTION_RESP_ERR_ID;
            if (flags & 1) m.commandId |= Wire::ERROR_BIT_MASK;
            m.payloadLength = static_cast<std::uint16_t>(payload.size());
            const std::size_t mat = out.size();
            out.resize(mat + Wire::COMMON_MESSAGE_HEADER_SIZE);
            m.write(out.data() + mat);
            out.insert(out.end(), payload.begin(), payload.end());
            ++reply.numberOfMessages;
        }
        if (status) reply.firstField |= Wire::STATUS_BIT_MASK;
        reply.transactionLen = static_cast<std::uint16_t>(out.size() - 8);
        if (reply.numberOfMessages == 0) reply.numberOfMessages = 1;
        reply.write(out.data());
        return out;
    }

    const bool usb_;
    Delivery& delivery_;
    std::mutex mutex_;
    std::optional<FuzzedDataProvider> input_;
};

class Links final : public LinkProvider {
  public:
    std::shared_ptr<Link> currentLink() override {
        std::lock_guard lock(mutex_);
        return link_;
    }
    void set(std::shared_ptr<Link> l) {
        std::lock_guard lock(mutex_);
        link_ = std::move(l);
    }

  private:
    std::mutex mutex_;
    std::shared_ptr<Link> link_;
};

class Host final : public TrustHost {
  public:
    explicit Host(ViewInterface& view) : view_(view) {}
    ViewInterface& view() override { return view_; }
    std::optional<std::string> configFileSubjectId() override { return "SUBJ-7"; }
    void signalSessionStarted() override {}

  private:
    ViewInterface& view_;
};

// Made once: key generation is the slow part.
struct Pki {
    Pki() : pki(kestfuzz::scratch().file("pki"), 1024) {
        pki.installStores(kestfuzz::scratch().file("certs"));
        stores = std::make_shared<PemCertificateStores>(kestfuzz::scratch().file("certs"));
    }
    int made = std::filesystem::create_directories(kestfuzz::scratch().file("pki"));
    kesttest::TestPki pki;
    std::shared_ptr<const CertificateStores> stores;
};

// Made anew for every input, as a new link does: nothing one handshake left
// queued holds up the next.
struct Rig {
    Rig() {
        cm.setLinkProvider(&links);
        cm.startTransactionManager();
    }
    ~Rig() {
        cm.getTransactionManagerThread().stop();
        links.set(nullptr);
    }
    KestLib::ThreadTimerService timers;
    kesttest::QuietProtocolHost protocolHost;
    CommandManager cm{protocolHost, timers};
    Links links;
    Delivery delivery{cm};  // ends first
    Host host{protocolHost.view()};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Pki* pki = new Pki();  // lives for the whole fuzzing run
    if (size == 0) return 0;
    static constexpr TrustModes kModes[] = {TrustModes::DEVELOPMENT, TrustModes::CERTIFICATE_BASED,
                                            TrustModes::WIFI__USB_TRANSITION, TrustModes::DEBUG};
    const TrustModes mode = kModes[data[0] & 3];
    const bool usb = data[0] & 4;
    Rig rig;
    auto link = std::make_shared<AnsweringLink>(usb, rig.delivery);
    link->use(data + 1, size - 1);
    rig.links.set(link);
    TrustManager trust(rig.cm, rig.host, usb, mode, pki->stores);
    trust.waitForCompletion();
    // Nothing the device sends makes it trusted without the signing
    // authority's key, nor the session authenticated.
    if (trust.EnsTrustLevel() == ENSTrustLevel::AUTH_SIGNED || trust.KestSessionAuthenticated())
        __builtin_trap();
    if (static_cast<int>(trust.ApiUsageLevel()) > 2 || static_cast<int>(trust.EnsUsageLevel()) > 2)
        __builtin_trap();
    (void)trust.EnsSubjectIDvalid();
    (void)trust.EnsFaults();
    return 0;
}
