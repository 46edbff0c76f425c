/*
 * Feeds hand-built transactions to the command manager's processTransaction and checks what comes
 * out: view output, status lines, message boxes, log lines, stored copies and the size it returns.
 * A table of cases holds three steps each, and one test runs them in the order arrange, received,
 * check, with a new rig per case. Two further tests cover malformed lengths and the step from one
 * transaction to the next in a shared buffer. Unless a case calls start(), no manager thread runs,
 * so queued transactions stay where the checks can look at them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ProtocolTestSupport.h"

using namespace kesttest;
using Outcome = KestLib::Transaction::QueueOutcome;
namespace K = KestLib;

namespace {

// Turns each callback into a short string in one list, so a single comparison checks values and
// order together. Waveform 0 busy gives "0B", waveform 1 idle gives "1-", and the count of free
// ones gives "avail 2".
class RecordingStimListener final : public ServerModel::StimStatusListener {
  public:
    void setWaveformBusy(int n, bool busy) override {
        events.push_back(std::to_string(n) + (busy ? "B" : "-"));
    }
    void setNumWaveformsAvailable(int n) override {
        events.push_back("avail " + std::to_string(n));
    }
    std::vector<std::string> events;
};

// Status{} zeroes the whole block first, so a case names just the bytes it cares about. If an
// index is given twice, the later value wins.
Status statusWith(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    Status s{};
    for (auto [i, v] : bytes) s[static_cast<std::size_t>(i)] = v;
    return s;
}

// size must be at least 16, because the first six values are written without a check. From 24
// bytes on, four more 16-bit values follow; with 16 they are left out, which is the short form the
// USB case uses.
Bytes versionsPayload(std::uint16_t major, std::uint16_t minor, std::size_t size) {
    Bytes p(size, 0);
    K::Wire::writeU16(p.data(), major);
    K::Wire::writeU16(p.data() + 2, minor);
    K::Wire::writeU16(p.data() + 4, 3);
    K::Wire::writeU16(p.data() + 6, 4);
    K::Wire::writeU32(p.data() + 8, 0xABC);
    K::Wire::writeU32(p.data() + 12, 0x1F);
    if (size >= 24) {
        K::Wire::writeU16(p.data() + 16, 0x10);
        K::Wire::writeU16(p.data() + 18, 0x11);
        K::Wire::writeU16(p.data() + 20, 0x20);
        K::Wire::writeU16(p.data() + 22, 0x21);
    }
    return p;
}

// The caller passes id with the error bit already set, for example 0x8001 for command 1. The
// sequence number 0x7001 is fixed and belongs to no queued command, so these errors take the path
// for unmatched responses.
Bytes errorResponse(std::uint16_t id, std::uint16_t sub, std::uint32_t code) {
    return responseTransaction(1, {{id, sub, 0x7001, u32Payload(code)}});
}

// Joins caption and message of the newest box with a bar, so one comparison covers both. With no
// box it returns an empty string, which then fails the comparison instead of reading back() of an
// empty list.
std::string boxText(const ProtocolRig& rig) {
    const auto boxes = rig.host.viewImpl.boxes();
    return boxes.empty() ? "" : boxes.back().caption + "|" + boxes.back().message;
}

// arrange may be null when the fresh rig is enough. received runs after it and can read sequence
// numbers from the queue, or even drive the rig and return nothing more to process. check runs
// once all returned transactions have been processed.
struct Case {
    const char* name;
    bool usb;
    std::function<void(ProtocolRig&)> arrange;
    std::function<std::vector<Bytes>(ProtocolRig&)> received;
    std::function<void(ProtocolRig&, const LogCapture&)> check;
};

// The table is built on the first call and then shared. Its lambdas therefore capture nothing from
// outside and get the rig as a parameter, since each case has its own.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        Case{"a status block is processed before the ping after it; then the manager is told",
             false,
             [](ProtocolRig& r) {
                 r.start();
                 auto t = transactionWith(K::PING, K::PING_ONLY, 100000);
                 r.cm.sendTransaction(t, "ping");
                 // The response must not arrive before the ping has been written, because the
                 // manager removes the head of its queue only for an answer to a transaction it
                 // has already sent.
                 ASSERT_TRUE(r.link->waitForWrites(1));
             },
             [](ProtocolRig& r) {
                 // Sequence numbers are handed out at run time, so the answer takes its number
                 // from the queued command; a fixed number would not match it.
                 const auto c = r.cm.transactionQueue().front()->getFirstCommand();
                 return std::vector<Bytes>{
                     responseTransaction(2, {{K::PING, K::PING_ONLY, c->getSequenceNum(), {}}},
                                         statusWith({{0, 0x01}, {2, 0x02}}))};
             },
             [](ProtocolRig& r, const LogCapture& logs) {
                 // Status byte 0 supplies the run status and byte 2 the IC status, hence 1 and 2
                 // here. Byte 1 was left at zero and shows as stim status 0.
                 EXPECT_EQ(r.host.viewImpl.status(),
                           (std::vector<std::string>{"reset", "Run Status: 1", "Stim Status: 0",
                                                     "IC Status: 2", "KAF bit: False"}));
                 EXPECT_EQ(r.host.viewImpl.output(),
                           std::vector<std::string>{"Ping Resp OK, subId = PING_ONLY"});
                 // find returns a position in the captured log, so a smaller value means an
                 // earlier line. The two comparisons chain three steps: status block, then
                 // response, then the notice to the manager.
                 EXPECT_LT(logs.find("Waveforms busy = 0"),
                           logs.find("processCommandResponse:  commandId = PING"));
                 EXPECT_LT(logs.find("processCommandResponse:  commandId = PING"),
                           logs.find("responseCompleted():"));
                 // The manager removes the answered ping on its own thread, so the queue may still
                 // hold it for a moment after processTransaction has returned.
                 EXPECT_TRUE(eventually([&] { return r.cm.transactionQueue().empty(); }));
             }},
        Case{"identical status blocks report once unless ForceOneUpdate is set", false, nullptr,
             [](ProtocolRig& r) {
                 const Bytes t =
                     responseTransaction(2, {{K::PING, K::PING_ONLY, 1, {}}}, statusWith({{0, 1}}));
                 r.receive(t);
                 r.receive(t);
                 // One report without a keep-alive failure is five lines: reset, run, stim, IC and
                 // KAF bit. Two identical blocks leave it at five, so the second was suppressed.
                 EXPECT_EQ(r.host.viewImpl.status().size(), 5u);
                 r.cm.setForceOneUpdate(true);
                 // This third copy is processed after the flag is set, which brings the total from
                 // 5 to 10 lines. The flag must be false again afterwards, so it forces one report
                 // and not all later ones.
                 return std::vector<Bytes>{t};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(r.host.viewImpl.status().size(), 10u);
                 EXPECT_FALSE(r.cm.ForceOneUpdate());
             }},
        Case{"a command error shows its ids and code and leaves the code", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0x8001, 22, 0xFEEEEE1D)}; },
             [](ProtocolRig& r, const LogCapture& logs) {
                 // The ids are shown without the error bit, so 0x8001 reads as 1(0x0001), and sub
                 // id 22 reads as 0x0016. This code has no explanation text, so the box ends after
                 // the code.
                 EXPECT_EQ(boxText(r),
                           "Command Processing Error|Command Error Bit set for\n    command id = "
                           "1(0x0001)\n"
                           "    sub id = 22(0x0016)\n\nError Code:  0xFEEEEE1D");
                 EXPECT_TRUE(r.host.viewImpl.boxes().back().errorIcon);
                 // The code is kept as an int, and 0xFEEEEE1D is above the int maximum, so the
                 // expected value needs the same cast. Reading it also resets it, which is why the
                 // second read gives 0.
                 EXPECT_EQ(r.cm.getAndClearLastErrorCode(), static_cast<int>(0xFEEEEE1Du));
                 EXPECT_EQ(r.cm.getAndClearLastErrorCode(), 0);
                 // The log shows the raw little-endian message: id 0x8001, sub id 0x0016, sequence
                 // number 0x7001, payload length 4, then the code with its lowest byte first.
                 EXPECT_TRUE(logs.contains(
                     "Processing error on last message = [01-80-16-00-01-70-04-00-1D-EE-EE-FE]"));
                 EXPECT_TRUE(r.host.viewImpl.output().empty());  // reported, not dispatched
             }},
        Case{"an unknown version status sub-command error adds its explanation", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0x8005, 7, 0xFEEEEE09)}; },
             [](ProtocolRig& r, const LogCapture&) {
                 // The code appears twice in this box: 4277071369 is 0xFEEEEE09 in decimal, placed
                 // right after the ids, and the hexadecimal form follows on its own line.
                 EXPECT_EQ(boxText(r),
                           "Command Processing Error|Command Error Bit set for\n    command id = "
                           "5(0x0005)\n"
                           "    sub id = 7(0x0007)\n4277071369\n\nError Code:  0xFEEEEE09\n\n"
                           "Communication Error based on Unknown Version Status Subcommand ID");
             }},
        Case{"a lockout error adds its explanation", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0x8001, 6, 0xFEEEEE1C)}; },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(
                     boxText(r),
                     "Command Processing Error|Command Error Bit set for\n    command id = "
                     "1(0x0001)\n"
                     "    sub id = 6(0x0006)\n\nError Code:  0xFEEEEE1C\n\n"
                     "Firmware lockout due to incomplete or unexpected hardware conditions!!");
             }},
        Case{"a transaction error for a partial transaction", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0xBBEE, 0, 0xFFEEEE02)}; },
             [](ProtocolRig& r, const LogCapture&) {
                 // The id 0xBBEE takes the transaction branch: the caption changes, no command or
                 // sub id is shown, and the low-level code picks the sentence. 0xFFEEEE02 selects
                 // the length text, 0xFFEEEE01 the transaction code text, and other values such as
                 // 0x12345678 the unknown text.
                 EXPECT_EQ(
                     boxText(r),
                     "Transaction Error|Transaction Error Bit set, throwing out entire "
                     "transaction!!\n"
                     "Invalid Transaction Length detected by firmware.\nMost likely a problem with "
                     "firmware processing a partial transaction.\n\nError Code:  0xFFEEEE02");
                 EXPECT_EQ(r.cm.getAndClearLastErrorCode(), static_cast<int>(0xFFEEEE02u));
             }},
        Case{"a transaction error for a bad transaction code", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0xBBEE, 0, 0xFFEEEE01)}; },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(
                     boxText(r),
                     "Transaction Error|Transaction Error Bit set, throwing out entire "
                     "transaction!!\n"
                     "Invalid Transaction Code detected by firmware.\n\nError Code:  0xFFEEEE01");
             }},
        Case{"a transaction error with an unknown code", false, nullptr,
             [](ProtocolRig&) { return std::vector<Bytes>{errorResponse(0xBBEE, 0, 0x12345678)}; },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(boxText(r),
                           "Transaction Error|Transaction Error Bit set, throwing out entire "
                           "transaction!!\n"
                           "Unknown Transaction Error Code reported by firmware.\n\nError Code:  "
                           "0x12345678");
             }},
        Case{"the keep-alive ping's error response is ignored", false, nullptr,
             [](ProtocolRig&) {
                 // An ordinary error goes first so that the check can tell "ignored" from
                 // "cleared": after the second response there must still be one box, and the
                 // stored code must still be the first one.
                 return std::vector<Bytes>{errorResponse(0x8001, 1, 0xFEEEEE1D),
                                           errorResponse(0x8000, 4, 0xFEEEEF21)};
             },
             [](ProtocolRig& r, const LogCapture& logs) {
                 EXPECT_EQ(r.host.viewImpl.boxes().size(), 1u);
                 EXPECT_EQ(r.cm.getAndClearLastErrorCode(), static_cast<int>(0xFEEEEE1Du));
                 EXPECT_TRUE(logs.contains("Keep Alive Ping response error OK to ignore here!!"));
                 // The number is the sub id placed above the 16-bit id, in hexadecimal: sub id 4
                 // and id 0x8000 give 48000. The ignored error is thus still dispatched, unlike
                 // the one that raised a box.
                 EXPECT_TRUE(r.host.viewImpl.hasOutput("Unknown Response: 48000"));
             }},
        Case{"a pended-command report raises the pended-command event", false,
             [](ProtocolRig& r) {
                 // The handler writes to the same output list as the dispatcher, so the check can
                 // see that the event comes after the response's own line.
                 r.cm.add_PendedCmdStatusEvent([&r](ServerModel::CommandManager& sender,
                                                    const ServerModel::PendedCmdStatusArgs& a) {
                     EXPECT_EQ(&sender, &r.cm);
                     r.host.viewImpl.writeOutput("pended " + std::to_string(a.SequenceNum));
                 });
             },
             [](ProtocolRig&) {
                 // Only the first transaction carries the sequence number COM_PCER_TR_SEQ. The
                 // second is the counter-example: its command number 0x99 must not show up as
                 // "pended 153". In the first, 0x1234 is reported as 4660.
                 return std::vector<Bytes>{
                     responseTransaction(K::COM_PCER_TR_SEQ,
                                         {{K::STIM, K::STIM_DW_ON_OFF_ON_MS, 0x1234, {}}}),
                     responseTransaction(5, {{K::STIM, K::STIM_NOW_ON_MS, 0x99, {}}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(r.host.viewImpl.output(),
                           (std::vector<std::string>{"Command = STIM, subId = STIM_DW_ON_OFF_ON_MS",
                                                     "pended 4660",
                                                     "Command = STIM, subId = STIM_NOW_ON_MS"}));
             }},
        Case{"a stream message before a response goes to stream processing; the response follows",
             false, nullptr,
             [](ProtocolRig&) {
                 return std::vector<Bytes>{transactionOf(
                     9,
                     {streamMessage(1000, 512), messageBytes({K::PING, K::PING_MS_TICK, 4, {}})})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(r.cm.defaultStreamMessageCounter().count(), 1u);
                 EXPECT_EQ(r.host.viewImpl.output(),
                           std::vector<std::string>{"Ping Resp OK, subId = PING_MS_TICK"});
                 // lastResponse keeps the ping message alone; the stream message in front of it is
                 // counted but not stored there.
                 EXPECT_EQ(r.cm.lastResponse(), messageBytes({K::PING, K::PING_MS_TICK, 4, {}}));
             }},
        Case{"an unmatched response is still stored but releases nobody", false,
             [](ProtocolRig& r) {
                 // Waiting for 0x7777 STIM_WRITE_REG, and for 0x7777 with another sub id.
                 r.cm.answers().expect({{0x7778, K::STIM, K::STIM_WRITE_REG}},
                                       ServerModel::PendingAnswer::Kind::Synchronised, 0);
                 r.cm.answers().expect({{0x7777, K::STIM, K::STIM_READ_REG}},
                                       ServerModel::PendingAnswer::Kind::Synchronised, 0);
             },
             [](ProtocolRig&) {
                 // This response misses the first expectation by its sequence number (0x7777
                 // against 0x7778) and the second by its sub id. A match needs all parts of the
                 // key, so both must still be waiting.
                 return std::vector<Bytes>{
                     responseTransaction(3, {{K::STIM, K::STIM_WRITE_REG, 0x7777, {9}}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(r.cm.lastResponse(),
                           messageBytes({K::STIM, K::STIM_WRITE_REG, 0x7777, {9}}));
                 EXPECT_EQ(r.cm.answers().waitingCount(), 2u);
                 EXPECT_EQ(r.host.viewImpl.output(),
                           std::vector<std::string>{"Command = STIM, subId = STIM_WRITE_REG"});
             }},
        Case{"a matched response is attached to its command", false,
             [](ProtocolRig& r) {
                 auto t = transactionWith(K::STIM, K::STIM_READ_MODE);
                 r.cm.sendOneTransaction(t);  // queued (the thread is not started) and in progress
                 EXPECT_EQ(r.cm.commandsInProgress().size(), 1u);
             },
             [](ProtocolRig& r) {
                 const auto c = r.cm.transactionQueue().front()->getFirstCommand();
                 return std::vector<Bytes>{responseTransaction(
                     3, {{K::STIM, K::STIM_READ_MODE, c->getSequenceNum(), {2}}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 // With no manager thread the transaction stays in the queue, so its command can
                 // still be inspected. Matching took the command out of the in-progress map, while
                 // the queue entry is the manager's to remove.
                 const auto c = r.cm.transactionQueue().front()->getFirstCommand();
                 EXPECT_EQ(c->getResponseBytes(), std::optional(Bytes{2}));
                 EXPECT_EQ(r.cm.commandsInProgress().size(), 0u);
             }},
        Case{"a command that handles its own errors gets no box", false,
             [](ProtocolRig& r) {
                 auto t = transactionWith(K::AUTH, K::AUTH_GET_CHALLENGE);
                 // Set before the response arrives, because the choice between a box and silence
                 // is made while the error is processed.
                 t->getFirstCommand()->IsErrorHandlingSpecific = true;
                 r.cm.sendOneTransaction(t);
             },
             [](ProtocolRig& r) {
                 const auto c = r.cm.transactionQueue().front()->getFirstCommand();
                 return std::vector<Bytes>{
                     responseTransaction(3, {{0x800A, K::AUTH_GET_CHALLENGE, c->getSequenceNum(),
                                              u32Payload(0xFEEEEF0A)}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_TRUE(r.host.viewImpl.boxes().empty());
                 // No code is left behind either, so a later reader of the last error does not
                 // pick up one that the command's owner deals with. The owner finds the error in
                 // the response attached to the command.
                 EXPECT_EQ(r.cm.getAndClearLastErrorCode(), 0);
                 EXPECT_EQ(r.host.viewImpl.output(),
                           std::vector<std::string>{"Unknown Response: 6800A"});
                 const auto c = r.cm.transactionQueue().front()->getFirstCommand();
                 EXPECT_TRUE(c->getResponse()->isErrorResponse());
             }},
        Case{"versions from firmware 2.158 over WiFi", false, nullptr,
             [](ProtocolRig&) {
                 return std::vector<Bytes>{responseTransaction(
                     3, {{K::VER_STATUS, K::VER_STATUS_VERSIONS, 1, versionsPayload(2, 158, 24)}})};
             },
             [](ProtocolRig& r, const LogCapture& logs) {
                 // The 24-byte payload gives ten values after the connection line. They print in
                 // hexadecimal, so minor version 158 appears as 0x9E, while the log line has it in
                 // decimal as 2.158.0.
                 EXPECT_EQ(
                     r.host.viewImpl.output(),
                     (std::vector<std::string>{
                         "Updating Connection Count", "Firmware Major Version = 0x2",
                         "Firmware Minor Version = 0x9E", "Status Major Version = 0x3",
                         "Status Minor Version = 0x4", "OS Version = 0xABC", "FPGA Version = 0x1F",
                         "DW Major Version = 0x10", "DW Minor Version = 0x11",
                         "Trim Table Major Version = 0x20", "Trim Table Minor Version = 0x21"}));
                 EXPECT_EQ(r.host.viewImpl.values(), std::vector<std::string>{"connections 1"});
                 EXPECT_EQ(r.host.versionCalls.load(), 1);
                 EXPECT_TRUE(logs.contains(
                     "processCommandResponse() - calling getVersionsResponse(), ver = 2.158.0"));
                 // The version response also sets the manager's timing. This WiFi rig with 2.158
                 // gets an increment of 25 and keep-alive pings every 490; the USB rig with 2.89
                 // gets 5 and no pings.
                 EXPECT_EQ(r.tmt().getTransProcessingIncrement(), 25);
                 EXPECT_TRUE(r.tmt().isKeepAlivePingEnabled());
                 EXPECT_EQ(r.tmt().getKeepAliveProcessingIncrement(), 490);
             }},
        Case{"versions from firmware 2.89 over USB: six values, no keep-alive", true, nullptr,
             [](ProtocolRig&) {
                 return std::vector<Bytes>{responseTransaction(
                     3, {{K::VER_STATUS, K::VER_STATUS_VERSIONS, 1, versionsPayload(2, 89, 16)}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 // Seven lines are the connection line plus the six values that fit in 16 bytes;
                 // the DW and trim table lines must be missing, so the FPGA version is last.
                 EXPECT_EQ(r.host.viewImpl.output().size(), 7u);
                 EXPECT_EQ(r.host.viewImpl.output().back(), "FPGA Version = 0x1F");
                 EXPECT_EQ(r.tmt().getTransProcessingIncrement(), 5);
                 EXPECT_FALSE(r.tmt().isKeepAlivePingEnabled());
             }},
        Case{"a keep-alive failure names the first message and queues a recovery ping", false,
             nullptr,
             [](ProtocolRig&) {
                 return std::vector<Bytes>{responseTransaction(3, {{K::STIM, K::STIM_NOW, 1, {}}},
                                                               statusWith({{1, 0x40}}))};
             },
             [](ProtocolRig& r, const LogCapture& logs) {
                 // The 0x40 in status byte 1 is what turns the KAF bit to True. Two lines are then
                 // added, naming the first message of the same transaction: command 1, sub id 6.
                 EXPECT_EQ(r.host.viewImpl.status(),
                           (std::vector<std::string>{"reset", "Run Status: 0", "Stim Status: 40",
                                                     "IC Status: 0", "KAF bit: True",
                                                     "1st Cmd Id: 1", "1st Sub Id: 6"}));
                 EXPECT_TRUE(logs.contains("ERROR ServerModel.CommandManager - KAF bit: True"));
                 // The recovery ping is only queued during processing, and it stays there because
                 // no manager thread is running. The ASSERT keeps front() from being called on an
                 // empty queue.
                 ASSERT_EQ(r.cm.transactionQueue().size(), 1u);
                 const auto ping = r.cm.transactionQueue().front();
                 EXPECT_EQ(ping->getFirstCommandId(), K::PING);
                 EXPECT_EQ(ping->getFirstSubCommandId(), K::PING_STIM_KEEP_ALIVE);
             }},
        Case{"busy waveforms reach the stimulation listener and the status event", false, nullptr,
             [](ProtocolRig& r) {
                 // The manager is given a pointer to the listener, so it must outlive this lambda.
                 // Being static, it keeps its events between runs of the test, hence the clear.
                 static RecordingStimListener stim;
                 stim.events.clear();
                 r.cm.setStimStatusListener(&stim);
                 r.cm.add_StatusEvent(
                     [&r](ServerModel::CommandManager&, const ServerModel::StatusArgs& a) {
                         r.host.viewImpl.writeOutput("status event " +
                                                     std::to_string((*a.Status.StatusBytes())[9]));
                     });
                 auto t = responseTransaction(3, {{K::PING, K::PING_ONLY, 1, {}}},
                                              statusWith({{9, 0x05}}));
                 r.receive(t);
                 // Each low bit of status byte 9 is one waveform. 0x05 is binary 0101, so
                 // waveforms 0 and 2 are busy, 1 and 3 are idle, and two of the four are
                 // available. This is checked here because the listener is not visible in check.
                 EXPECT_EQ(stim.events,
                           (std::vector<std::string>{"0B", "1-", "2B", "3-", "avail 2"}));
                 // The transaction was already processed above, so an empty list keeps it from
                 // being processed twice.
                 return std::vector<Bytes>{};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_TRUE(r.tmt().isStimInProgress());
                 EXPECT_TRUE(r.host.viewImpl.hasOutput("status event 5"));
                 EXPECT_TRUE(r.cm.getLastStatusInfo().isWfBusy(2));
             }},
        Case{"the dispatch table", false, nullptr,
             [](ProtocolRig&) {
                 // Fourteen messages share one transaction, so this also checks that the walk
                 // moves on correctly past payloads of 0, 2, 4 and 16 bytes.
                 return std::vector<Bytes>{responseTransaction(
                     3, {{K::STIM, K::STIM_READ_REG, 1, {0x34, 0x12}},
                         {K::STIM, K::STIM_WRITE_MODE, 2, {}},
                         {K::STIM, K::STIM_WRITE_REG, 3, {}},
                         {K::SENSE, K::SENSE_READ_REG, 4, {0x05, 0x00}},
                         {K::SENSE, K::SENSE_WRITE_REG, 5, {}},
                         {K::SENSE, K::SENSE_WRITE_SENSE_CH_CFG, 6, {}},
                         {K::SENSE, K::SENSE_WRITE_SENSE_MUX_CFG, 7, {}},
                         {K::SENSE, K::SENSE_READ_HPF, 8, {}},
                         {K::STREAM, K::STREAM_START, 9, {}},
                         {K::STREAM, K::STREAM_STOP, 10, {}},
                         {K::VER_STATUS, K::VER_STATUS_IC_STATUS, 11, Bytes(16)},
                         {K::TEST, K::TEST_MEPS_CANNED_DATA, 12, {}},
                         {K::UNKNOWN_COMMAND, 0, 13, u32Payload(0xDEADBEEF)},
                         {K::AUTH, K::AUTH_GET_ENS_CERT, 14, {}}})};
             },
             [](ProtocolRig& r, const LogCapture& logs) {
                 // Twelve lines come from fourteen messages: STIM_WRITE_MODE and SENSE_READ_HPF
                 // add none. The last number, 3000A, is sub id 3 above command id 0x000A.
                 EXPECT_EQ(
                     r.host.viewImpl.output(),
                     (std::vector<std::string>{
                         "Read Stim okay", "Command = STIM, subId = STIM_WRITE_REG",
                         "Read Sense okay", "Write Sense okay", "Write Sense Channel Config okay",
                         "Write Sense Mux Config okay", "Stream Start okay", "Stream Stop okay",
                         "COM_VER_STATUS - STATUS_IC_STATUS unexpected",
                         "TestCmd Resp OK, subId = TEST_MEPS_CANNED_DATA",
                         "Unknown-Message (ENS reject): DEADBEEF", "Unknown Response: 3000A"}));
                 // Register values are little-endian: bytes 0x34, 0x12 make 0x1234, which is 4660.
                 // The mux response has no payload and reports completion instead of a number.
                 EXPECT_EQ(r.host.viewImpl.values(),
                           (std::vector<std::string>{"stim 4660", "sense 5", "mux complete"}));
                 EXPECT_TRUE(logs.contains("StimSubMsgIDs.STIM_READ_REG"));
                 EXPECT_TRUE(logs.contains("SENSE_WRITE_SENSE_MUX_CFG response received"));
             }},
        Case{"the kept copy of a transaction holds its first 2048 bytes", false, nullptr,
             [](ProtocolRig&) {
                 return std::vector<Bytes>{responseTransaction(
                     3, {{K::SPI_FLASH, K::SPI_FLASH_READ, 1, Bytes(3000, 7)}})};
             },
             [](ProtocolRig& r, const LogCapture&) {
                 EXPECT_EQ(r.cm.lastTransaction().size(), 2048u);
                 ASSERT_EQ(r.host.viewImpl.commandResponses().size(), 1u);
                 // The view gets the kept bytes as text, two hex digits per byte with a separator
                 // between them: 2048 * 3 - 1 = 6143 characters.
                 EXPECT_EQ(r.host.viewImpl.commandResponses()[0].size(), 2048u * 3 - 1);
                 // The limit applies to the transaction copy alone. The response is kept whole, 8
                 // header bytes plus 3000 payload bytes.
                 EXPECT_EQ(r.cm.lastResponse().size(), 3008u);
             }},
    };
    return all;
}

}  // namespace

TEST(ResponseProcessing, CasesOfTheProtocol) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        // Declared after logs, so it is destroyed first, and the capture is still in place for
        // lines logged while the rig is being built or taken down.
        ProtocolRig rig(c.usb);
        if (c.arrange) c.arrange(rig);
        // received is called once, before the first transaction is processed, so it must not
        // depend on the effects of the ones it returns. The returned size must cover the complete
        // transaction, since a caller uses it to find the next one.
        for (const auto& t : c.received(rig)) EXPECT_EQ(rig.cm.processTransaction(t, 0), t.size());
        c.check(rig, logs);
    }
}

// Malformed input never makes processing read past the valid bytes: it stops
// with an error log and still returns the size the header declares.
TEST(ResponseProcessing, StaysWithinTheValidBytes) {
    struct Bound {
        const char* name;
        Bytes received;
        std::size_t expectedReturn;
        std::size_t messagesStored;  // response messages that reached lastResponse
        const char* logged;
    };
    // Writes count and len exactly as given, without looking at body, so a row can declare more
    // than it holds. The 8 header bytes are not part of len.
    auto withHeader = [](std::uint16_t first, std::uint16_t count, std::uint16_t len, Bytes body) {
        Bytes b(8);
        K::Wire::TransactionHeader{first, count, 1, len}.write(b.data());
        return concat({b, body});
    };
    const Bytes ping = messageBytes({K::PING, K::PING_ONLY, 1, {}});
    Bytes longMessage = messageBytes({K::PING, K::PING_ONLY, 1, {}});
    K::Wire::writeU16(longMessage.data() + 6, 100);  // declares 100 payload bytes, has none
    Bytes longStream = streamMessage(1, 4);
    // Offset 2 of a stream message holds its length, whereas a response message has it at offset
    // 6. The patched 400 is far more than what follows.
    K::Wire::writeU16(longStream.data() + 2, 400);
    const Bytes twoPings = concat({ping, ping});

    // Each expected return is 8 plus the declared len, for example 8 + 400 = 408 although just 16
    // bytes were received. The last row has no full header to read, so its 3 bytes are all
    // consumed. 0xBAFF differs from 0x3AFF in the top bit, which announces a status block.
    const Bound bounds[] = {
        {"message longer than its transaction", withHeader(0x3AFF, 1, 8, longMessage), 16, 0,
         "runs past the end"},
        {"more messages declared than present", withHeader(0x3AFF, 3, 16, twoPings), 24, 2,
         "message process = 3 of 3"},
        {"incomplete status block", withHeader(0xBAFF, 1, 10, Bytes(10, 0)), 18, 0,
         "status block incomplete"},
        {"stream message longer than its transaction", withHeader(0x3AFF, 1, 12, longStream), 20, 0,
         "stream message at currentOffset = 8 runs past"},
        {"transaction longer than the bytes received", withHeader(0x3AFF, 2, 400, ping), 408, 1,
         "but only 16 bytes received"},
        {"a header cut short", Bytes{0xFF, 0x3A, 0x01}, 3, 0, "no transaction header"},
    };
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.name);
        LogCapture logs;
        ProtocolRig rig;
        // Copy into a buffer of exactly the valid size so a sanitizer sees any over-read.
        const auto buffer = std::make_unique<std::uint8_t[]>(b.received.size());
        std::copy(b.received.begin(), b.received.end(), buffer.get());
        EXPECT_EQ(rig.cm.processTransaction(std::span(buffer.get(), b.received.size()), 0),
                  b.expectedReturn);
        EXPECT_TRUE(logs.contains(b.logged));
        // This line is logged once per stored response, so its count shows how far the walk came.
        // In the row with three declared messages, the two real pings count and the third does
        // not.
        EXPECT_EQ(logs.count("CmdQ:  Command received, releasing synchronous threads"),
                  b.messagesStored);
    }
}

TEST(ResponseProcessing, TheDeclaredLengthDecidesWhereTheNextTransactionStarts) {
    ProtocolRig rig;
    Bytes t = responseTransaction(3, {{K::PING, K::PING_ONLY, 1, {}}});
    // The ping alone needs a length of 8. With 12 declared, the transaction takes 8 + 12 = 20
    // bytes, so the next one starts at offset 20, not 16.
    K::Wire::writeU16(t.data() + 6, 12);  // four trailing bytes belong to the transaction
    const Bytes next = responseTransaction(4, {{K::PING, K::PING_MS_TICK, 2, {}}});
    const Bytes two = concat({t, Bytes{0xAA, 0xBB, 0xCC, 0xDD}, next});
    const std::size_t first = rig.cm.processTransaction(two, 0);
    EXPECT_EQ(first, 20u);
    // The result is the size of this one transaction and not an end position, so a caller walking
    // a buffer has to add it to its offset.
    EXPECT_EQ(rig.cm.processTransaction(two, first), next.size());
    // A start at offset 16 would have read the filler bytes as a header; seeing the second ping's
    // line last shows that they were skipped.
    EXPECT_EQ(rig.host.viewImpl.output().back(), "Ping Resp OK, subId = PING_MS_TICK");
}
