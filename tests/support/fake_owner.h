// A folder that another user made, faked for one user: while the object
// lives, the folder checks of the CoreFoundation layer see the file at
// `path`, and every file under it, as owned by `owner`.
#pragma once

#include "CFFolders.h"

#include <string>
#include <sys/types.h>

class FakeOwner {
public:
    FakeOwner(std::string path, uid_t owner)
    {
        CFSetFileOwnerTestForTesting([path = std::move(path), owner](const std::string& file, uid_t real) {
            return file == path || file.rfind(path + "/", 0) == 0 ? owner : real;
        });
    }
    ~FakeOwner() { CFSetFileOwnerTestForTesting(nullptr); }
    FakeOwner(const FakeOwner&) = delete;
    FakeOwner& operator=(const FakeOwner&) = delete;
};
