// The Task Scheduler's view of a task, read through its COM interfaces (ITaskService), and the same
// facts read from a task definition's XML by the scheduler's own parser, for the definitions a
// store does not keep in full.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

struct TaskFacts {
    std::wstring xml;  // the definition as the scheduler gives it back
    std::wstring description;
    bool startWhenAvailable = false;
    bool disallowStartIfOnBatteries = true;
    bool stopIfGoingOnBatteries = true;
    bool enabled = false;
    std::wstring userId;
    long runLevel = -1;  // TASK_RUNLEVEL_TYPE
    // The actions that run a program: "path|arguments|working folder" each.
    std::vector<std::wstring> execActions;
    long actionCount = 0;
    // The triggers: "type|random delay|start boundary|days interval" each (days interval for a
    // daily trigger only).
    std::vector<std::wstring> triggers;
};

// The task \name in the root folder; nullopt when there is none (or the scheduler cannot be
// reached, which the message of *error says).
std::optional<TaskFacts> ReadRegisteredTask(const std::wstring& name, std::wstring* error = nullptr);

// The names of the tasks in the root folder.
std::vector<std::wstring> RootTaskNames();

// What the scheduler's parser reads from xml; nullopt when it refuses it.
std::optional<TaskFacts> ParseTaskXml(const std::wstring& xml);

// Registers xml as \name (create or update) with the scheduler; the HRESULT.
HRESULT RegisterTaskXml(const std::wstring& name, const std::wstring& xml);

// Deletes \name; a missing task is no error.
void DeleteRegisteredTask(const std::wstring& name);

}  // namespace TestSupport
