// The stream publisher as a consumer of a sample fan-out, over loopback: what
// subscribers receive (batches split where sets are missing, with the loss,
// events, metadata for a late subscriber), the time service, and CURVE with
// the ZAP handler letting only allowed keys in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "NetTestSupport.h"
#include "net/NetWire.h"
#include "net/StreamPublisher.h"
#include "sense/SampleFanOut.h"
#include "support/FreePort.h"
#include "support/TempDir.h"

using namespace ServerModel;
namespace W = ServerModel::NetWire;
using kesttest::Message;
using kesttest::TestSubscriber;

namespace {
constexpr int kChannels = 2;

// The time service test compares these stamps with the server's own, which works only if both come
// from the same steady clock.
std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set s of a stream has the values (10 s, 10 s + 1).
std::vector<std::uint8_t> setsFrom(std::uint32_t firstIndex, std::size_t count) {
    // Values are 16 bits, low byte first: set 7 holds 70 and 71, so its bytes are 46 00 47 00 in
    // hex. They fit up to set 3276, whose second value is 32761.
    std::vector<std::uint8_t> bytes;
    for (std::size_t s = 0; s < count; ++s)
        for (int c = 0; c < kChannels; ++c) {
            const auto v = static_cast<std::int16_t>(10 * (firstIndex + s) + c);
            bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        }
    return bytes;
}

// Tests feed the fan-out at one end and read ZeroMQ sockets at the other, with the publisher under
// test registered between them. A failed start leaves `started` false and the reason in `problem`,
// so a test asserts that before it goes on.
struct Rig {
    kesttest::TempDir dir{false};
    SampleFanOut fanOut;
    std::shared_ptr<StreamPublisher> publisher;
    // Zero means not registered; the destructor relies on it after a failed start.
    ConsumerId id = 0;
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(kesttest::freePortPair());
    zmq::context_t context{1};

    explicit Rig(std::string keysFolder = "") {
        StreamPublisher::Hooks hooks;
        // These facts come back as JSON in the metadata and in the INFO reply, where the tests
        // search for them.
        hooks.facts = [] {
            StreamFacts f;
            f.channelNames = {"left", "right"};
            f.libraryVersion = "9.9.9";
            f.source = "emulator";
            return f;
        };
        hooks.linkUp = [] { return true; };
        publisher = std::make_shared<StreamPublisher>(std::move(hooks));
        StreamPublisher::Options options;
        options.endpoint = endpoint;
        // With no folder given, this names one in a fresh directory that nothing creates, so the
        // publisher runs without CURVE.
        options.keysFolder = keysFolder.empty() ? dir.file("no-keys") : keysFolder;
        options.deviceId = 42;
        std::string problem;
        // `started` and `problem` are declared further down, but their initialisers run before the
        // constructor's body, so what is set here stays.
        started = publisher->start(options, problem);
        this->problem = problem;
        if (started) id = fanOut.registerConsumer(publisher, {"publisher", 256, true});
    }
    ~Rig() {
        // Leaving the fan-out first means no more sets are handed to a publisher that is stopping.
        // The context goes after this body and waits for its sockets to close, so a test must
        // declare its sockets after the rig.
        if (id) fanOut.unregisterConsumer(id);
        publisher->stop();
    }
    // One read: messages of `count` sets from each first set index.
    void receive(std::initializer_list<std::pair<std::uint32_t, std::size_t>> messages) {
        // addSets gets a bare pointer, so every message's bytes are kept until endOfRead has
        // returned. Growing `keep` moves the inner vectors but not their buffers, so earlier
        // pointers hold.
        std::vector<std::vector<std::uint8_t>> keep;
        for (const auto& [first, count] : messages) {
            keep.push_back(setsFrom(first, count));
            fanOut.addSets(ServerModel::RecordSpan{}, keep.back().data(), count, kChannels,
                           1000 + first, 1, 0, 0);
        }
        fanOut.endOfRead();
    }
    bool started = false;
    std::string problem;
};

std::vector<Message> ofTopic(const std::vector<Message>& all, const std::string& topic) {
    std::vector<Message> out;
    for (const auto& m : all)
        if (m.topic == topic) out.push_back(m);
    return out;
}
}  // namespace

