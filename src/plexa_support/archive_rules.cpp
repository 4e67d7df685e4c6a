#include "plexa/archive_rules.hpp"

#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

namespace plexa {

namespace {
// The most links one resolution follows: the kernel's own limit for one path
// (past it, ELOOP), so a target costs its elements and at most these hops.
constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t SHOWN_NAME = 200;  // longer names are shortened in messages

using Type = TarHeaderChain::Type;

const char *type_name(Type type) {
    switch (type) {
        case Type::CharDevice: return "character device";
        case Type::BlockDevice: return "block device";
        default: return "FIFO";
    }
}

bool has_dotdot(const std::string &name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}
}  // namespace

std::string shown_name(const std::string &name) {
    if (name.size() <= SHOWN_NAME) return name;
    const std::size_t half = SHOWN_NAME / 2;
    return name.substr(0, half) + "..." + name.substr(name.size() - half);
}

namespace unpacking {

std::string in_quotes(const std::string &name) { return "'" + shown_name(name) + "'"; }

[[noreturn]] void refuse(const std::string &name, const std::string &why) {
    throw ArchiveReadError(Kind::Refused, "Refused archive member " + in_quotes(name) + ": " + why);
}

std::string name_of(const char *raw) {
    std::string name = raw;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

Path split(const std::string &name) {
    Path parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}


// ---------------------------------------------------------------- Tree

Tree::Resolved Tree::resolve(Id base, const std::string &rel, bool follow_last, Walk &out) {
    struct Count {
        std::size_t &total;
        const PathNodes &nodes;
        std::size_t before;
        ~Count() { total += nodes.size() - before; }
    } count{link_nodes_, nodes_, nodes_.size()};
    // The elements of `rel`, as split() gives them (".." kept), read in place.
    const std::string_view text(rel);
    std::size_t start = 0;
    const auto next = [&](std::string_view &part) {
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            part = text.substr(start, end - start);
            start = end + 1;
            if (!part.empty() && part != ".") return true;
        }
        return false;
    };
    Id at = base;
    int hops = 0;
    std::string_view part;
    bool more = next(part);
    while (more) {
        std::string_view following;
        const bool last = !next(following);
        if (part == "..") {
            if (at == PathNodes::ROOT) return Resolved::Outside;
            at = nodes_.parent(at);
        } else {
            at = nodes_.child(at, part);
            if (!last) {
                use(at);
                if (!follow(at, hops, true)) return Resolved::TooManyLinks;
            }
        }
        part = following;
        more = !last;
    }
    out.named = at;
    out.hops = hops;
    if (follow_last && !follow(at, hops, false)) return Resolved::TooManyLinks;
    out.node = at;
    return Resolved::Inside;
}

bool Tree::follow(Id &at, int &hops, bool mark) {
    for (Mark link = marks_.get(at); link.flags & LINK; link = marks_.get(at)) {
        hops += 1 + link.hops;
        if (hops > MAX_LINK_HOPS) return false;
        at = link.target;
        if (mark) use(at);
    }
    return true;
}

bool Tree::through_link(Id folder) const {
    if (links_ == 0) return false;
    for (Id at = folder; at != PathNodes::ROOT; at = nodes_.parent(at)) {
        if (marks_.get(at).flags & LINK) return true;
    }
    return false;
}

const char *Tree::conflict(Id node, bool is_link) const {
    if (!used_) return nullptr;
    const std::uint8_t flags = marks_.get(node).flags;
    if (!(flags & USED)) return nullptr;
    if (flags & USED_AS_LINK) return "replaces a link that an earlier link leads through";
    if (is_link) return "turns a folder that an earlier link leads through into a link";
    return nullptr;
}

void Tree::put_link(Id node, Id named, int hops) {
    Mark &mark = marks_.at(nodes_, node);
    if (!(mark.flags & LINK)) ++links_;
    mark.flags = static_cast<std::uint8_t>((mark.flags | LINK) & ~REGULAR);
    mark.target = named;
    mark.hops = static_cast<std::uint8_t>(hops);  // at most MAX_LINK_HOPS
}
void Tree::put_regular(Id node) {
    unlink(node);
    marks_.at(nodes_, node).flags |= REGULAR;
}
void Tree::put_folder(Id node) {
    unlink(node);
    Mark &mark = marks_.at(nodes_, node);
    mark.flags = static_cast<std::uint8_t>(mark.flags & ~REGULAR);
}

void Tree::use(Id node) {
    Mark &mark = marks_.at(nodes_, node);
    if (mark.flags & USED) return;  // the first use counts
    mark.flags |= USED | ((mark.flags & LINK) ? USED_AS_LINK : 0);
    used_ = true;
}

void Tree::unlink(Id node) {
    if (!(marks_.get(node).flags & LINK)) return;
    Mark &mark = marks_.at(nodes_, node);
    mark.flags &= static_cast<std::uint8_t>(~LINK);
    mark.target = PathNodes::NONE;
    --links_;
}

// ---------------------------------------------------------------- Rules

namespace {
const std::string LIMIT_TEXT = " bytes, the most the file system takes";

std::string too_many_links(const char *kind, const std::string &target) {
    return std::string(kind) + " target " + in_quotes(target) + " passes through more than " +
           std::to_string(MAX_LINK_HOPS) + " links, the most the system follows";
}
}  // namespace

Rules::Rules(std::string skip, std::string root) : skip_(std::move(skip)), root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

void Rules::check_link_nodes(const std::string &name) const {
    if (tree_.link_nodes() > LINK_NODE_LIMIT) {
        refuse(name, "with the links before it, its target names more than " + std::to_string(LINK_NODE_LIMIT) +
                         " paths that the archive does not hold");
    }
}

Tree::Id Rules::node_of(const Path &parts) {
    const PathNodes &nodes = tree_.nodes();
    std::size_t common = 0;
    while (common < last_.size() && common < parts.size() && nodes.name(last_[common]) == parts[common]) ++common;
    last_.resize(common);
    Tree::Id at = common ? last_.back() : PathNodes::ROOT;
    for (std::size_t i = common; i < parts.size(); ++i) {
        at = tree_.nodes().child(at, parts[i]);
        last_.push_back(at);
    }
    return at;
}

Plan Rules::check(const std::string &raw_name, const std::string &raw_link, Type type) {
    Plan plan;
    plan.name = name_of(raw_name.c_str());
    const std::string &name = plan.name;
    if (name == skip_ && !skipped_) {
        skipped_ = true;
        plan.kind = MemberKind::Entry;
        return plan;
    }
    if (name.empty()) refuse(name, "empty name");
    if (name[0] == '/') refuse(name, "absolute name");
    if (has_dotdot(name)) refuse(name, "name leads out of the destination");

    const Path parts = split(name);
    std::size_t length = parts.empty() ? 0 : parts.size() - 1;
    for (const std::string &part : parts) {
        if (part.size() > NAME_LIMIT) {
            refuse(name, "a name in its path is longer than " + std::to_string(NAME_LIMIT) + LIMIT_TEXT);
        }
        length += part.size();
    }
    if (length > PATH_LIMIT) refuse(name, "its path is longer than " + std::to_string(PATH_LIMIT) + LIMIT_TEXT);
    const char *hardlink = type == Type::Hardlink ? raw_link.c_str() : nullptr;
    switch (type) {
        case Type::Hardlink: plan.kind = MemberKind::Hardlink; break;
        case Type::Regular: plan.kind = MemberKind::Regular; break;
        case Type::Directory: plan.kind = MemberKind::Directory; break;
        case Type::Symlink: plan.kind = MemberKind::Link; break;
        default: refuse(name, type_name(type));
    }
    if (parts.empty() && plan.kind != MemberKind::Directory) refuse(name, "names the destination itself");
    // "x/." names the folder "x": only a folder may stand there (tar refuses
    // anything else, and keeps the folder).
    if (plan.kind != MemberKind::Directory && name.size() > 1 && name.compare(name.size() - 2, 2, "/.") == 0) {
        refuse(name, "its name ends in '/.', which names the folder it is in, and it is no folder");
    }
    // The entry's place at the root is the entry's alone, however a member
    // spells its path ("./pipeline.json", ".//pipeline.json", a pax path, a
    // link of that name), before the entry or after it. And the entry is
    // written there again by every later import, also one that is refused:
    // nothing may make a folder of it.
    if (!parts.empty() && parts.front() == skip_) {
        if (parts.size() > 1 || plan.kind == MemberKind::Directory) {
            refuse(name, "it makes " + in_quotes(skip_) + " at the root a folder");
        }
        refuse(name, "a second " + in_quotes(skip_) + " at the root");
    }
    plan.node = node_of(parts);
    const Tree::Id folder = parts.empty() ? PathNodes::ROOT : tree_.nodes().parent(plan.node);
    if (tree_.through_link(folder)) refuse(name, "its path passes through a link");
    if (const char *why = tree_.conflict(plan.node, plan.kind == MemberKind::Link)) refuse(name, why);

    switch (plan.kind) {
        case MemberKind::Link: {
            const char *target_raw = raw_link.c_str();
            std::string target = raw_link;
            if (target.empty()) refuse(name, "link without a target");
            if (target.size() > PATH_LIMIT) {
                refuse(name, "its link target is longer than " + std::to_string(PATH_LIMIT) + LIMIT_TEXT);
            }
            Tree::Id base = PathNodes::ROOT;
            if (target[0] == '/') {
                // An absolute target is accepted only when it lies in the destination.
                if (target.compare(0, root_.size(), root_) != 0 ||
                    (target.size() > root_.size() && target[root_.size()] != '/')) {
                    refuse(name, "link target " + in_quotes(target) + " lies outside the destination");
                }
                target = target.substr(root_.size());
            } else {
                base = folder;  // reached without a link (checked above)
            }
            Tree::Walk walk;
            const Tree::Resolved where = tree_.resolve(base, target, true, walk);
            check_link_nodes(name);
            if (where == Tree::Resolved::TooManyLinks) refuse(name, too_many_links("link", target_raw));
            if (where == Tree::Resolved::Outside) {
                refuse(name, "link target " + in_quotes(target_raw) + " lies outside the destination");
            }
            tree_.put_link(plan.node, walk.named, walk.hops);
            plan.link = target_raw;
            break;
        }
        case MemberKind::Hardlink: {
            const std::string target = hardlink;
            if (target.size() > PATH_LIMIT) {
                refuse(name, "its hard link target is longer than " + std::to_string(PATH_LIMIT) + LIMIT_TEXT);
            }
            if (target.empty() || target[0] == '/' || has_dotdot(target)) {
                refuse(name, "hard link target " + in_quotes(hardlink) + " lies outside the destination");
            }
            Tree::Walk walk;
            const Tree::Resolved where = tree_.resolve(PathNodes::ROOT, target, false, walk);
            const Tree::Id resolved = walk.node;
            check_link_nodes(name);
            if (where == Tree::Resolved::TooManyLinks) refuse(name, too_many_links("hard link", hardlink));
            if (where == Tree::Resolved::Outside || resolved == PathNodes::ROOT ||
                !tree_.is_regular(resolved)) {
                refuse(name, "hard link target " + in_quotes(hardlink) +
                                 " is no regular file unpacked from this archive");
            }
            plan.hardlink = resolved;
            tree_.put_regular(plan.node);
            break;
        }
        case MemberKind::Regular:
            tree_.put_regular(plan.node);
            break;
        default:
            tree_.put_folder(plan.node);
    }
    return plan;
}

}  // namespace unpacking
}  // namespace plexa
