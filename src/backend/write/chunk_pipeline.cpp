#include "backend/write/chunk_pipeline.hpp"

namespace vessik::backend {

ChunkPipeline::ChunkPipeline(std::size_t chunk_size, std::size_t depth, Fill fill)
    : chunk_size_(chunk_size), fill_(std::move(fill)) {
    for (std::size_t i = 0; i < depth; ++i) {
        buffers_.push_back(make_aligned_buffer(chunk_size));
        free_.push_back(i);
    }
    producer_ = std::thread([this] { produce(); });
}

ChunkPipeline::~ChunkPipeline() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    producer_.join();
}

void ChunkPipeline::produce() {
    for (;;) {
        std::size_t index;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !free_.empty(); });
            if (stopping_) return;
            index = free_.back();
            free_.pop_back();
        }
        Result<std::size_t> filled = fail("");
        // The producer's own thread: a library that throws (out of memory) must end the
        // pipeline with a failure, not the process.
        try {
            filled = fill_(buffers_[index].get(), chunk_size_);
        } catch (...) {
            filled = fail("内存不足，无法继续写入");
        }
        {
            std::lock_guard lock(mutex_);
            if (!filled)
                error_ = std::move(filled.error());
            else if (*filled == 0)
                ended_ = true;
            else
                filled_.push_back({index, *filled});
            if (!filled || *filled == 0) free_.push_back(index);
        }
        changed_.notify_all();
        if (!filled || *filled == 0) return;
    }
}

Result<ChunkPipeline::Chunk> ChunkPipeline::next() {
    std::unique_lock lock(mutex_);
    if (held_) {
        free_.push_back(*held_);
        held_.reset();
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !filled_.empty() || error_ || ended_; });
    if (!filled_.empty()) {
        const Filled next = filled_.front();
        filled_.pop_front();
        held_ = next.buffer;
        return Chunk{buffers_[next.buffer].get(), next.length};
    }
    if (error_) return fail(*error_);
    return Chunk{};
}

}  // namespace vessik::backend
