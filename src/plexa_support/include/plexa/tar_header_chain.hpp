// The header blocks of one tar member, followed as the tar stream is handed to
// libarchive: its extension headers (pax 'x' and 'X', pax global 'g', GNU long
// names 'L' and 'K'), each with its body, up to the member's own header block
// (and the extension blocks of an old GNU sparse member's map). libarchive
// reads such a chain with the same rules and turns the ACLs in it into entries
// only after it has read the member's own header, adding each entry by
// walking the ones before it; so what the chain's ACLs will cost is known here
// before libarchive parses them.
//
// One archive, one view. GNU tar, Python's tar module and libarchive read the
// same bytes apart at the edges of the format, and a user who looks at an
// archive with `tar -tvf` or Python's tar module must see what the import
// checks and writes. So the chain reads every header as each of them does, and
// follows a member (`followed`) only where all three take it alike:
// - which blocks are headers: every numeric field in a form all three read as
//   one number (octal digits after blanks, ended by NULs or blanks; base-256
//   where tar writes it; no digit at all where a NUL ends the blanks, 0 to all
//   three, but not blanks to the field's end, which tar fails on; owner ids
//   within 32 bits, as tar takes them), and a checksum that each of them
//   accepts;
// - the member's type: the POSIX ones, a GNU sparse 'S', and the types none of
//   them knows, which all three take for files. A type that they take in
//   different ways ends the chain at once (End::Foreign): a GNU volume label
//   ('V': tar skips it and its body, Python's tar module writes it as a file,
//   libarchive reads its body as members), a Solaris ACL ('A': tar and Python's
//   tar module write it as a file, libarchive applies it to the next member),
//   GNU dump folders and multi-volume continuations ('D', 'M');
// - where the next header begins (`length` and `data_span`): tar passes over a
//   member's size except for folders (and its -x reads none for links, devices
//   and FIFOs), Python's tar module passes over data only for regular files,
//   libarchive obeys a pax hard link's size; the caller checks that libarchive
//   reads the next header where the other two do;
// - the member's name: a ustar prefix only under the POSIX magic "ustar\0"
//   (tar's rule; libarchive also takes it under any "ustar" magic, Python's
//   tar module under any), no old GNU sparse fields or real size on GNU
//   headers of other types (libarchive reads them on any type), no trailing
//   "/" on a file unless all three read it as a folder (an old tar's folder,
//   type '\0' with no data);
// - the extended records: one pax header per member, every record well formed
//   (libarchive stops at the first it cannot read, and drops the names of that
//   header), no record in a global header that shapes what is written (tar
//   applies it to every member after it, Python's tar module to those with a
//   pax header of their own, libarchive to none), no size override that only
//   libarchive obeys (SCHILY.realsize past the data), no Solaris sparse map,
//   sizes and owner ids in plain digits, times as seconds with at most nine
//   digits of fraction (zeros on a negative time) and blanks after them (in a
//   global header too, whose ids and times tar applies to every member after
//   it); and no
//   extension header before the end of the archive (Python's tar module fails
//   there);
// - sparse members: old GNU ('S', under the GNU magic) and GNU pax 0.1 and 1.0
//   (on a file under the POSIX magic; 0.0 too where Python's tar module,
//   which looks for its records anywhere in the header's bytes, finds just
//   those), whose maps must list regions in a
//   form all three parse alike, hold exactly the data the archive stores, and
//   end at the file's real size (tar sizes the file by its last region, the
//   others by the real size); tar reads each region's data from a block of its
//   own, the others one after the other, so every region but the last holds
//   whole blocks, as tar writes them. A 1.0 map lies at the start of the member's data,
//   which libarchive reads with the header: the chain reads it too.
//
// libarchive keeps each kind of body in one buffer that every header of that
// kind in the chain reads into, and parses the buffer once per header, after
// the member's own header:
// - 'x' and 'X': each parse reads the last body whole, but the first one ends
//   every record it reads with a NUL in place of its line break, so the later
//   ones stop at the first record. Every body's entries are added up: no less
//   than the one parse that reads anything. (Two such bodies are never
//   followed anyway.)
// - 'L' and 'K': each copies the last body as the member's name or link: no
//   ACL, and at most MAX_HEADERS - 1 copies of one body of at most MAX_BODY.
//
// The same buffers decide the member's name and link target, which the chain
// keeps byte for byte as the headers give them (libarchive composes the UTF-8
// of pax names to NFC; tar and Python's tar module do not). A tar reader takes
// them from the outermost header that gives one, each header from its own
// body, while libarchive takes a pax header's names only from the last pax
// body and only when it reads all of its records, and an 'L' or 'K' header's
// from the last such body; of a pax name and a GNU long name tar takes the pax
// one, libarchive and Python's tar module the outermost. Where the readings
// can differ (so also for an empty name record, one holding a NUL, and names
// in a global header), the chain does not follow the member. A pax
// GNU.sparse.name comes before a pax path, as tar and libarchive take it: GNU
// tar writes the real name of a pax 1.0 sparse file there, and a made-up one in
// the path when that one is not ASCII (which Python's tar module then takes).
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plexa {

class TarHeaderChain {
   public:
    // libarchive's most headers for one member (its own header included) and
    // largest body of one.
    static constexpr int MAX_HEADERS = 32;
    static constexpr std::uint64_t MAX_BODY = 1 << 20;

    enum class End {
        Open,       // more of the chain is to come
        Member,     // the member's own header block has been read
        Zero,       // a zero block: the end of the archive (or, inside a chain, damage)
        Unreadable, // a body libarchive refuses to read: nothing of the chain is parsed
        TooMany,    // more headers than libarchive follows for one member
        Foreign,    // a header type that the tar readers take in different ways
    };

    // What the member is, as all three readers take it.
    enum class Type { Regular, Hardlink, Symlink, Directory, CharDevice, BlockDevice, Fifo };

    // (The header block being read needs no zeros: a chain starts often.)
    TarHeaderChain() noexcept {}

    // A new chain begins with the next byte fed.
    void start();

    // The next bytes of the tar stream, in order. Bytes past what the chain
    // reads are ignored.
    void feed(const unsigned char *data, std::size_t size);

    End end() const { return end_; }
    // Headers read so far (a chain that ends with a zero block after some
    // has extension headers that belong to no member).
    int headers() const { return headers_; }
    // Whether the chain reads the bytes that come next: it is open, or its
    // member's sparse map at the start of its data has not been read through.
    bool wants_bytes() const { return end_ == End::Open || map_.pending; }

    // Once ended with Member: the ACL entries libarchive will parse for this
    // member (an upper bound), the member's name as its headers give it (its
    // pax GNU.sparse.name or path, else its GNU long name, else the name in
    // its header), its type, and the mode its header declares (libarchive
    // changes its permission bits to those of an access ACL's owner, group and
    // other entries).
    std::uint64_t acl_entries() const { return pax_entries_; }
    const std::string &name() const;
    Type type() const { return type_; }
    std::uint32_t mode() const { return mode_; }
    // The link target the headers give: a pax "linkpath", else a 'K' body,
    // else the one in the member's own header.
    const std::string &link() const;
    // Whether GNU tar, Python's tar module and libarchive take the member
    // alike, as far as its headers show (where libarchive reads the next
    // header is the caller's to check).
    bool followed() const { return !unfollowed_ && !map_.pending; }
    // The bytes of the chain, from its first header to where the member's data
    // begins, and the bytes of data that tar and Python's tar module pass over
    // before the next header (without the padding to a whole block).
    std::uint64_t length() const { return length_; }
    std::uint64_t data_span() const { return span_; }

   private:
    // The regions of a sparse member's map, checked as they come.
    struct SparseMap {
        std::uint64_t sum = 0;      // their bytes, added up
        std::uint64_t end = 0;      // where the furthest one ends
        bool empty_region = false;  // one of no bytes came (only the last may)
        std::uint64_t empty_at = 0;
        bool part_block = false;    // one of data ended inside a block (only the last may)
        bool bad = false;
        void add(std::uint64_t offset, std::uint64_t bytes);
        // Whether the regions hold `stored` bytes and end at `real_size`.
        bool fits(std::uint64_t real_size, std::uint64_t stored) const;
    };
    // A GNU sparse 1.0 map being read at the start of the member's data:
    // "<count>\n", then an offset and a size per region, a line each.
    struct MapText {
        bool pending = false;
        std::uint64_t count = 0;     // regions, once the first line is read
        bool counted = false;
        std::uint64_t numbers = 0;   // lines read after the count
        std::uint64_t offset = 0;    // the region's offset, once read
        std::uint64_t value = 0;     // the line being read
        int digits = 0;
        std::uint64_t bytes = 0;     // of the map so far
    };

    void header_done();
    void body_done();
    void member_done(char type);
    void extension_done();
    void pax_records(bool global);
    void sparse_entries(const unsigned char *entries, int count, unsigned char extended);
    void map_byte(unsigned char c);
    void map_line_done();

    End end_ = End::Open;
    unsigned char block_[512];
    std::size_t in_block_ = 0;  // bytes of the header block read so far
    std::uint64_t length_ = 0;  // bytes of the chain read so far
    // The body being read: its size, what is left of it and of its padding,
    // and whether it is kept.
    char body_type_ = 0;
    std::uint64_t body_left_ = 0;
    std::uint64_t pad_left_ = 0;
    bool in_body_ = false;
    std::string body_;
    std::string padding_;  // after the body, up to a whole block
    int headers_ = 0;
    int pax_bodies_ = 0;             // 'x' and 'X' bodies
    std::uint64_t pax_entries_ = 0;  // every 'x' or 'X' body's ACL entries, added up
    // Names and link targets: the last of each kind of pax record, 'L' and 'K'
    // body, and the member's own header; how many 'L' and 'K' bodies came.
    std::string pax_path_, sparse_name_, long_name_, header_name_;
    std::string pax_link_, long_link_, header_link_;
    int long_names_ = 0, long_links_ = 0;
    bool path_last_ = false;  // a pax path came after a GNU.sparse.name
    // Records of the pax header that decide what is written: "size", the GNU
    // sparse records and SCHILY.realsize (-1: absent; -2: not a plain number).
    std::int64_t pax_size_ = -1;
    std::int64_t sparse_major_ = -1, sparse_minor_ = -1, sparse_size_ = -1, sparse_realsize_ = -1;
    std::int64_t sparse_numblocks_ = -1;
    std::int64_t schily_realsize_ = -1;
    std::string sparse_map_;  // GNU.sparse.map (pax 0.1)
    bool has_sparse_map_ = false;
    // GNU pax 0.0: GNU.sparse.offset and GNU.sparse.numbytes records, a pair a
    // region, after GNU.sparse.numblocks.
    std::vector<std::uint64_t> offsets_, sizes_;
    bool sparse_pairs_bad_ = false;
    bool other_sparse_ = false;  // a sparse record of another kind (Solaris, unknown GNU ones)
    // The member: its type, the mode its header declares, and its old GNU or
    // GNU 1.0 sparse map.
    Type type_ = Type::Regular;
    std::uint32_t mode_ = 0;
    std::uint64_t span_ = 0;
    std::uint64_t real_size_ = 0;  // a sparse member's
    bool old_sparse_ext_ = false;  // reading an old GNU sparse member's extension blocks
    bool sparse_unused_ = false;   // an unused entry came: every later one is unused too
    SparseMap sparse_;
    MapText map_;
    bool unfollowed_ = false;
};

}  // namespace plexa