TEST(StreamPublisher, SubscribersGetContiguousRunsWithTheirLossAndTheEventsBetween) {
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.problem;
    TestSubscriber sub(rig.context, rig.endpoint);
    // The metadata answers the subscription: from then on nothing is missed.
    const auto meta = ofTopic(sub.until("meta", 5000), "meta");
    ASSERT_FALSE(meta.empty());
    EXPECT_NE(kesttest::jsonOf(meta[0]).find("\"names\":[\"left\",\"right\"]"), std::string::npos)
        << kesttest::jsonOf(meta[0]);

    rig.fanOut.streamBegins(kChannels, 1, 1000);
    rig.receive({{0, 3}});
    rig.receive({{3, 2}, {7, 2}});  // sets 5 and 6 never came
    rig.fanOut.postMarker("trial 1", 5);
    rig.receive({{12, 1}});  // 9 to 11 lost between transactions
    rig.fanOut.streamEnds();

    std::vector<Message> got;
    // At most 200 waits of 50 ms, about 10 s, ending early once four batches are in. Other topics
    // are kept as well, since the order is checked below.
    for (int i = 0; i < 200 && ofTopic(got, "samples").size() < 4; ++i) {
        if (auto m = sub.next(50)) got.push_back(*m);
    }
    // `until` returns at the first event, so the loop goes on event by event until the stream's
    // end is reported or a wait brings nothing.
    for (auto more = sub.until("events", 1000); !more.empty(); more = sub.until("events", 300)) {
        got.insert(got.end(), more.begin(), more.end());
        if (kesttest::jsonOf(more.back()).find("streamStopped") != std::string::npos) break;
    }
    struct Expected {
        std::uint64_t index;
        std::uint16_t sets;
        std::int32_t lost;
    };
    // The loss is the batch's first index less the end of the batch before: 7 - (3 + 2) = 2 and 12
    // - (7 + 2) = 3. The second read becomes two batches because its sets are not contiguous.
    const Expected expected[] = {{0, 3, 0}, {3, 2, 0}, {7, 2, 2}, {12, 1, 3}};
    const auto samples = ofTopic(got, "samples");
    ASSERT_EQ(samples.size(), std::size(expected));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const auto h = W::readSamplesHeader(samples[i].body);
        ASSERT_TRUE(h.has_value());
        // The sequence must run 0 to 3 over the samples alone. If the marker between the third and
        // fourth batch used up a number, a subscriber would take it for a lost message.
        EXPECT_EQ(h->common.sequence, i);
        EXPECT_EQ(h->common.deviceId, 42u);
        EXPECT_EQ(h->firstIndex, expected[i].index);
        EXPECT_EQ(h->firstTic, 1000 + expected[i].index);
        EXPECT_EQ(h->sets, expected[i].sets);
        EXPECT_EQ(h->lostSets, expected[i].lost);
        EXPECT_EQ(h->channels, kChannels);
        EXPECT_EQ(h->stream, 1u);
        // The values are worked out from the header's own index, so a batch with a right header
        // but another batch's data fails: index 7 must start with 70.
        const auto values = setsFrom(static_cast<std::uint32_t>(h->firstIndex), h->sets);
        EXPECT_TRUE(std::equal(values.begin(), values.end(),
                               samples[i].body.begin() + W::SAMPLES_HEADER_BYTES));
    }
    // The marker comes between the batches it was posted between.
    std::vector<std::string> order;
    // Other events, such as the stream's end, are left out of the order; only batches and markers
    // count.
    for (const auto& m : got) {
        if (m.topic == "samples") order.push_back("batch");
        if (m.topic == "events") {
            const std::string json = kesttest::jsonOf(m);
            if (json.find("\"marker\"") != std::string::npos) {
                EXPECT_NE(json.find("\"text\":\"trial 1\",\"code\":5"), std::string::npos) << json;
                order.push_back("marker");
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"batch", "batch", "batch", "marker", "batch"}));
}

