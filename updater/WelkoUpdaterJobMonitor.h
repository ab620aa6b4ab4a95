// How the job event sink reaches the updater: the updater implements both operations and fires
// the matching client event before returning. No virtual destructor: nobody deletes through it.
#pragma once

#include "UpdaterLib.h"

class CWelkoUpdaterJobMonitor {
public:
    virtual void OnJobStateChange(EnumJobState value) = 0;
    virtual void OnJobProgressChange(long value) = 0;

protected:
    ~CWelkoUpdaterJobMonitor() = default;
};
