// One gzip stream (RFC 1952) compressed by a parallel block compressor.
//
// The compressor works in the manner of pigz: the input is cut into blocks that are deflated
// on all cores at once, each primed with the last 32 KiB of the block before it so that the
// ratio stays close to a single-threaded deflate; every block but the last ends on a byte
// boundary (Z_SYNC_FLUSH), the last one with Z_FINISH, and the blocks are written in order,
// so the file grows as the work gets done. The CRC of the whole stream is combined from the
// blocks' own (crc32_combine). The result reads back with a plain `gzip -d`.
//
// Nothing here touches Python: it may be used with the GIL released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plexa {

// A failure while writing an archive: `errnum` is the system error number (0 when the
// failure has none) and `filename` the path concerned (may be empty).
class ArchiveError : public std::runtime_error {
public:
    ArchiveError(int errnum, const std::string &message, std::string filename = {})
        : std::runtime_error(message), errnum(errnum), filename(std::move(filename)) {}
    // From errno: the message is strerror(errnum).
    static ArchiveError from_errno(int errnum, const std::string &filename);

    int errnum;
    std::string filename;
};

// The number of cores this process may run on.
unsigned usable_cores();

// One gzip stream (RFC 1952) written to a file descriptor by `threads` deflate workers.
// Single producer: `write` and `finish` are called from one thread.
class GzipBlockCompressor {
public:
    static constexpr std::size_t DEFAULT_BLOCK_SIZE = 128 * 1024;
    static constexpr std::size_t WINDOW = 32 * 1024;

    // Writes the gzip header at once. `threads` 0 means every usable core.
    GzipBlockCompressor(int fd, int level = 9, std::size_t block_size = DEFAULT_BLOCK_SIZE,
                        unsigned threads = 0);
    // Finishes the stream if `finish` was not called (errors are then dropped).
    ~GzipBlockCompressor();
    GzipBlockCompressor(const GzipBlockCompressor &) = delete;
    GzipBlockCompressor &operator=(const GzipBlockCompressor &) = delete;

    // Appends to the uncompressed stream. Throws ArchiveError once writing the file failed.
    void write(const void *data, std::size_t size);
    // Compresses what is left as the last block, writes the trailer and waits until
    // everything is in the file. Throws ArchiveError on a failed write.
    void finish();

    std::uint64_t bytes_in() const { return total_in_; }

private:
    struct Block;

    void submit(bool last);
    void worker_loop();
    void writer_loop();
    void shut_down() noexcept;
    void raise_if_failed();  // caller holds no lock

    int fd_;
    int level_;
    std::size_t block_size_;
    std::size_t max_in_flight_;
    std::vector<unsigned char> current_;
    std::vector<unsigned char> window_;  // the last WINDOW bytes of the block before
    std::uint64_t total_in_ = 0;

    std::mutex mu_;
    std::condition_variable work_cv_;   // a block to compress, or stopping
    std::condition_variable done_cv_;   // a block compressed, or stopping
    std::condition_variable space_cv_;  // a block written
    std::deque<std::shared_ptr<Block>> jobs_;   // waiting for a worker
    std::deque<std::shared_ptr<Block>> order_;  // submitted, not yet written
    bool stopping_ = false;
    bool finished_ = false;
    int write_errno_ = 0;
    std::string zlib_error_;

    std::vector<std::thread> workers_;
    std::thread writer_;
};

}  // namespace plexa