TEST(StreamPublisher, ALateSubscriberGetsTheMetadataAndTheTimeServiceAnswers) {
    Rig rig;
    ASSERT_TRUE(rig.started) << rig.problem;
    rig.fanOut.streamBegins(kChannels, 1, 1000);
    rig.receive({{0, 2}});
    // This one connects after the stream began and its first sets were passed on, so the stream's
    // number, channels and rate have to reach it through the metadata.
    TestSubscriber late(rig.context, rig.endpoint);
    const auto meta = ofTopic(late.until("meta", 5000), "meta");
    ASSERT_FALSE(meta.empty());
    const std::string json = kesttest::jsonOf(meta[0]);
    for (const char* field :
         {"\"stream\":1", "\"channels\":2", "\"rateHz\":1000", "\"unit\":\"digital units\"",
          "\"library\":\"9.9.9\"", "\"source\":\"emulator\"", "\"curve\":false"})
        EXPECT_NE(json.find(field), std::string::npos) << field << " in " << json;

    zmq::socket_t req(rig.context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    // A missing reply fails the test after 5 s instead of hanging it.
    req.set(zmq::sockopt::rcvtimeo, 5000);
    req.connect(rig.publisher->timeEndpoint());
    // The request is 12 bytes: four letters and the client's own 8-byte stamp. The reply repeats
    // them and adds the server's two times at bytes 12 and 20, 28 bytes in all.
    std::uint8_t probe[12] = {'T', 'I', 'M', 'E'};
    const std::int64_t t0 = nowNs();
    std::memcpy(probe + 4, &t0, 8);
    ASSERT_TRUE(req.send(zmq::buffer(probe, sizeof probe)));
    zmq::message_t reply;
    ASSERT_TRUE(req.recv(reply));
    const std::int64_t t3 = nowNs();
    ASSERT_EQ(reply.size(), 28u);
    std::int64_t echoed = 0, t1 = 0, t2 = 0;
    std::memcpy(&echoed, static_cast<const char*>(reply.data()) + 4, 8);
    std::memcpy(&t1, static_cast<const char*>(reply.data()) + 12, 8);
    std::memcpy(&t2, static_cast<const char*>(reply.data()) + 20, 8);
    EXPECT_EQ(echoed, t0);
    // One host, one clock: the server's times lie within the round trip.
    EXPECT_LE(t0, t1);
    EXPECT_LE(t1, t2);
    EXPECT_LE(t2, t3);

    // A REQ socket may send again only after it has received the reply before, so the two requests
    // cannot be swapped into send, send, receive, receive.
    ASSERT_TRUE(req.send(zmq::str_buffer("INFO")));
    ASSERT_TRUE(req.recv(reply));
    const std::string info = reply.to_string();
    EXPECT_EQ(info.substr(0, 4), "INFO");
    EXPECT_NE(info.find("\"names\":[\"left\",\"right\"]"), std::string::npos) << info;
}

TEST(StreamPublisher, WithCurveOnlyAnAllowedKeyGetsInAndOnlyWithTheRightServerKey) {
    kesttest::TempDir keysDir(false);
    const kesttest::KeyPair allowed = kesttest::makeKeyPair();
    const kesttest::KeyPair stranger = kesttest::makeKeyPair();
    // Only the first pair's public key lands in the folder; the stranger's pair is just as valid
    // but unknown to the server.
    const kesttest::KeyPair server = kesttest::makeServerKeys(keysDir.file("stream"), {allowed});
    const kesttest::KeyPair otherServer = kesttest::makeKeyPair();
    Rig rig(keysDir.file("stream"));
    ASSERT_TRUE(rig.started) << rig.problem;
    EXPECT_TRUE(rig.publisher->usesCurve());
    struct Case {
        const char* name;
        std::string serverKey;
        kesttest::KeyPair client;
        bool receives;
    };
    // Each refused case differs from the allowed one in a single key, so it shows which key the
    // refusal hangs on.
    const Case cases[] = {{"allowed client", server.publicZ85, allowed, true},
                          {"client not allowed", server.publicZ85, stranger, false},
                          {"wrong server key", otherServer.publicZ85, allowed, false}};
    std::vector<std::unique_ptr<TestSubscriber>> subs;
    for (const Case& c : cases)
        subs.push_back(
            std::make_unique<TestSubscriber>(rig.context, rig.endpoint, c.serverKey, c.client));
    // The allowed one's subscription brings the metadata; by then the others
    // had the same time to get in.
    EXPECT_FALSE(ofTopic(subs[0]->until("meta", 5000), "meta").empty());
    rig.fanOut.streamBegins(kChannels, 1, 1000);
    rig.receive({{0, 2}});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A refused client's wait has to run out in full, so it is kept shorter.
        const auto got = subs[i]->until("samples", cases[i].receives ? 3000 : 1500);
        EXPECT_EQ(!ofTopic(got, "samples").empty(), cases[i].receives);
        if (!cases[i].receives) {
            // Not even metadata or events may get through to a refused client.
            EXPECT_TRUE(got.empty());
        }
    }
    // A lower bound, because a refused client may try again, and the one with the wrong server key
    // fails in the handshake before its own key is looked up.
    EXPECT_GE(rig.publisher->counters().refusedClients, 1u);
}

TEST(StreamPublisher, AnEndpointThatLeavesTheHostIsRefusedWithoutKeysNamingTheMissingFile) {
    kesttest::TempDir dir(false);
    StreamPublisher publisher({});
    StreamPublisher::Options options;
    options.endpoint = "tcp://*:" + std::to_string(kesttest::freePort());
    // The folder is only named here and does not exist yet, so the first start finds no
    // server.secret.
    options.keysFolder = dir.file("stream");
    std::string problem;
    EXPECT_FALSE(publisher.start(options, problem));
    EXPECT_NE(problem.find("missing file " + dir.file("stream") + "/server.secret"),
              std::string::npos)
        << problem;
    // Keys without an allowed client let nobody in: refused as well.
    kesttest::makeServerKeys(dir.file("stream"), {});
    // The same publisher is started again with the same options. Now the server's pair is there,
    // so the reason must move on to the absent client keys.
    EXPECT_FALSE(publisher.start(options, problem));
    EXPECT_NE(problem.find("allowed/NAME.public"), std::string::npos) << problem;
    EXPECT_FALSE(publisher.running());
}
