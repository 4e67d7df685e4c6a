/*
 * Compresses a byte stream to one gzip member on several threads. The caller's thread cuts the
 * input into blocks, the workers deflate them side by side, and a single writer thread puts the
 * results on the descriptor in stream order. Each block sits in two queues guarded by mu_: jobs_
 * until a worker takes it, and order_ until the writer is through with it. Thread failures are
 * stored and thrown on the caller's thread by a later write() or by finish(), which also writes
 * the last block and the trailer.
 */
#include "plexa/gzip_compressor.hpp"

#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace plexa {

ArchiveError ArchiveError::from_errno(int errnum, const std::string &filename) {
    return ArchiveError(errnum, std::strerror(errnum), filename);
}

// Counts the CPUs this process may run on, not those of the machine: pinned to 4 of 64 cores, it
// gives 4. The result is at least 1, so a caller can use it directly as a thread count.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

namespace {

// Writes all of `size` bytes; returns 0 or the errno of the failure.
int write_all(int fd, const unsigned char *data, std::size_t size) {
    while (size > 0) {
        // write() may take only part of the data, so the loop goes on from where it stopped.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Least significant byte first, as the gzip trailer needs it: 0x12345678 becomes 78 56 34 12.
void put_le32(unsigned char *out, std::uint32_t v) {
    out[0] = v & 0xff;
    out[1] = (v >> 8) & 0xff;
    out[2] = (v >> 16) & 0xff;
    out[3] = (v >> 24) & 0xff;
}

}  // namespace

// ---------------------------------------------------------------- gzip blocks

struct GzipBlockCompressor::Block {
    std::vector<unsigned char> input;
    // The input that precedes this block, which its matches may refer back to; it lets a worker
    // start without waiting for the previous block.
    std::vector<unsigned char> dictionary;
    std::vector<unsigned char> output;
    uLong crc = 0;
    bool last = false;
    // Set under mu_ once output, crc and error are final; after that the writer reads them without
    // the lock.
    bool done = false;
    std::string error;
};

GzipBlockCompressor::GzipBlockCompressor(int fd, int level, std::size_t block_size,
                                         unsigned threads)
    : fd_(fd), level_(level), block_size_(block_size ? block_size : DEFAULT_BLOCK_SIZE) {
    if (threads == 0) threads = usable_cores();
    // Bounds the memory held by unwritten blocks: with 8 threads, submit() waits while 34 are in
    // order_.
    max_in_flight_ = 4 * static_cast<std::size_t>(threads) + 2;
    current_.reserve(block_size_);

    // Header: deflate, no flags, no time stamp, "maximum compression", Unix.
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0,
                                      static_cast<unsigned char>(level >= 9 ? 2 : 0), 3};
    // Written before any thread exists, so it precedes every block.
    if (int err = write_all(fd_, header, sizeof(header))) throw ArchiveError::from_errno(err, "");

    writer_ = std::thread([this] { writer_loop(); });
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread ends the process, so the threads already started are joined here.
        shut_down();
        throw;
    }
}

// Errors from finish() are swallowed here, so a caller that must know whether the stream is
// complete calls finish() itself.
GzipBlockCompressor::~GzipBlockCompressor() {
    if (!finished_) {
        try {
            finish();
        } catch (...) {
        }
    }
    shut_down();
}

// May run twice, from finish() and again from the destructor: joined threads are no longer
// joinable. The lock is released before joining because the threads need it to get out of their
// loops.
void GzipBlockCompressor::shut_down() noexcept {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    done_cv_.notify_all();
    space_cv_.notify_all();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    if (writer_.joinable()) writer_.join();
    workers_.clear();
}

void GzipBlockCompressor::raise_if_failed() {
    std::lock_guard<std::mutex> lock(mu_);
    if (write_errno_) throw ArchiveError::from_errno(write_errno_, "");
    if (!zlib_error_.empty()) throw ArchiveError(0, zlib_error_);
}

void GzipBlockCompressor::write(const void *data, std::size_t size) {
    if (finished_) throw ArchiveError(0, "write to a finished gzip stream");
    auto p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        // A full block is submitted only when more bytes arrive, so finish() still has data to
        // mark as last. With blocks of 100, writing 200 bytes submits one block and keeps 100 in
        // current_.
        if (current_.size() == block_size_) submit(false);
        std::size_t take = std::min(size, block_size_ - current_.size());
        current_.insert(current_.end(), p, p + take);
        p += take;
        size -= take;
        total_in_ += take;
    }
}

