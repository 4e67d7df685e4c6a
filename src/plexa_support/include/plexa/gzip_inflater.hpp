// The tar stream inside a gzip file held in memory, inflated on a thread of its
// own while the caller reads it, in blocks handed over through a short queue.
// ISA-L's inflate does the work: the same stream as zlib's, several times
// faster. Every gzip member's header and trailer (CRC, length) is checked, so
// damage anywhere in the stream is found once it has been read to its end.
// The inflating thread works ahead of the reader by at most QUEUE + 1 chunks;
// once the inflater is dropped it stops after the chunk it is filling.
//
// Pure C++ (no Python): callers may use it with the GIL released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plexa {

class GzipInflater {
   public:
    static constexpr std::size_t CHUNK = 1 << 20;
    static constexpr std::size_t QUEUE = 4;

    // `data` must stay alive and unchanged while the inflater is used. Bytes
    // that do not start a gzip stream give an inflater whose first read fails.
    GzipInflater(const unsigned char *data, std::size_t size);
    ~GzipInflater();  // stops the inflating thread
    GzipInflater(const GzipInflater &) = delete;
    GzipInflater &operator=(const GzipInflater &) = delete;

    // The next block of the inflated stream (valid until the next call); size 0
    // at its end. False on damage, with the text in `error()`.
    bool next(const void **block, std::size_t *size);
    std::string error();

   private:
    using Chunk = std::unique_ptr<std::vector<unsigned char>>;

    Chunk take_free();
    void finish(const std::string &error);
    void inflate_all();

    const unsigned char *data_;
    std::size_t size_;
    std::thread producer_;
    std::mutex mu_;
    std::condition_variable data_cv_, space_cv_;
    std::deque<Chunk> ready_;
    std::vector<Chunk> free_;
    Chunk current_;
    bool done_ = false;
    bool stopping_ = false;
    std::string error_;
};

}  // namespace plexa
