// The calling thread reads the source into a small ring of page-aligned chunk buffers; every disk
// has a thread of its own that writes each chunk from the very buffer it was read into, so the
// image is read (and decompressed) once however many disks take it. A buffer is filled again
// only once every disk still writing has taken the chunk it held: the ring bounds memory, and a
// slow disk holds the others back only by as many chunks as the ring has. A disk that fails
// leaves the ring and no longer holds anyone back.
//
// The checksums of a block map's ranges and the hashes for the read-back are taken here too,
// once, from the bytes the disks are given. Nothing is undone after a failure: a disk that has
// been written to stays as far as its copy got.
#include "backend/write/stick_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "backend/decode/image_decoder.hpp"
#include "backend/util/system_error.hpp"
#include "backend/write/aligned_buffer.hpp"
#include "backend/write/device_write.hpp"
#include "backend/write/status_texts.hpp"
#include "backend/write/written_verify.hpp"

namespace vessik::backend {
namespace {

constexpr std::string_view size_changed_text = "镜像大小在写入期间发生变化";
// The most written at once to a disk between two looks at whether the job was stopped.
constexpr std::size_t stop_piece = 1 << 20;
constexpr std::string_view out_of_memory_text = "内存不足，无法继续写入";

std::string write_failed(std::uint64_t written, const std::string& error) {
    return "写入失败（已写入 " + std::to_string(written) + " 字节）: " + error;
}

std::optional<std::string_view> stop_reason(const WritePlan& plan) {
    return plan.stopped ? plan.stopped() : std::nullopt;
}

struct Chunk {
    std::uint64_t offset = 0;  // where it goes on the disk
    std::size_t length = 0;
};

// What the reading thread and the disks' threads share; everything but the buffers' bytes is
// guarded by `mutex`. A buffer's bytes belong to the reader until its chunk is published, and
// to the disks from then until every active disk has moved past it.
class Ring {
  public:
    Ring(std::size_t buffers, std::size_t chunk_size, std::size_t sticks)
        : chunks_(buffers), next_(sticks, 0), active_(sticks, true) {
        for (std::size_t i = 0; i < buffers; ++i)
            buffers_.push_back(make_aligned_buffer(chunk_size));
    }