// Builds the block without the lock, since current_ and window_ belong to the calling thread
// alone; calls to write() and finish() must therefore not overlap.
void GzipBlockCompressor::submit(bool last) {
    auto block = std::make_shared<Block>();
    block->input.swap(current_);
    block->dictionary = window_;
    block->last = last;
    // The next block is primed with the end of this one (and, for a short block, the end
    // of the window before it).
    const auto &in = block->input;
    if (in.size() >= WINDOW) {
        window_.assign(in.end() - WINDOW, in.end());
    } else {
        window_.insert(window_.end(), in.begin(), in.end());
        // Drops the oldest bytes. After a full window, a block of WINDOW - 10 bytes leaves the
        // last 10 bytes of the old window followed by the whole block.
        if (window_.size() > WINDOW) window_.erase(window_.begin(), window_.end() - WINDOW);
    }
    current_.clear();
    current_.reserve(block_size_);

    std::unique_lock<std::mutex> lock(mu_);
    space_cv_.wait(lock, [this] { return order_.size() < max_in_flight_ || stopping_; });
    if (write_errno_) throw ArchiveError::from_errno(write_errno_, "");
    if (!zlib_error_.empty()) throw ArchiveError(0, zlib_error_);
    jobs_.push_back(block);
    // Joins both queues under one lock, so order_ keeps stream order whichever worker finishes
    // first.
    order_.push_back(block);
    lock.unlock();
    work_cv_.notify_one();
}

void GzipBlockCompressor::worker_loop() {
    z_stream strm{};
    // Negative window bits give raw deflate: the gzip header and trailer are written once for the
    // whole stream, not per block.
    bool ready = deflateInit2(&strm, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
        std::shared_ptr<Block> block;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_cv_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            // Stops only when no job is left, so blocks queued before shutdown are still
            // compressed and the writer does not wait for them in vain.
            if (jobs_.empty()) break;
            block = jobs_.front();
            jobs_.pop_front();
        }
        if (!ready) {
            block->error = "cannot initialise deflate";
        } else {
            deflateReset(&strm);
            if (!block->dictionary.empty())
                deflateSetDictionary(&strm, block->dictionary.data(),
                                     static_cast<uInt>(block->dictionary.size()));
            auto &in = block->input;
            auto &out = block->output;
            out.resize(deflateBound(&strm, in.size()) + 64);
            strm.next_in = in.data();
            strm.avail_in = static_cast<uInt>(in.size());
            std::size_t produced = 0;
            // Z_SYNC_FLUSH ends a block on a byte boundary without closing the deflate stream, so
            // the outputs can simply be joined; only the last block carries the end mark.
            const int flush = block->last ? Z_FINISH : Z_SYNC_FLUSH;
            for (;;) {
                if (produced == out.size()) out.resize(out.size() * 2);
                strm.next_out = out.data() + produced;
                strm.avail_out = static_cast<uInt>(out.size() - produced);
                int rc = deflate(&strm, flush);
                produced = out.size() - strm.avail_out;
                if (rc == Z_STREAM_ERROR) {
                    block->error = "deflate failed";
                    break;
                }
                // A flush is complete only if room is left in the output. With avail_out at 0 more
                // may be pending, so the buffer is doubled and deflate called again.
                if (block->last ? rc == Z_STREAM_END : (strm.avail_in == 0 && strm.avail_out > 0))
                    break;
            }
            out.resize(produced);
            block->crc = crc32(0L, in.data(), static_cast<uInt>(in.size()));
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            block->done = true;
        }
        done_cv_.notify_all();
    }
    if (ready) deflateEnd(&strm);
}

void GzipBlockCompressor::writer_loop() {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t length = 0;
    for (;;) {
        std::shared_ptr<Block> block;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Waits for the oldest block, not just any: if the second is done before the first, it
            // stays in order_ until the first is written.
            done_cv_.wait(lock, [this] {
                return (!order_.empty() && order_.front()->done) || (stopping_ && order_.empty());
            });
            if (order_.empty()) break;
            block = order_.front();
        }
        int err = 0;
        bool failed;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!block->error.empty() && zlib_error_.empty()) zlib_error_ = block->error;
            failed = write_errno_ != 0 || !zlib_error_.empty();
        }
        // After a failure blocks are still taken off the queue but not written, so that submit()
        // and finish() do not wait forever.
        if (!failed) {
            err = write_all(fd_, block->output.data(), block->output.size());
            // Joins the checksums of separately processed blocks without reading the data again;
            // this needs the blocks in stream order and their uncompressed lengths.
            crc = crc32_combine(crc, block->crc, static_cast<z_off_t>(block->input.size()));
            length += block->input.size();
            if (!err && block->last) {
                unsigned char trailer[8];
                put_le32(trailer, static_cast<std::uint32_t>(crc));
                // The gzip length field is modulo 2^32: 5 GiB of input is stored as 1 GiB.
                put_le32(trailer + 4, static_cast<std::uint32_t>(length & 0xffffffffu));
                err = write_all(fd_, trailer, sizeof(trailer));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (err && !write_errno_) write_errno_ = err;
            // Popped only after the write and together with storing its errno, so whoever sees
            // order_ empty also sees every failure.
            order_.pop_front();
        }
        space_cv_.notify_all();
    }
}

void GzipBlockCompressor::finish() {
    if (finished_) return;
    // Set first, so that a failed finish() is not tried again by the destructor.
    finished_ = true;
    bool submitted = true;
    try {
        submit(true);
    } catch (...) {
        submitted = false;
    }
    {
        // Wait until the writer has taken everything, then stop the threads.
        std::unique_lock<std::mutex> lock(mu_);
        space_cv_.wait(lock, [this] { return order_.empty(); });
    }
    shut_down();
    raise_if_failed();
    if (!submitted) throw ArchiveError(0, "gzip stream could not be finished");
}

}  // namespace plexa
