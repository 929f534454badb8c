// Lexical checks that keep a computed destination where it belongs. Item names, mapping entries
// and the remainders appended to them come from outside the job, so a name such as
// "/a/../../etc/x" must not climb out of the directory it is restored into.
#pragma once

#include <string>

// True when one '/'-separated component of `path` is "..".
inline bool fsrPathHasParentComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// True when `path` is `base` or lies below it by whole components ("/r/ab" is not below "/r/a").
// An empty base holds every path; trailing '/' of the base are ignored.
inline bool fsrPathLiesUnder(const std::string& path, const std::string& base)
{
    std::string b = base;
    while (b.size() > 1 && b.back() == '/')
        b.pop_back();
    if (b.empty())
        return true;
    if (b == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, b.size(), b) != 0)
        return false;
    return path.size() == b.size() || path[b.size()] == '/';
}

// A destination made of `base` and text taken from an item name or a mapping entry: refused when
// it does not lie under the base or its part below the base climbs with "..".
inline bool fsrDestinationEscapes(const std::string& dest, const std::string& base)
{
    if (!fsrPathLiesUnder(dest, base))
        return true;
    std::string b = base;
    while (b.size() > 1 && b.back() == '/')
        b.pop_back();
    return fsrPathHasParentComponent(b.size() <= dest.size() ? dest.substr(b.size()) : dest);
}

// A destination taken from the mapping table (entry destination plus the rest of the item path):
// refused when it is not absolute or climbs with "..". The rest always begins at a '/', so such a
// path stays under the entry's destination.
inline bool fsrMappedDestinationRefused(const std::string& dest)
{
    return dest.empty() || dest[0] != '/' || fsrPathHasParentComponent(dest);
}
