// The user and group ids of the threads of this process, as the kernel keeps them per thread
// (real, effective, saved and file-system ids), read from /proc.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fsrtest {

struct ThreadIds {
    std::string thread;
    std::array<long, 4> uids{-1, -1, -1, -1};  // real, effective, saved, file system
    std::array<long, 4> gids{-1, -1, -1, -1};
};

// `task` is a thread id, or "thread-self" for the calling thread (its status lies elsewhere).
inline ThreadIds ReadThreadIds(const std::string& task)
{
    ThreadIds ids;
    ids.thread = task;
    std::ifstream in(task == "thread-self" ? "/proc/thread-self/status" : "/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(in, line);) {
        std::array<long, 4>* into = line.rfind("Uid:", 0) == 0   ? &ids.uids
                                    : line.rfind("Gid:", 0) == 0 ? &ids.gids
                                                                 : nullptr;
        if (!into)
            continue;
        std::istringstream fields(line.substr(4));
        for (long& v : *into)
            fields >> v;
    }
    return ids;
}

inline std::vector<ThreadIds> ReadAllThreadIds()
{
    std::vector<ThreadIds> out;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(dir))
            if (e->d_name[0] != '.') {
                // A thread that ended meanwhile has no status left: it has no ids to check.
                ThreadIds ids = ReadThreadIds(e->d_name);
                if (ids.uids[0] != -1)
                    out.push_back(ids);
            }
        closedir(dir);
    }
    return out;
}

}  // namespace fsrtest
