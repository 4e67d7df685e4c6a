// The rules every member of a cache archive must pass before it is written:
// a name inside the destination, no path through a link, links and hard links
// that stay inside (also through links earlier members made), no devices,
// FIFOs or sockets, paths within the file system's limits. The survey checks
// every member once, in archive order, and the unpacking writes what it found.
//
// Pure C++ (no Python).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plexa/archive_reader.hpp"
#include "plexa/path_nodes.hpp"
#include "plexa/tar_header_chain.hpp"

namespace plexa {
namespace unpacking {

using Kind = ArchiveReadError::Kind;
using Path = std::vector<std::string>;

constexpr unsigned PERM_MASK = 0777;  // no set-uid, set-gid or sticky bit

// A member name quoted for a message (long names shortened).
std::string in_quotes(const std::string &name);

// Throws the refusal of the member `name`, saying why.
[[noreturn]] void refuse(const std::string &name, const std::string &why);

// A member's name as tar readers give it: a folder's trailing "/" removed.
std::string name_of(const char *raw);

// The path elements of `name`: empty and "." elements dropped, ".." kept.
Path split(const std::string &name);


// What this archive has put into the destination so far, by physical path
// (relative to the destination, no link inside): which paths are symbolic
// links (and where they lead), which are regular files, and which paths a
// link's target went through. A path a link target went through must keep
// its meaning, or a link that was inside when it was checked could lead out
// later (a link "s" -> "d1/d2" and a link "a" -> "s/../.." stay inside only
// while "s" stays a link). Paths are nodes of a tree (a node per element), so
// what a member costs here grows with its own path's length, not its square.
class Tree {
   public:
    using Id = PathNodes::Id;

    enum class Resolved { Inside, Outside, TooManyLinks };
    // Where a path leads, as the system resolves it: `named` is the node its
    // last element names (a link there not followed) and `hops` the links
    // passed on the way to it; `node` is where the path leads once a link in
    // its last element is followed too (`named` when that is not asked for).
    struct Walk {
        Id named = PathNodes::ROOT;
        Id node = PathNodes::ROOT;
        int hops = 0;
    };
    // Resolves `rel` from the folder `base` into `out` (when Inside): Outside
    // when it leads out of the destination, TooManyLinks when it passes
    // through more links than the system follows in one path, every link
    // counted as often as the resolution passes it (a link to a link counts
    // two). With `follow_last` a link in the last element is followed.
    Resolved resolve(Id base, const std::string &rel, bool follow_last, Walk &out);

    // Does the way to the folder `folder` (itself included) pass through a
    // link of this archive?
    bool through_link(Id folder) const;

    // May a member of this kind be put at `node`? Null when it may, else why not.
    const char *conflict(Id node, bool is_link) const;

    // Notes what a member put at `node`: a link whose target names the node
    // `named` after passing `hops` links (Walk).
    void put_link(Id node, Id named, int hops);
    void put_regular(Id node);
    void put_folder(Id node);
    bool is_regular(Id node) const { return marks_.get(node).flags & REGULAR; }

    PathNodes &nodes() { return nodes_; }
    const PathNodes &nodes() const { return nodes_; }

    // How many nodes the links' targets have made so far: paths that no
    // member may have put down.
    std::size_t link_nodes() const { return link_nodes_; }

   private:
    enum : std::uint8_t { LINK = 1, USED = 2, USED_AS_LINK = 4, REGULAR = 8 };
    struct Mark {
        // A link: the node its target names, and the links passed on the way
        // there. The way there stays as it was (the nodes on it are marked
        // used); a link at the named node itself is followed as it is when
        // the link is.
        Id target = PathNodes::NONE;
        std::uint8_t hops = 0;
        std::uint8_t flags = 0;
    };

    // Follows the link at `at`, and the link its target names, and so on,
    // adding each link and the links on the way to its target to `hops`;
    // false once they pass the system's limit. With `mark`, each node reached
    // is noted as gone through.
    bool follow(Id &at, int &hops, bool mark);
    // Notes that a link target went through `node`.
    void use(Id node);
    // `node` is no link any more.
    void unlink(Id node);

    PathNodes nodes_;
    NodeData<Mark> marks_;
    std::size_t links_ = 0;  // nodes that are links now
    bool used_ = false;      // some node was gone through
    std::size_t link_nodes_ = 0;
};

enum class MemberKind { Entry, Regular, Directory, Link, Hardlink };

// One member, checked.
struct Plan {
    MemberKind kind = MemberKind::Regular;
    std::string name;                        // as in the archive (for messages)
    Tree::Id node = PathNodes::ROOT;         // its path below the destination
    Tree::Id hardlink = PathNodes::NONE;     // a hard link's target: a regular file of the archive
    const char *link = nullptr;              // a symbolic link's target, as the headers give it
};

// The most bytes of a path, and of one name in it, that the file system takes
// (PATH_MAX less its terminating NUL, and NAME_MAX); tar refuses past them too.
constexpr std::size_t PATH_LIMIT = 4095;
constexpr std::size_t NAME_LIMIT = 255;
// The most nodes the links' targets may make: a target of 4,095 bytes can name
// 2,048 paths that the archive does not hold, each kept as a node (about 50
// bytes). Past it the archive is refused: its links alone would hold more
// memory than the import may take.
constexpr std::size_t LINK_NODE_LIMIT = 1u << 20;

// The rules every member must pass, in archive order. `skip` is the root
// member that is not unpacked (the entry), `root` the absolute path of the
// folder the members will finally live in (absolute link targets must lie
// inside it).
class Rules {
   public:
    Rules(std::string skip, std::string root);

    // Checks a member and notes what it puts down; throws
    // ArchiveReadError(Refused) naming the member when it may not be
    // unpacked. Its name, link target and type are as its headers give them
    // (TarHeaderChain: libarchive's own names are composed to NFC); the plan's
    // link target lives as long as `raw_link`.
    Plan check(const std::string &raw_name, const std::string &raw_link, TarHeaderChain::Type type);

    // The paths of every member checked so far, a node per element.
    const PathNodes &paths() const { return tree_.nodes(); }

   private:
    // The node of `parts`, made when missing; the nodes of the last member's
    // folders are reused as far as its path and this one agree.
    Tree::Id node_of(const Path &parts);
    // Refuses the member `name` once the links' targets have made too many nodes.
    void check_link_nodes(const std::string &name) const;

    std::string skip_;
    std::string root_;
    bool skipped_ = false;
    Tree tree_;
    std::vector<Tree::Id> last_;  // the nodes of the last path checked, element by element
};

}  // namespace unpacking
}  // namespace plexa
