// Entries made or removed by name outside a restore object: the other names of a hard-link
// group. Each name is checked as an item's destination is (not empty, no ".." component, out of
// place under the destination directory) and its parent is reached with the objects' walk
// (restore/objects/dir_walk.h): no symbolic link on the way out of place, none this job made in
// place, and never a level above the walk root.
//
// Pipeline thread (the factory's kept walk is locked by the walk itself).
#pragma once

#include <sys/stat.h>

#include <string>

class FsRestoreUnixObjectsFactory;

// Why `path` may not be made by this job, or null when it may.
const char* FsNameRefusedBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path);
// lstat of `path`, through its walked parent. 0, or -1 with errno.
int FsLstatBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path, struct stat* st);
// Removes the entry `path` (not a directory). 0, or -1 with errno.
int FsUnlinkBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path);
// Makes `linkPath` a hard link to `target`; neither a link at `target` nor one on the way to
// either parent is followed. Missing parents of `linkPath` are not made (ENOENT). 0, or -1 with
// errno (EINVAL or EXDEV for a refused name).
int FsLinkBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& target, const std::string& linkPath);
// Makes the missing parent directories of `path` (mode 0700, as the objects make them). 0, or
// -1 with errno.
int FsCreateParentsBeneath(FsRestoreUnixObjectsFactory* factory, const std::string& path);
