// Paths kept as a tree of nodes: one node per path element, holding its name
// and its parent. A path of any depth costs its own length: nothing keeps the
// whole path of every folder on the way down (a path per prefix costs the
// square of the depth). Users keep what they know of a node in vectors of
// their own, indexed by its id (ids count up from the root's 0, a node's id
// above its parent's).
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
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
    Id child(Id parent, const std::string &name);
    // The same, NONE when missing.
    Id find_child(Id parent, const std::string &name) const;

    // The node of `parts[0..n)` below the root, made when missing.
    Id make(const Path &parts, std::size_t n);

    // The parent of `node`; NONE for the root.
    Id parent(Id node) const { return nodes_[node].parent; }

    // The path elements from the root to `node`.
    Path path(Id node) const;

    // Ids are below this.
    std::size_t size() const { return nodes_.size(); }

   private:
    struct Key {
        Id parent;
        std::string name;
    };
    struct KeyView {
        Id parent;
        const std::string &name;
    };
    // Ordered, not hashed: names come from uploads, and no choice of them
    // makes a lookup slower than the logarithm of the count.
    struct Less {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A &a, const B &b) const {
            return a.parent != b.parent ? a.parent < b.parent : a.name < b.name;
        }
    };
    struct Node {
        Id parent;
        const std::string *name;  // its key's, which a map never moves
    };

    std::map<Key, Id, Less> children_;
    std::vector<Node> nodes_;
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