    // The reader: the buffer for chunk `index`, once no active disk still needs what it held;
    // nothing when no disk is left to write to.
    char* claim(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return free_for(index) || none_active(); });
        if (none_active()) return nullptr;
        return buffers_[slot(index)].get();
    }
    void publish(std::uint64_t index, Chunk chunk) {
        {
            std::lock_guard lock(mutex_);
            chunks_[slot(index)] = chunk;
            published_ = index + 1;
        }
        changed_.notify_all();
    }
    // The source has ended, well or with `error`; published chunks stay readable.
    void end(std::optional<std::string> error) {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            error_ = std::move(error);
        }
        changed_.notify_all();
    }

    // A disk: chunk `index` with its bytes, or nothing at the end of the source.
    struct Taken {
        Chunk chunk;
        const char* data;
    };
    std::optional<Taken> take(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return published_ > index || ended_; });
        if (published_ <= index) return std::nullopt;
        return Taken{chunks_[slot(index)], buffers_[slot(index)].get()};
    }
    void done_with(std::size_t stick, std::uint64_t index) {
        {
            std::lock_guard lock(mutex_);
            next_[stick] = index + 1;
        }
        changed_.notify_all();
    }
    void leave(std::size_t stick) {
        {
            std::lock_guard lock(mutex_);
            active_[stick] = false;
        }
        changed_.notify_all();
    }
    // After take() said the source has ended: its failure, if it failed.
    std::optional<std::string> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    std::size_t slot(std::uint64_t index) const {
        return static_cast<std::size_t>(index % buffers_.size());
    }
    bool free_for(std::uint64_t index) const {
        for (std::size_t s = 0; s < next_.size(); ++s)
            if (active_[s] && next_[s] + buffers_.size() <= index) return false;
        return true;
    }
    bool none_active() const {
        return std::none_of(active_.begin(), active_.end(), [](bool a) { return a; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<AlignedBuffer> buffers_;
    std::vector<Chunk> chunks_;
    std::vector<std::uint64_t> next_;  // per disk: the first chunk it has not finished with
    std::vector<bool> active_;
    std::uint64_t published_ = 0;
    bool ended_ = false;
    std::optional<std::string> error_;
};

// Reads the source into the ring until it ends, fails, or no disk is left. With a map the
// chunks are cut at the ranges' ends and each range's checksum is checked as it completes.
std::optional<std::string> read_into(Ring& ring, ImageSource& source, const WritePlan& plan,
                                     WrittenExtents* extents) {
    const BlockMap* map = plan.map;
    std::optional<RangeHasher> hasher;
    if (map) hasher.emplace(map->checksum_type);
    std::size_t range = 0;
    std::uint64_t in_range = 0;  // bytes of the current range read so far
    std::uint64_t total = 0;
    for (std::uint64_t index = 0;; ++index) {
        if (map && range == map->ranges.size()) break;
        if (const auto why = stop_reason(plan)) return std::string(*why);
        char* buffer = ring.claim(index);
        if (!buffer) return std::nullopt;
        std::size_t want = plan.chunk_size;
        std::uint64_t offset = total;
        if (map) {
            const auto& r = map->ranges[range];
            want =
                static_cast<std::size_t>(std::min<std::uint64_t>(want, map->length(r) - in_range));
            offset = map->offset(r) + in_range;
        }
        auto got = read_full(source, buffer, want);
        if (!got) return std::move(got.error());
        if (*got == 0 && !map) break;
        if (map && *got < want)
            return std::string(plan.image_size ? size_changed_text : "块映射与镜像不符");
        if (extents) extents->add(offset, buffer, *got);
        total += *got;
        if (map) {
            const auto& r = map->ranges[range];
            hasher->update(buffer, *got);
            in_range += *got;
            if (in_range == map->length(r)) {
                const auto digest = hasher->finish();
                if (!r.checksum.empty() && digest != r.checksum) return range_mismatch_text(r);
                ++range;
                in_range = 0;
            }
        }
        ring.publish(index, {offset, *got});
    }
    // A compressed image that decodes to nothing would leave the disk as it was, yet "written".
    if (!map && total == 0) return std::string("请选择非空镜像文件");
    if (!map && plan.image_size && total != *plan.image_size) return std::string(size_changed_text);
    return std::nullopt;
}

class Stick {
  public:
    Stick(const Platform& platform, const Disk& target, std::size_t index, const WritePlan& plan,
          const StickReporter& report)
        : platform_(platform), target_(target), index_(index), plan_(plan), report_(report) {}

    Outcome run(Ring& ring, const WrittenExtents& extents) {
        auto device = TargetDevice::open(platform_, target_);
        if (!device) return fail(std::move(device.error()));
        auto written = copy(ring, *device);
        if (!written) return fail(std::move(written.error()));
        // A stop that came while the last chunks were written still counts: the job was not
        // done when it was asked for, and flushing or reading back would only delay the stop.
        if (const auto why = stop_reason(plan_)) return fail(std::string(*why));

        report_({index_, Status{status_flushing}});
        if (auto flushed = device->flush(); !flushed) return flushed;
        if (!plan_.verify) {
            device->close();
            return {};
        }
        report_({index_, Status{std::string(verifying_text)}});
        // The platform gives the read-back its descriptor while the write's is still open (a
        // Mac reads through that same open); nothing it reads comes through the write's cache.
        auto reader = platform_.open_for_read_back(target_.path, device->fd());
        device->close();
        if (!reader) return fail("无法打开目标磁盘进行校验: " + system_error_text(reader.error()));
        const std::uint64_t total = extents.total();
        return verify_written(reader->get(), extents, plan_.chunk_size, [&](std::uint64_t bytes) {
            report_({index_, VerifyProgress{bytes, total}});
        });
    }

  private:
    // Writes every chunk the ring gives; leaves the ring as soon as this disk has failed.
    Result<std::uint64_t> copy(Ring& ring, TargetDevice& device) {
        const std::optional<std::uint64_t> total =
            plan_.map ? std::optional(plan_.map->mapped_bytes()) : plan_.image_size;
        std::uint64_t written = 0;
        std::uint64_t position = 0;  // where the device's next write goes
        for (std::uint64_t index = 0;; ++index) {
            const auto taken = ring.take(index);
            if (!taken) break;
            const auto [chunk, data] = *taken;
            // A stop reaches the disks at once, not only once the chunks already read are out.
            if (const auto why = stop_reason(plan_)) return fail(std::string(*why));
            // Never past the disk's end, whatever the source says: an image whose size was not
            // known ahead fails here as a full disk does.
            const std::uint64_t room =
                chunk.offset < target_.size ? target_.size - chunk.offset : 0;
            const std::size_t length =
                chunk.length > room ? static_cast<std::size_t>(room) : chunk.length;
            if (chunk.offset != position)
                if (auto moved = device.seek(chunk.offset); !moved)
                    return fail(std::move(moved.error()));
            // In pieces, so that a stop reaches a slow disk within one piece, not one chunk.
            for (std::size_t at = 0; at < length; at += stop_piece) {
                if (at > 0)
                    if (const auto why = stop_reason(plan_)) return fail(std::string(*why));
                const std::size_t piece = std::min(stop_piece, length - at);
                if (auto ok = device.write(data + at, piece); !ok)
                    return fail(std::move(ok.error()));
            }
            position = chunk.offset + length;
            if (length < chunk.length) {
                // The disk is full: what fitted of this chunk is on it too, and counts.
                if (auto done = device.finish(); !done) return fail(std::move(done.error()));
                return fail(write_failed(written + length, system_error_text(ENOSPC)));
            }
            written += length;
            ring.done_with(index_, index);
            report_({index_, WriteProgress{written, total}});
        }
        if (auto error = ring.error()) return fail(std::move(*error));
        if (auto done = device.finish(); !done) return fail(std::move(done.error()));
        return written;
    }

    const Platform& platform_;
    const Disk& target_;
    std::size_t index_;
    const WritePlan& plan_;
    const StickReporter& report_;
};

}  // namespace

std::vector<Outcome> write_sticks(const Platform& platform, ImageSource& source,
                                  const std::vector<Disk>& targets, const WritePlan& plan,
                                  const StickReporter& report) {
    std::vector<Outcome> outcomes(targets.size(), Outcome{});
    if (targets.empty()) return outcomes;
    Ring ring(std::max<std::size_t>(plan.buffers, 1), plan.chunk_size, targets.size());
    WrittenExtents extents;

    std::vector<std::thread> threads;
    threads.reserve(targets.size());
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            threads.emplace_back([&, i] {
                try {
                    outcomes[i] = Stick(platform, targets[i], i, plan, report).run(ring, extents);
                } catch (...) {
                    outcomes[i] = fail(std::string(out_of_memory_text));
                }
                ring.leave(i);
            });
        }
    } catch (...) {
        // The system gave no thread for a disk: the ones already started end before their
        // first chunk, and no disk is written to.
        ring.end(std::string(out_of_memory_text));
        for (auto& thread : threads) thread.join();
        for (std::size_t i = threads.size(); i < targets.size(); ++i)
            outcomes[i] = fail(std::string(out_of_memory_text));
        return outcomes;
    }
    std::optional<std::string> error;
    try {
        error = read_into(ring, source, plan, plan.verify ? &extents : nullptr);
    } catch (...) {
        error = std::string(out_of_memory_text);
    }
    ring.end(std::move(error));
    for (auto& thread : threads) thread.join();
    return outcomes;
}

}  // namespace vessik::backend
