/*
 * Inflates a gzip stream held in memory on a thread of its own, while the caller takes the output
 * block by block from next(). The producer fills chunks and queues them in ready_; next() lends
 * the front one to the caller and puts the previous one into free_ for reuse. The queues, error_
 * and the done_ and stopping_ flags are shared under mu_. The producer pauses while QUEUE chunks
 * are waiting, which bounds memory when the caller is slow.
 */
#include "plexa/gzip_inflater.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>

namespace plexa {
namespace {

const char *inflate_error(int rc) {
    switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block";
        case ISAL_INVALID_SYMBOL: return "invalid symbol";
        case ISAL_INVALID_LOOKBACK: return "invalid distance";
        case ISAL_INVALID_WRAPPER: return "invalid gzip header or trailer";
        case ISAL_UNSUPPORTED_METHOD: return "unsupported compression method";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect check value";
        default: return "inflate failed";
    }
}

}  // namespace

// Keeps only the pointer, so the data must outlive this object. Without the gzip magic no thread
// starts, and next() reports the error at once.
GzipInflater::GzipInflater(const unsigned char *data, std::size_t size) : data_(data), size_(size) {
    if (size < 2 || data[0] != 0x1f || data[1] != 0x8b) {
        error_ = "not a gzip stream";
        done_ = true;
        return;
    }
    producer_ = std::thread([this] { inflate_all(); });
}

GzipInflater::~GzipInflater() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    space_cv_.notify_all();
    // The producer checks stopping_ only when it asks for a chunk, so this may wait until the
    // current one is filled.
    if (producer_.joinable()) producer_.join();
}

// The block handed out is valid until the next call, which recycles it. True with a null block
// means the stream has ended, false that it failed. Chunks queued before a failure are delivered
// first.
bool GzipInflater::next(const void **block, std::size_t *size) {
    std::unique_lock<std::mutex> lock(mu_);
    if (current_) free_.push_back(std::move(current_));
    // Comes before the pop that makes room, but when the queue is full the lock is held until
    // after that pop, so the producer then finds the space.
    space_cv_.notify_one();
    data_cv_.wait(lock, [this] { return !ready_.empty() || done_; });
    if (!ready_.empty()) {
        current_ = std::move(ready_.front());
        ready_.pop_front();
        *block = current_->data();
        *size = current_->size();
        return true;
    }
    *block = nullptr;
    *size = 0;
    return error_.empty();
}

std::string GzipInflater::error() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
}

// Waits for a free chunk; null when stopping.
GzipInflater::Chunk GzipInflater::take_free() {
    std::unique_lock<std::mutex> lock(mu_);
    space_cv_.wait(lock, [this] { return stopping_ || ready_.size() < QUEUE; });
    if (stopping_) return nullptr;
    Chunk chunk;
    if (!free_.empty()) {
        chunk = std::move(free_.back());
        free_.pop_back();
    } else {
        chunk = std::make_unique<std::vector<unsigned char>>();
    }
    // A recycled chunk may have been cut short, so its full length is restored.
    chunk->resize(CHUNK);
    return chunk;
}

void GzipInflater::finish(const std::string &error) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Set together with done_ under the lock, so a next() that sees the end also sees its
        // error.
        error_ = error;
        done_ = true;
    }
    data_cv_.notify_all();
}

// Each gzip member is inflated with its header and trailer checked; another
// member may follow, anything else after one ends the stream.
void GzipInflater::inflate_all() {
    auto state = std::make_unique<inflate_state>();
    auto start_member = [&] {
        isal_inflate_init(state.get());
        // Must follow the init call, which resets this field.
        state->crc_flag = ISAL_GZIP;
    };
    start_member();
    const unsigned char *in = data_;
    std::size_t left = size_;
    std::string error;
    bool ended = false;
    while (!ended) {
        Chunk chunk = take_free();
        if (!chunk) break;
        state->next_out = chunk->data();
        state->avail_out = static_cast<std::uint32_t>(chunk->size());
        while (state->avail_out > 0) {
            if (state->avail_in == 0 && left > 0) {
                // avail_in has only 32 bits, so large input is fed in slices: 2.5 GiB goes in as
                // 1, 1 and 0.5 GiB.
                std::size_t take = std::min<std::size_t>(left, 1u << 30);
                state->next_in = const_cast<unsigned char *>(in);
                state->avail_in = static_cast<std::uint32_t>(take);
                in += take;
                left -= take;
            }
            const std::uint32_t room = state->avail_out;
            int rc = isal_inflate(state.get());
            if (rc < 0) {
                error = std::string("damaged compressed stream: ") + inflate_error(rc);
                break;
            }
            if (state->block_state == ISAL_BLOCK_FINISH) {
                // Another gzip member may follow; anything else ends the stream.
                const unsigned char *rest = state->next_in;
                // Counts the unread part of the slice and all input after it. The slices are
                // adjacent in one buffer, so the two magic bytes may lie across their border.
                std::size_t rest_size = state->avail_in + left;
                if (state->avail_in == 0) rest = in;
                if (rest_size >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
                    // A new state: where the input and the output stand is kept.
                    std::uint32_t avail = state->avail_in;
                    unsigned char *next = state->next_in;
                    std::uint32_t out_room = state->avail_out;
                    unsigned char *out = state->next_out;
                    start_member();
                    state->next_in = next;
                    state->avail_in = avail;
                    state->next_out = out;
                    state->avail_out = out_room;
                    // The next member goes on filling the same chunk; if that is already full, the
                    // loop ends and a new chunk takes over.
                    continue;
                }
                ended = true;
                break;
            }
            // Checked against `room` because output can still come after the input has run out;
            // only a call that produces nothing shows that the stream is cut off.
            if (state->avail_in == 0 && left == 0 && state->avail_out == room) {
                error = "the compressed stream ends too early";
                break;
            }
        }
        // On damage or at the end the chunk is only partly filled; what was decoded up to then is
        // still delivered.
        chunk->resize(chunk->size() - state->avail_out);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A chunk can stay empty, for instance when the previous one took the last byte and
            // only the trailer was left to check.
            if (!chunk->empty()) ready_.push_back(std::move(chunk));
        }
        data_cv_.notify_one();
        if (!error.empty()) break;
    }
    finish(error);
}

}  // namespace plexa
