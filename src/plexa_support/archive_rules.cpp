#include "plexa/archive_rules.hpp"

#include <archive_entry.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace plexa {

namespace {
constexpr int MAX_LINK_HOPS = 40;
constexpr std::size_t SHOWN_NAME = 200;  // longer names are shortened in messages

const char *type_name(mode_t type) {
    switch (type) {
        case AE_IFCHR: return "character device";
        case AE_IFBLK: return "block device";
        case AE_IFIFO: return "FIFO";
        case AE_IFSOCK: return "socket";
        default: return "unsupported member type";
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

std::string join(const Path &parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}
std::string join(const Path &parts) { return join(parts, parts.size()); }

// ---------------------------------------------------------------- Tree

bool Tree::resolve(Id base, const std::string &rel, bool follow_last, Id &out) {
    const Path parts = split(rel);  // keeps "..": only empty and "." elements go
    Id at = base;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        if (part == "..") {
            if (at == PathNodes::ROOT) return false;
            at = nodes_.parent(at);
            continue;
        }
        at = nodes_.child(at, part);
        const bool last = i + 1 == parts.size();
        if (last && !follow_last) break;
        if (!last) use(at);
        int hops = 0;
        while (marks_.get(at).flags & LINK) {
            if (++hops > MAX_LINK_HOPS) return false;
            at = marks_.get(at).target;
            if (!last) use(at);
        }
    }
    out = at;
    return true;
}

bool Tree::through_link(const Path &parts, std::size_t n) const {
    if (links_ == 0) return false;
    Id at = PathNodes::ROOT;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) {
        at = nodes_.find_child(at, parts[i]);
        if (at == PathNodes::NONE) return false;
        if (marks_.get(at).flags & LINK) return true;
    }
    return false;
}

const char *Tree::conflict(const Path &parts, bool is_link) const {
    if (!used_) return nullptr;
    const Id at = find(parts);
    if (at == PathNodes::NONE) return nullptr;
    const std::uint8_t flags = marks_.get(at).flags;
    if (!(flags & USED)) return nullptr;
    if (flags & USED_AS_LINK) return "replaces a link that an earlier link leads through";
    if (is_link) return "turns a folder that an earlier link leads through into a link";
    return nullptr;
}

void Tree::put_link(const Path &parts, const std::string &key, Id target) {
    regular_.erase(key);
    Mark &mark = marks_.at(nodes_, nodes_.make(parts, parts.size()));
    if (!(mark.flags & LINK)) ++links_;
    mark.flags |= LINK;
    mark.target = target;
}
void Tree::put_regular(const Path &parts, const std::string &key) {
    unlink(find(parts));
    regular_.insert(key);
}
void Tree::put_folder(const Path &parts, const std::string &key) {
    unlink(find(parts));
    regular_.erase(key);
}

Tree::Id Tree::find(const Path &parts) const {
    Id at = PathNodes::ROOT;
    for (std::size_t i = 0; i < parts.size() && at != PathNodes::NONE; ++i) at = nodes_.find_child(at, parts[i]);
    return at;
}

void Tree::use(Id node) {
    Mark &mark = marks_.at(nodes_, node);
    if (mark.flags & USED) return;  // the first use counts
    mark.flags |= USED | ((mark.flags & LINK) ? USED_AS_LINK : 0);
    used_ = true;
}

void Tree::unlink(Id node) {
    if (node == PathNodes::NONE || !(marks_.get(node).flags & LINK)) return;
    Mark &mark = marks_.at(nodes_, node);
    mark.flags &= static_cast<std::uint8_t>(~LINK);
    mark.target = PathNodes::NONE;
    --links_;
}

// ---------------------------------------------------------------- Rules

Rules::Rules(std::string skip, std::string root) : skip_(std::move(skip)), root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

Plan Rules::check(archive_entry *entry) {
    Plan plan;
    const char *raw = archive_entry_pathname(entry);
    if (!raw) throw ArchiveReadError(Kind::Refused, "Refused archive member without a usable name");
    plan.name = name_of(raw);
    const std::string &name = plan.name;
    if (name == skip_) {
        if (skipped_) refuse(name, "a second " + in_quotes(skip_) + " at the root");
        skipped_ = true;
        plan.kind = MemberKind::Entry;
        return plan;
    }
    if (name.empty()) refuse(name, "empty name");
    if (name[0] == '/') refuse(name, "absolute name");
    if (has_dotdot(name)) refuse(name, "name leads out of the destination");

    plan.parts = split(name);
    plan.key = join(plan.parts);
    for (const std::string &part : plan.parts) {
        if (part.size() > NAME_MAX) refuse(name, "a path element is longer than the system allows");
    }
    const char *hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
        plan.kind = MemberKind::Hardlink;
    } else if (type == AE_IFREG) {
        plan.kind = MemberKind::Regular;
    } else if (type == AE_IFDIR) {
        plan.kind = MemberKind::Directory;
    } else if (type == AE_IFLNK) {
        plan.kind = MemberKind::Link;
    } else {
        refuse(name, type_name(type));
    }
    const std::size_t depth = plan.parts.size();
    if (depth == 0 && plan.kind != MemberKind::Directory) refuse(name, "names the destination itself");
    if (depth > 0 && tree_.through_link(plan.parts, depth - 1)) refuse(name, "its path passes through a link");
    if (const char *why = tree_.conflict(plan.parts, plan.kind == MemberKind::Link)) refuse(name, why);

    switch (plan.kind) {
        case MemberKind::Link: {
            const char *target_raw = archive_entry_symlink(entry);
            std::string target = target_raw ? target_raw : "";
            if (target.empty()) refuse(name, "link without a target");
            Tree::Id base = PathNodes::ROOT;
            if (target[0] == '/') {
                // An absolute target is accepted only when it lies in the destination.
                if (target.compare(0, root_.size(), root_) != 0 ||
                    (target.size() > root_.size() && target[root_.size()] != '/')) {
                    refuse(name, "link target " + in_quotes(target) + " lies outside the destination");
                }
                target = target.substr(root_.size());
            } else {
                // The link's folder: reached without a link (checked above).
                base = tree_.node(plan.parts, depth - 1);
            }
            Tree::Id resolved;
            if (!tree_.resolve(base, target, true, resolved)) {
                refuse(name, "link target " + in_quotes(target_raw) + " lies outside the destination");
            }
            tree_.put_link(plan.parts, plan.key, resolved);
            break;
        }
        case MemberKind::Hardlink: {
            std::string target = hardlink;
            if (target.empty() || target[0] == '/' || has_dotdot(target)) {
                refuse(name, "hard link target " + in_quotes(hardlink) + " lies outside the destination");
            }
            Tree::Id resolved;
            if (tree_.resolve(PathNodes::ROOT, target, false, resolved)) plan.hardlink = tree_.path(resolved);
            if (plan.hardlink.empty() || !tree_.is_regular(join(plan.hardlink))) {
                refuse(name, "hard link target " + in_quotes(hardlink) +
                                 " is no regular file unpacked from this archive");
            }
            tree_.put_regular(plan.parts, plan.key);
            break;
        }
        case MemberKind::Regular:
            tree_.put_regular(plan.parts, plan.key);
            break;
        default:
            tree_.put_folder(plan.parts, plan.key);
    }
    return plan;
}

}  // namespace unpacking
}  // namespace plexa
