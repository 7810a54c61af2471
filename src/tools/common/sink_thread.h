// Feeds a ByteSink on a thread of its own, so that a slow sink (the SHA-256 of a signed patch)
// works on one piece while the caller reads, sums and writes the next ones. The caller reads
// straight into a few pieces the sink thread lends it and hands them back filled: nothing is
// copied, and at most `count` pieces are in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "files.h"

namespace tools {

class SinkThread {
public:
    /// Starts the thread; when it cannot start, the sink is fed on the caller's thread instead.
    SinkThread(ByteSink *sink, size_t pieceSize, size_t count = 3);
    /// Without Finish the thread stops after the piece it is on: the sink's sum is then incomplete.
    ~SinkThread() = default;
    SinkThread(const SinkThread &) = delete;
    SinkThread &operator=(const SinkThread &) = delete;

    /// A piece of pieceSize bytes to fill; waits until one is free. The same piece until Hand.
    char *Lend();
    /// Hands the piece last lent, with its first `size` bytes filled, to the sink.
    void Hand(size_t size);
    /// Hands `count` zero bytes (a hole) to the sink, in order with the pieces.
    void HandZeros(uint64_t count);
    /// Waits until the sink has taken everything handed and ends the thread; the sink is complete.
    void Finish();

private:
    struct Slot {
        size_t size = 0;     // bytes of the slot's piece, or
        uint64_t zeros = 0;  // zero bytes of a hole
    };
    void Feed(const Slot &slot, size_t index);
    void Enqueue(const Slot &slot);
    void Run(const std::stop_token &stop);

    ByteSink *sink_;
    size_t pieceSize_;
    std::unique_ptr<char[]> pieces_;
    std::vector<Slot> slots_;
    size_t next_ = 0;    // the slot the caller fills next
    size_t queued_ = 0;  // slots handed and not yet taken by the sink (the one it is on included)
    bool finishing_ = false;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::jthread thread_;  // last: stopped and joined before the pieces go
};

}  // namespace tools
