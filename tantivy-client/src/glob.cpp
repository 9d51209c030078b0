/*
 * Expands a glob pattern into existing paths by walking folders one pattern component at a time.
 * `expand` has `check_pattern` refuse malformed patterns before the walk starts, so the matching
 * code can rely on closed classes and on "**" standing alone. `Walker` then recurses over the
 * components, lists folders through `FileAccess` and tests names with `match_component`, which
 * compares code points rather than bytes. Results keep the order of discovery; `path_less` is a
 * separate ordering for paths.
 */
#include "tantivy-client/src/glob.hpp"

#include <set>
#include <unordered_set>

#include "common/utf8.hpp"

namespace tantivy_client::glob {

namespace {

// Bounds the recursion of `walk`, where a consumed component and a folder entered by "**" both
// cost one level. Paths beyond it are left out without an error.
constexpr int kMaxGlobDepth = 64;

// One code point (or one stray byte) at s[i].
std::uint32_t decode(std::string_view s, std::size_t& i) {
    std::size_t n = qm::utf8::sequence_length(s, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (n <= 1) {
        ++i;
        return c;
    }
    // Keeps the payload bits of the lead byte, then adds six bits per continuation byte. For C3
    // A9, n is 2, the mask is 0x1F, and 3 << 6 | 0x29 gives 0xE9.
    std::uint32_t cp = c & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

// End of the class that starts at p[i] == '[' (index after ']'), or npos.
std::size_t class_end(std::string_view p, std::size_t i) {
    // In "[!]a]" the "!" and the first "]" are stepped over, so the class ends at the last "]" and
    // 5 is returned. "[]" has no end, because its "]" counts as a member.
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '!') ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
    while (j < p.size() && p[j] != ']') ++j;
    return j < p.size() ? j + 1 : std::string_view::npos;
}

// `body` is the text between the brackets, without them. A reversed range such as "c-a" matches
// nothing.
bool class_matches(std::string_view body, std::uint32_t c) {
    bool negate = !body.empty() && body[0] == '!';
    std::size_t i = negate ? 1 : 0;
    bool hit = false;
    bool first = true;
    while (i < body.size()) {
        if (!first && body[i] == ']') break;
        first = false;
        std::uint32_t lo = decode(body, i);
        std::uint32_t hi = lo;
        // A "-" forms a range only with a character after it; in "a-" it is a plain member, picked
        // up by the next round.
        if (i + 1 < body.size() && body[i] == '-' && body[i + 1] != ']') {
            ++i;
            hi = decode(body, i);
        }
        if (c >= lo && c <= hi) hit = true;
    }
    return hit != negate;
}

// The views point into `path`, which must outlive them. "/a//./b/" gives "a" and "b", so a leading
// or trailing "/" is lost here and callers must look for it themselves; ".." is kept.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view c = path.substr(i, j - i);
        if (!c.empty() && c != ".") out.push_back(c);
        i = j + 1;
    }
    return out;
}

// An empty prefix stands for the current folder and adds nothing, so relative patterns give
// relative paths.
std::string join(const std::string& prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    if (prefix == "/") return "/" + std::string(name);
    return prefix + "/" + std::string(name);
}

// State of one expansion. `comps` points into the pattern, and `seen` is needed because several
// "**" can reach the same path by different splits.
struct Walker {
    const FileAccess& access;
    std::vector<std::string_view> comps;
    bool dirs_only;
    std::vector<std::string> out;
    std::set<std::string> seen;

    void emit(const std::string& path) {
        if (seen.insert(path).second) out.push_back(path);
    }
    std::vector<DirEntry> list(const std::string& dir) {
        auto r = access.list_dir(dir.empty() ? "." : dir);
        return r ? std::move(*r) : std::vector<DirEntry>{};
    }
    bool is_dir(const std::string& path) {
        auto st = access.status(path.empty() ? "." : path);
        return st && st->is_dir;
    }
    bool exists(const std::string& path) {
        auto st = access.status(path.empty() ? "." : path);
        return st && (!dirs_only || st->is_dir);
    }

