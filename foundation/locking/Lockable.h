// Locks for threads of one process. The cross-process lock of the log file is a named mutex
// owned by the logger.
#pragma once

namespace Locking {

class Lockable {
public:
    virtual ~Lockable() = default;
    virtual bool Lock() = 0;
    virtual bool Unlock() = 0;
};

}  // namespace Locking
