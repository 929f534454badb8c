// A stand-in for the storage layer's per-file objects in tests: the stub answer comes from a set
// of paths, and paths in `unknown` get no object at all (a file the layer does not know).
#pragma once

#include <memory>
#include <set>
#include <string>

#include "platform/storage.h"

namespace fsrtest {

class StubLayer : public RZHSMProvider {
public:
    std::set<std::string> stubs;
    std::set<std::string> unknown;
    std::unique_ptr<RZHSMLowLevel> create(const char* path, int) override
    {
        class Obj : public RZHSMLowLevel {
        public:
            explicit Obj(bool stub) : stub_(stub) {}
            int isStub() override { return stub_ ? 1 : 0; }

        private:
            bool stub_;
        };
        if (unknown.count(path))
            return nullptr;
        return std::make_unique<Obj>(stubs.count(path) != 0);
    }
};

}  // namespace fsrtest
