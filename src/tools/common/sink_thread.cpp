/*
 * Feeds a ByteSink on a worker over a ring of `count` slots, slot i owning the piece at
 * i*pieceSize. The caller fills the piece at next_ and hands it, which advances next_ and raises
 * queued_; the worker feeds the oldest queued slot, then lowers queued_, with changed_ waking both
 * sides. Without a thread each hand feeds the sink at once.
 */
#include "sink_thread.h"

#include <system_error>

namespace tools {

SinkThread::SinkThread(ByteSink *sink, size_t pieceSize, size_t count)
    : sink_(sink), pieceSize_(pieceSize), pieces_(std::make_unique_for_overwrite<char[]>(pieceSize * count)),
      slots_(count) {
    // On failure thread_ stays unjoinable, which selects the inline path in Enqueue and Finish.
    try {
        thread_ = std::jthread([this](const std::stop_token &stop) { Run(stop); });
    } catch (const std::system_error &) {
        // No thread (resources exhausted): Hand feeds the sink itself, slower but the same sum.
    }
}

char *SinkThread::Lend() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_ < slots_.size(); });
    return pieces_.get() + next_ * pieceSize_;
}

void SinkThread::Hand(size_t size) { Enqueue({size, 0}); }

void SinkThread::HandZeros(uint64_t count) {
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queued_ < slots_.size(); });
    }
    Enqueue({0, count});
}

void SinkThread::Enqueue(const Slot &slot) {
    if (!thread_.joinable()) {
        Feed(slot, next_);
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        slots_[next_] = slot;
        next_ = (next_ + 1) % slots_.size();
        ++queued_;
    }
    changed_.notify_all();
}

void SinkThread::Finish() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void SinkThread::Feed(const Slot &slot, size_t index) {
    if (slot.zeros > 0) sink_->AddZeros(slot.zeros);
    if (slot.size > 0) sink_->Add(pieces_.get() + index * pieceSize_, slot.size);
}

void SinkThread::Run(const std::stop_token &stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A stop (the copy failed) drops what is queued; Finish lets the queue run empty first.
        changed_.wait(lock, stop, [this] { return queued_ > 0 || finishing_; });
        if (stop.stop_requested() || queued_ == 0) return;
        // The oldest handed slot: with 3 slots, next_ 1 and queued_ 2 it is (1+3-2)%3 = 2.
        const size_t index = (next_ + slots_.size() - queued_) % slots_.size();
        const Slot slot = slots_[index];
        // Fed unlocked so the caller can fill other pieces meanwhile; the slot stays counted in
        // queued_ until it is fed, so Lend never lends it.
        lock.unlock();
        Feed(slot, index);
        lock.lock();
        --queued_;
        changed_.notify_all();
    }
}

}  // namespace tools
