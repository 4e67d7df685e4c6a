#include "plexa/archive_rules.hpp"

#include <archive_entry.h>

#include <climits>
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

bool Tree::resolve(Path base, const std::string &rel, bool follow_last, Path &out) {
    const Path parts = split(rel);  // keeps "..": only empty and "." elements go
    Path stack = std::move(base);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        bool last = i + 1 == parts.size();
        if (last && !follow_last) break;
        std::string through = join(stack);
        if (!last) used_.emplace(through, links_.count(through) > 0);
        int hops = 0;
        for (auto it = links_.find(through); it != links_.end(); it = links_.find(through)) {
            if (++hops > MAX_LINK_HOPS) return false;
            stack = it->second;
            through = join(stack);
            if (!last) used_.emplace(through, links_.count(through) > 0);
        }
    }
    out = std::move(stack);
    return true;
}

bool Tree::through_link(const Path &parts, std::size_t n) {
    if (n == 0 || links_.empty()) return false;
    if (clean_.count(join(parts, n))) return false;
    std::size_t known = n - 1;
    while (known > 0 && !clean_.count(join(parts, known))) --known;
    for (std::size_t i = known + 1; i <= n; ++i) {
        std::string key = join(parts, i);
        if (links_.count(key)) return true;
        clean_.insert(std::move(key));
    }
    return false;
}

const char *Tree::conflict(const std::string &key, bool is_link) const {
    auto it = used_.find(key);
    if (it == used_.end()) return nullptr;
    if (it->second) return "replaces a link that an earlier link leads through";
    if (is_link) return "turns a folder that an earlier link leads through into a link";
    return nullptr;
}

void Tree::put_link(const std::string &key, Path target) {
    regular_.erase(key);
    forget_folder(key);
    links_[key] = std::move(target);
}
void Tree::put_regular(const std::string &key) {
    links_.erase(key);
    forget_folder(key);
    regular_.insert(key);
}
void Tree::put_folder(const std::string &key) {
    links_.erase(key);
    regular_.erase(key);
    if (!key.empty()) clean_.insert(key);
}

void Tree::forget_folder(const std::string &key) {
    clean_.erase(key);
    auto from = clean_.lower_bound(key + "/");
    auto to = clean_.lower_bound(key + "0");  // '0' follows '/'
    clean_.erase(from, to);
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
    if (const char *why = tree_.conflict(plan.key, plan.kind == MemberKind::Link)) refuse(name, why);

    Path parent(plan.parts.begin(), depth ? plan.parts.end() - 1 : plan.parts.end());
    switch (plan.kind) {
        case MemberKind::Link: {
            const char *target_raw = archive_entry_symlink(entry);
            std::string target = target_raw ? target_raw : "";
            if (target.empty()) refuse(name, "link without a target");
            Path base = parent;
            if (target[0] == '/') {
                // An absolute target is accepted only when it lies in the destination.
                if (target.compare(0, root_.size(), root_) != 0 ||
                    (target.size() > root_.size() && target[root_.size()] != '/')) {
                    refuse(name, "link target " + in_quotes(target) + " lies outside the destination");
                }
                target = target.substr(root_.size());
                base.clear();
            }
            Path resolved;
            if (!tree_.resolve(base, target, true, resolved)) {
                refuse(name, "link target " + in_quotes(target_raw) + " lies outside the destination");
            }
            tree_.put_link(plan.key, std::move(resolved));
            break;
        }
        case MemberKind::Hardlink: {
            std::string target = hardlink;
            if (target.empty() || target[0] == '/' || has_dotdot(target)) {
                refuse(name, "hard link target " + in_quotes(hardlink) + " lies outside the destination");
            }
            if (!tree_.resolve(Path(), target, false, plan.hardlink) ||
                !tree_.is_regular(join(plan.hardlink))) {
                refuse(name, "hard link target " + in_quotes(hardlink) +
                                 " is no regular file unpacked from this archive");
            }
            tree_.put_regular(plan.key);
            break;
        }
        case MemberKind::Regular:
            tree_.put_regular(plan.key);
            break;
        default:
            tree_.put_folder(plan.key);
    }
    return plan;
}

}  // namespace unpacking
}  // namespace plexa
