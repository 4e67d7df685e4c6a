#include "plexa/path_nodes.hpp"

#include <algorithm>
#include <stdexcept>

namespace plexa {

PathNodes::PathNodes() { nodes_.push_back({NONE, nullptr}); }

PathNodes::Id PathNodes::child(Id parent, const std::string &name) {
    auto it = children_.lower_bound(KeyView{parent, name});
    if (it != children_.end() && it->first.parent == parent && it->first.name == name) return it->second;
    if (nodes_.size() >= NONE) throw std::length_error("too many path elements");
    const Id id = static_cast<Id>(nodes_.size());
    it = children_.emplace_hint(it, Key{parent, name}, id);
    nodes_.push_back({parent, &it->first.name});
    return id;
}

PathNodes::Id PathNodes::find_child(Id parent, const std::string &name) const {
    auto it = children_.find(KeyView{parent, name});
    return it == children_.end() ? NONE : it->second;
}

PathNodes::Id PathNodes::make(const Path &parts, std::size_t n) {
    Id node = ROOT;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) node = child(node, parts[i]);
    return node;
}

PathNodes::Path PathNodes::path(Id node) const {
    Path out;
    for (; node != ROOT; node = nodes_[node].parent) out.push_back(*nodes_[node].name);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace plexa