    // Matches `comps[idx]` onwards below `prefix`. `ancestors` holds the canonical paths of the
    // "**" folders on the current recursion path, not of those visited before.
    void walk(const std::string& prefix, std::size_t idx, int depth, std::unordered_set<std::string>& ancestors) {
        if (depth > kMaxGlobDepth) return;
        if (idx == comps.size()) {
            if (exists(prefix)) emit(prefix);
            return;
        }
        std::string_view comp = comps[idx];
        const bool last = idx + 1 == comps.size();
        if (comp == "**") {
            // A folder reached again through a link (one of its own ancestors) is not entered.
            auto self = access.canonicalize(prefix.empty() ? "." : prefix);
            const bool added = self && ancestors.insert(*self).second;
            walk(prefix, idx + 1, depth + 1, ancestors);
            for (const auto& e : list(prefix)) {
                if (!e.is_dir) continue;
                std::string child = join(prefix, e.name);
                auto canon = access.canonicalize(child);
                if (!canon || ancestors.contains(*canon)) continue;
                walk(child, idx, depth + 1, ancestors);
            }
            if (added) ancestors.erase(*self);
            return;
        }
        // A literal component is appended without listing the folder; whether the path exists is
        // settled at the end of the pattern or by a later listing.
        if (!has_wildcards(comp)) {
            walk(join(prefix, comp), idx + 1, depth + 1, ancestors);
            return;
        }
        for (const auto& e : list(prefix)) {
            if (!match_component(comp, e.name)) continue;
            std::string child = join(prefix, e.name);
            if (last) {
                if (!dirs_only || e.is_dir) emit(child);
            } else if (e.is_dir) {
                walk(child, idx + 1, depth + 1, ancestors);
            }
        }
    }
};

}  // namespace

bool has_wildcards(std::string_view pattern) {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

// Positions are byte offsets in the whole pattern: "a/b**" reports 3. The loop runs one step past
// the end so that the last component is checked too.
std::string check_pattern(std::string_view pattern) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i < pattern.size() && pattern[i] != '/') continue;
        std::string_view comp = pattern.substr(start, i - start);
        if (comp != "**" && comp.find("**") != std::string_view::npos)
            return "Pattern syntax error near position " + std::to_string(start + comp.find("**")) +
                   ": recursive wildcards must form a single path component";
        for (std::size_t k = 0; k < comp.size(); ++k) {
            if (comp[k] != '[') continue;
            std::size_t e = class_end(comp, k);
            if (e == std::string_view::npos)
                return "Pattern syntax error near position " + std::to_string(start + k) + ": invalid range pattern";
            // Continues after the "]", so a "[" inside a class does not open another one.
            k = e - 1;
        }
        start = i + 1;
    }
    return {};
}

// Greedy match that backtracks to the latest "*" alone. For "a*bc" on "abbc", the star first takes
// nothing, "c" fails against the second "b", the star then takes one "b" and the rest matches.
bool match_component(std::string_view p, std::string_view s) {
    std::size_t pi = 0, si = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star_p = ++pi;
            star_s = si;
            continue;
        }
        if (pi < p.size()) {
            std::size_t save_si = si;
            std::uint32_t c = decode(s, si);
            bool ok = false;
            std::size_t next_p = pi;
            if (p[pi] == '?') {
                ok = true;
                next_p = pi + 1;
            } else if (p[pi] == '[') {
                std::size_t e = class_end(p, pi);
                // For "[ab]" at 0, `e` is 4 and the body has 4 - 0 - 2 = 2 bytes. This needs a
                // closed class, as `check_pattern` ensures.
                ok = class_matches(p.substr(pi + 1, e - pi - 2), c);
                next_p = e;
            } else {
                std::size_t q = pi;
                ok = decode(p, q) == c;
                next_p = q;
            }
            if (ok) {
                pi = next_p;
                continue;
            }
            si = save_si;
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        // Lets the star swallow one more whole code point, so a retry never starts inside a
        // character.
        decode(s, star_s);
        si = star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

std::expected<std::vector<std::string>, std::string> expand(std::string_view pattern, const FileAccess& access) {
    if (auto err = check_pattern(pattern); !err.empty()) return std::unexpected(err);
    // The trailing "/" is read from the pattern here since `components` drops it.
    Walker w{access, components(pattern), pattern.ends_with("/"), {}, {}};
    std::unordered_set<std::string> ancestors;
    w.walk(pattern.starts_with("/") ? "/" : "", 0, 0, ancestors);
    return std::move(w.out);
}

// Absolute paths come first. Going by component puts "a/b" before "a-b", where plain bytes would
// do the reverse because "-" sorts below "/".
bool path_less(std::string_view a, std::string_view b) {
    const bool abs_a = a.starts_with("/"), abs_b = b.starts_with("/");
    if (abs_a != abs_b) return abs_a;
    auto ca = components(a), cb = components(b);
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

}  // namespace tantivy_client::glob
