// Paths kept as a tree of nodes: one node per path element, holding its name
// and its parent. A path of any depth costs its own length: nothing keeps the
// whole path of every folder on the way down (a path per prefix costs the
// square of the depth). Users keep what they know of a node in vectors of
// their own, indexed by its id (ids count up from the root's 0, a node's id
// above its parent's).
//
// A node's children are found through one hash table of (parent, name), whose
// hash is keyed with a secret chosen per table (SipHash): names come from
// uploads, and no choice of them makes the lookups collide.
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plexa {

class PathNodes {
   public:
    using Id = std::uint32_t;
    using Path = std::vector<std::string>;
    static constexpr Id ROOT = 0;
    static constexpr Id NONE = UINT32_MAX;

    PathNodes();

    // The child `name` of `parent`, made when missing.
    Id child(Id parent, std::string_view name);
    // The same, NONE when missing.
    Id find_child(Id parent, std::string_view name) const;

    // The node of `parts[0..n)` below the root, made when missing.
    Id make(const Path &parts, std::size_t n);

    // The parent of `node`; NONE for the root.
    Id parent(Id node) const { return nodes_[node].parent; }
    // The last element of `node`'s path (the root's is empty). Valid until
    // the next node is made.
    const std::string &name(Id node) const { return nodes_[node].name; }

    // The path elements from the root to `node`.
    Path path(Id node) const;
    // The path of `node` below the root, its elements joined by "/".
    std::string joined(Id node) const;

    // Ids are below this.
    std::size_t size() const { return nodes_.size(); }

   private:
    struct Node {
        Id parent;
        std::string name;
    };

    std::uint64_t hash(Id parent, std::string_view name) const;
    // The slot of (parent, name) in the table: its node, or an empty slot.
    std::size_t slot(Id parent, std::string_view name, std::uint64_t h) const;
    void grow();

    std::vector<Node> nodes_;
    std::vector<Id> table_;  // node ids by hash, NONE where empty; at most half full
    std::uint64_t key_[2];
};

// What a user knows of each node: `at` grows the vector to the nodes made so
// far, `get` reads a node never written as a default value.
template <typename T>
class NodeData {
   public:
    T &at(const PathNodes &nodes, PathNodes::Id id) {
        if (id >= data_.size()) data_.resize(nodes.size());
        return data_[id];
    }
    T get(PathNodes::Id id) const { return id < data_.size() ? data_[id] : T(); }

   private:
    std::vector<T> data_;
};

}  // namespace plexa
