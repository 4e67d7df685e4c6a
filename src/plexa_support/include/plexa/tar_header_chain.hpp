// The header blocks of one tar member, followed as the tar stream is handed to
// libarchive: its extension headers (pax 'x' and 'X', pax global 'g', GNU long
// names 'L' and 'K', Solaris ACLs 'A', GNU volume labels 'V'), each with its
// body, up to the member's own header block. libarchive reads such a chain
// with the same rules and turns the ACLs in it into entries only after it has
// read the member's own header, adding each entry by walking the ones before
// it; so what the chain's ACLs will cost is known here before libarchive
// parses them.
//
// libarchive keeps each kind of body in one buffer that every header of that
// kind in the chain reads into, and parses the buffer once per header, after
// the member's own header:
// - 'A': each parse reads the buffer up to its own header's size, so an outer
//   header reads what inner bodies left there (and past a shorter inner body,
//   its own leftover bytes). The buffer is followed byte for byte.
// - 'x' and 'X': each parse reads the last body whole, but the first one ends
//   every record it reads with a NUL in place of its line break, so the later
//   ones stop at the first record. Every body's entries are added up: no less
//   than the one parse that reads anything.
// - 'L' and 'K': each copies the last body as the member's name or link: no
//   ACL, and at most MAX_HEADERS - 1 copies of one body of at most MAX_BODY.
//
// The same buffers decide the member's name and link target, which the chain
// keeps byte for byte as the headers give them (libarchive composes the UTF-8
// of pax names to NFC; tar and Python's tar module do not). A tar reader takes
// them from the outermost header that gives one, each header from its own
// body, while libarchive takes a pax header's names only from the last pax
// body and only when it reads all of its records (a record of more than
// 999,999 bytes, or a malformed one, drops them all), and an 'L' or 'K'
// header's from the last such body; of a pax name and a GNU long name tar
// takes the pax one, libarchive and Python's tar module the outermost. Where
// the readings can differ (so also for an empty name record, one holding a
// NUL, and names in a global header, which tar and Python's tar module apply
// to every member after it and libarchive to none), the chain does not follow
// the names (`names_followed`). A pax GNU.sparse.name comes before a pax path,
// as tar and libarchive take it: GNU tar writes the real name of a pax 1.0
// sparse file there, and a made-up one in the path when that one is not ASCII
// (which Python's tar module then takes).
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
    };

    // A new chain begins with the next byte fed.
    void start();

    // The next bytes of the tar stream, in order. Bytes past the chain's end
    // are ignored.
    void feed(const unsigned char *data, std::size_t size);

    End end() const { return end_; }

    // Once ended with Member: the ACL entries libarchive will parse for this
    // member (an upper bound), the member's name as its headers give it (its
    // pax GNU.sparse.name or path, else its GNU long name, else the name in
    // its header), and the mode its header declares (libarchive changes its
    // permission bits to those of an access ACL's owner, group and other
    // entries).
    std::uint64_t acl_entries() const;
    const std::string &name() const;
    std::uint32_t mode() const { return mode_; }
    // Whether libarchive takes the member's name and link target from the
    // headers that give them, as a tar reader does.
    bool names_followed() const { return !names_dropped_; }
    // The link target the headers give: a pax "linkpath", else a 'K' body,
    // else the one in the member's own header.
    const std::string &link() const;

   private:
    void header_done();
    void body_done();

    End end_ = End::Open;
    unsigned char block_[512];
    std::size_t in_block_ = 0;  // bytes of the header block read so far
    // The body being read: its size, what is left of it and of its padding,
    // and whether it is kept.
    char body_type_ = 0;
    std::uint64_t body_left_ = 0;
    std::uint64_t pad_left_ = 0;
    bool in_body_ = false;
    std::string body_;
    int headers_ = 0;
    std::uint64_t pax_entries_ = 0;  // every 'x' or 'X' body's ACL entries, added up
    // libarchive's buffer of 'A' bodies as the chain leaves it, each body's
    // size, and the ACL entries of all their parses.
    std::string solaris_;
    std::vector<std::size_t> solaris_sizes_;
    std::uint64_t solaris_entries_ = 0;
    // Names and link targets: the last of each kind of pax record, 'L' and 'K'
    // body, and the member's own header; whether the last pax body gave one,
    // how many 'L' and 'K' bodies came, and whether the readers may take
    // different ones.
    std::string pax_path_, sparse_name_, long_name_, header_name_;
    std::string pax_link_, long_link_, header_link_;
    bool pax_names_ = false;
    int long_names_ = 0, long_links_ = 0;
    bool names_dropped_ = false;
    std::uint32_t mode_ = 0;
};

}  // namespace plexa
