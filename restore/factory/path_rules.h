// Lexical checks that keep a computed destination where it belongs. Item names, mapping entries
// and the remainders appended to them come from outside the job, so a name such as
// "/a/../../etc/x" must not climb out of the directory it is restored into.
//
// Every item passes these checks: they look at the text in place and copy nothing.
#pragma once

#include <string_view>

// True when one '/'-separated component of `path` is "..".
inline bool fsrPathHasParentComponent(std::string_view path)
{
    for (size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1))
        if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/'))
            return true;
    return false;
}

// `base` without its trailing '/' (a base of only '/' keeps one).
inline std::string_view fsrBaseWithoutTrailingSlashes(std::string_view base)
{
    while (base.size() > 1 && base.back() == '/')
        base.remove_suffix(1);
    return base;
}

// True when `path` is `base` or lies below it by whole components ("/r/ab" is not below "/r/a").
// An empty base holds every path; trailing '/' of the base are ignored.
inline bool fsrPathLiesUnder(std::string_view path, std::string_view base)
{
    const std::string_view b = fsrBaseWithoutTrailingSlashes(base);
    if (b.empty())
        return true;
    if (b == "/")
        return !path.empty() && path[0] == '/';
    if (path.substr(0, b.size()) != b)
        return false;
    return path.size() == b.size() || path[b.size()] == '/';
}

// A destination made of `base` and text taken from an item name or a mapping entry: refused when
// it does not lie under the base or its part below the base climbs with "..".
inline bool fsrDestinationEscapes(std::string_view dest, std::string_view base)
{
    if (!fsrPathLiesUnder(dest, base))
        return true;
    const std::string_view b = fsrBaseWithoutTrailingSlashes(base);
    return fsrPathHasParentComponent(b.size() <= dest.size() ? dest.substr(b.size()) : dest);
}

// A destination taken from the mapping table (entry destination plus the rest of the item path):
// refused when it is not absolute or climbs with "..". The rest always begins at a '/', so such a
// path stays under the entry's destination.
inline bool fsrMappedDestinationRefused(std::string_view dest)
{
    return dest.empty() || dest[0] != '/' || fsrPathHasParentComponent(dest);
}
