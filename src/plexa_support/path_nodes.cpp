/*
 * Stores paths as a tree of nodes, each with its parent's id and one name, so that paths with a
 * common beginning share nodes. child finds or adds a node through an open-addressing table keyed
 * by a SipHash of parent and name; make goes down a path through child, while joined and path
 * climb the parent links. An id is an index into nodes_, where nodes are only appended, so ids
 * outlive a rebuild of the table.
 */
#include "plexa/path_nodes.hpp"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace plexa {

namespace {

// b must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void word(std::uint64_t m) {  // SipHash-1-3: one round a word
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load64(const unsigned char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian machines: the word as SipHash reads it
}

// SipHash-1-3 of the parent's id followed by the name's bytes.
std::uint64_t siphash(const std::uint64_t key[2], std::uint32_t parent, std::string_view name) {
    SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
               key[1] ^ 0x7465646279746573ULL};
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    const std::size_t n = name.size();
    const std::uint64_t total = n + 4;
    // The first word: the parent's four bytes and up to four of the name.
    unsigned char first[8] = {0};
    std::memcpy(first, &parent, 4);
    const std::size_t head = std::min<std::size_t>(4, n);
    std::memcpy(first + 4, p, head);
    std::size_t i = head;
    // With n = 13 the first word takes 4 bytes of the name, the loop takes 8, and the last word
    // holds the 1 left and the length 17.
    if (total >= 8) {
        s.word(load64(first));
        for (; i + 8 <= n; i += 8) s.word(load64(p + i));
        unsigned char last[8] = {0};
        // At most seven bytes are left here, so byte 7 is free for the length.
        std::memcpy(last, p + i, n - i);
        last[7] = static_cast<unsigned char>(total);
        s.word(load64(last));
    } else {
        first[7] = static_cast<unsigned char>(total);
        s.word(load64(first));
    }
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

PathNodes::PathNodes() {
    nodes_.push_back({NONE, std::string()});
    std::random_device random;
    for (std::uint64_t &k : key_) k = (static_cast<std::uint64_t>(random()) << 32) ^ random();
    // The size must be a power of two, since slot and grow use size - 1 as a bit mask.
    table_.assign(64, NONE);
}

std::uint64_t PathNodes::hash(Id parent, std::string_view name) const { return siphash(key_, parent, name); }

// Gives the place of the matching node, or the empty place where it belongs. The search ends only
// because child keeps at least half of the table empty.
std::size_t PathNodes::slot(Id parent, std::string_view name, std::uint64_t h) const {
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = static_cast<std::size_t>(h) & mask;; at = (at + 1) & mask) {
        const Id id = table_[at];
        if (id == NONE || (nodes_[id].parent == parent && nodes_[id].name == name)) return at;
    }
}

void PathNodes::grow() {
    std::vector<Id> old(table_.size() * 2, NONE);
    old.swap(table_);
    const std::size_t mask = table_.size() - 1;
    for (const Id id : old) {
        if (id == NONE) continue;
        // The ids in the old table are distinct nodes, so the first empty place will do and no
        // names are compared.
        std::size_t at = static_cast<std::size_t>(hash(nodes_[id].parent, nodes_[id].name)) & mask;
        while (table_[at] != NONE) at = (at + 1) & mask;
        table_[at] = id;
    }
}

PathNodes::Id PathNodes::child(Id parent, std::string_view name) {
    const std::uint64_t h = hash(parent, name);
    std::size_t at = slot(parent, name, h);
    if (table_[at] != NONE) return table_[at];
    // No node may get the id NONE, which marks an empty place.
    if (nodes_.size() >= NONE - 1) throw std::length_error("too many path elements");
    const Id id = static_cast<Id>(nodes_.size());
    nodes_.push_back({parent, std::string(name)});
    // The root counts too: pushing the 33rd node makes 66 > 64 and doubles a table of 64. The
    // place found earlier is then void, as the mask has changed.
    if (nodes_.size() * 2 > table_.size()) {
        grow();
        at = slot(parent, name, h);
    }
    table_[at] = id;
    return id;
}

// An empty place holds NONE, so a missing child gives NONE and adds nothing.
PathNodes::Id PathNodes::find_child(Id parent, std::string_view name) const {
    return table_[slot(parent, name, hash(parent, name))];
}

PathNodes::Id PathNodes::make(const Path &parts, std::size_t n) {
    Id node = ROOT;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) node = child(node, parts[i]);
    return node;
}

std::string PathNodes::joined(Id node) const {
    std::size_t length = 0;
    // Each name counts one '/' too many, taken off below: "a/bc" sums to 5 and gets 4 characters.
    // The root alone gives an empty string.
    for (Id at = node; at != ROOT; at = nodes_[at].parent) length += nodes_[at].name.size() + 1;
    std::string out(length ? length - 1 : 0, '/');
    std::size_t end = out.size();
    for (Id at = node; at != ROOT; at = nodes_[at].parent) {
        const std::string &part = nodes_[at].name;
        end -= part.size();
        out.replace(end, part.size(), part);
        if (end > 0) --end;  // the '/' before it
    }
    return out;
}

PathNodes::Path PathNodes::path(Id node) const {
    Path out;
    for (; node != ROOT; node = nodes_[node].parent) out.push_back(nodes_[node].name);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace plexa
