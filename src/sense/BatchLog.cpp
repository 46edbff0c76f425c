#include "sense/BatchLog.h"

#include <cstring>
#include <type_traits>

namespace ServerModel {
namespace {
static_assert(std::is_trivially_copyable_v<BatchDescriptor>);
constexpr std::size_t DESCRIPTOR_WORDS = sizeof(BatchDescriptor) / 8;
constexpr std::size_t LINE_WORDS = 64 / 8;

std::uint64_t sequenceOf(std::uint64_t index, bool complete) {
    return 2 * index + (complete ? 2 : 1);
}
}  // namespace

BatchLog::BatchLog(std::size_t slots) : slots_(slots > 0 ? slots : 1) {}

void BatchLog::reserve() {
    if (storage_) return;
    storage_ = std::make_unique<std::uint64_t[]>(slots_ * WORDS + LINE_WORDS);
    // Slots start on a cache line, so a reader of one never shares a line
    // with the slot the writer fills next.
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    base_ = storage_.get() + (LINE_WORDS - (address / 8) % LINE_WORDS) % LINE_WORDS;
}

std::uint64_t* BatchLog::slot(std::uint64_t index) const {
    return base_ + (index % slots_) * WORDS;
}

void BatchLog::publish(const BatchDescriptor& descriptor) {
    std::uint64_t words[DESCRIPTOR_WORDS];
    std::memcpy(words, &descriptor, sizeof words);
    std::uint64_t* s = slot(next_);
    std::atomic_ref<std::uint64_t> seq(s[0]);
    seq.store(sequenceOf(next_, false), std::memory_order_relaxed);
    // Release stores: a reader that sees any new word also sees the odd
    // sequence number stored before it.
    for (std::size_t i = 0; i < DESCRIPTOR_WORDS; ++i)
        std::atomic_ref<std::uint64_t>(s[1 + i]).store(words[i], std::memory_order_release);
    seq.store(sequenceOf(next_, true), std::memory_order_release);
    ++next_;
    published_.store(next_, std::memory_order_release);
}

bool BatchLog::read(std::uint64_t index, BatchDescriptor& out) const {
    if (!base_) return false;
    std::uint64_t* s = slot(index);
    std::atomic_ref<std::uint64_t> seq(s[0]);
    const std::uint64_t before = seq.load(std::memory_order_acquire);
    if (before != sequenceOf(index, true)) return false;
    std::uint64_t words[DESCRIPTOR_WORDS];
    // From the top down, so the prefetchers are not led into the next slot,
    // which the writer fills next. Acquire loads keep the second look at the
    // sequence number after the copy.
    for (std::size_t i = DESCRIPTOR_WORDS; i-- > 0;)
        words[i] = std::atomic_ref<std::uint64_t>(s[1 + i]).load(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) != before) return false;
    std::memcpy(&out, words, sizeof words);
    return true;
}

}  // namespace ServerModel
