/*
 * Reads, parses, registers and deletes scheduled tasks through the Task Scheduler's COM
 * interfaces. Each public function joins an apartment, connects through RootFolder and lets go of
 * everything when it returns, so no connection is shared between calls. ReadRegisteredTask and
 * ParseTaskXml get their definition in different ways but both hand it to FactsOf, which makes
 * their results comparable field by field.
 */
#include "support/ScheduledTask.h"

#include <taskschd.h>

#include "platform/atl/CComBSTR.h"
#include "platform/atl/CComPtr.h"
#include "platform/atl/CComVariant.h"
#include "platform/system/ScopedHolder.h"

namespace TestSupport {

namespace {

// {0f87369f-a4e5-4cfc-bd3e-73e6154572dd}
constexpr CLSID kTaskSchedulerClass = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

// The calling thread's apartment for the length of one read: joined when it has none, left alone
// when it has one.
class Apartment {
public:
    Apartment() : m_result(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment()
    {
        // Only a successful join is balanced. S_FALSE, for a thread already in the multithreaded
        // apartment, is a success and needs its CoUninitialize; RPC_E_CHANGED_MODE, for a
        // single-threaded one, joined nothing and must not be undone.
        if (SUCCEEDED(m_result)) ::CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    HRESULT m_result;
};

std::wstring Text(const ATL::CComBSTR& text)
{
    // A null BSTR is a valid empty string, so it is never passed to the wstring constructor; the
    // length comes from the BSTR itself, not from a search for a NUL.
    return text.m_str ? std::wstring(text.m_str, ::SysStringLen(text.m_str)) : std::wstring();
}

HRESULT RootFolder(ATL::CComPtr<ITaskService>& service, ATL::CComPtr<ITaskFolder>& folder)
{
    HRESULT hr = ::CoCreateInstance(kTaskSchedulerClass, nullptr, CLSCTX_INPROC_SERVER,
                                    __uuidof(ITaskService), reinterpret_cast<void**>(&service));
    if (FAILED(hr)) return hr;
    const ATL::CComVariant none;
    // Connect must succeed before any other call on the service. Four empty variants mean the
    // local computer and the caller's own account.
    hr = service->Connect(none, none, none, none);
    if (FAILED(hr)) return hr;
    ATL::CComBSTR root(L"\\");
    return service->GetFolder(root.m_str, &folder);
}

// Each part is read by itself, and a getter that fails leaves the default of TaskFacts standing. A
// runLevel of -1 therefore means it was not read, since TASK_RUNLEVEL_LUA is 0, while the battery
// flags default to true and do not show the difference.
TaskFacts FactsOf(ITaskDefinition* definition)
{
    TaskFacts facts;
    ATL::CComBSTR xml;
    if (SUCCEEDED(definition->get_XmlText(&xml))) facts.xml = Text(xml);

    ATL::CComPtr<IRegistrationInfo> info;
    if (SUCCEEDED(definition->get_RegistrationInfo(&info)) && info) {
        ATL::CComBSTR description;
        if (SUCCEEDED(info->get_Description(&description))) facts.description = Text(description);
    }

    ATL::CComPtr<ITaskSettings> settings;
    if (SUCCEEDED(definition->get_Settings(&settings)) && settings) {
        VARIANT_BOOL value = VARIANT_FALSE;
        if (SUCCEEDED(settings->get_StartWhenAvailable(&value)))
            facts.startWhenAvailable = value != VARIANT_FALSE;
        if (SUCCEEDED(settings->get_DisallowStartIfOnBatteries(&value)))
            facts.disallowStartIfOnBatteries = value != VARIANT_FALSE;
        if (SUCCEEDED(settings->get_StopIfGoingOnBatteries(&value)))
            facts.stopIfGoingOnBatteries = value != VARIANT_FALSE;
        if (SUCCEEDED(settings->get_Enabled(&value))) facts.enabled = value != VARIANT_FALSE;
    }

    ATL::CComPtr<IPrincipal> principal;
    if (SUCCEEDED(definition->get_Principal(&principal)) && principal) {
        ATL::CComBSTR user;
        if (SUCCEEDED(principal->get_UserId(&user))) facts.userId = Text(user);
        TASK_RUNLEVEL_TYPE level = TASK_RUNLEVEL_LUA;
        if (SUCCEEDED(principal->get_RunLevel(&level))) facts.runLevel = level;
    }

    ATL::CComPtr<IActionCollection> actions;
    if (SUCCEEDED(definition->get_Actions(&actions)) && actions) {
        actions->get_Count(&facts.actionCount);
        // The scheduler's collections count from 1, so the last index is the count itself.
        for (long i = 1; i <= facts.actionCount; ++i) {
            ATL::CComPtr<IAction> action;
            if (FAILED(actions->get_Item(i, &action)) || !action) continue;
            ATL::CComPtr<IExecAction> exec;
            // Only actions that run a program offer IExecAction. Others are skipped here but stay
            // in actionCount: one program and one message give a count of 2 and a single entry in
            // execActions.
            if (FAILED(action.QueryInterface(&exec)) || !exec) continue;
            ATL::CComBSTR path, arguments, folder;
            exec->get_Path(&path);
            exec->get_Arguments(&arguments);
            exec->get_WorkingDirectory(&folder);
            // A part that is not set comes out empty while its separators stay, so a program
            // without arguments or folder reads "a.exe||".
            facts.execActions.push_back(Text(path) + L"|" + Text(arguments) + L"|" + Text(folder));
        }
    }

    ATL::CComPtr<ITriggerCollection> triggers;
    if (SUCCEEDED(definition->get_Triggers(&triggers)) && triggers) {
        long count = 0;
        triggers->get_Count(&count);
        for (long i = 1; i <= count; ++i) {
            ATL::CComPtr<ITrigger> trigger;
            if (FAILED(triggers->get_Item(i, &trigger)) || !trigger) continue;
            TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
            trigger->get_Type(&type);
            ATL::CComBSTR start;
            trigger->get_StartBoundary(&start);
            std::wstring delay, interval;
            ATL::CComPtr<IDailyTrigger> daily;
            // The random delay is asked of daily triggers only, so it stays empty for other types
            // just as the interval does. A daily trigger (type 2) with a delay of PT30M reads
            // "2|PT30M|start|1", a logon trigger (type 9) without a start boundary "9|||".
            if (SUCCEEDED(trigger.QueryInterface(&daily)) && daily) {
                ATL::CComBSTR random;
                if (SUCCEEDED(daily->get_RandomDelay(&random))) delay = Text(random);
                short days = 0;
                if (SUCCEEDED(daily->get_DaysInterval(&days))) interval = std::to_wstring(days);
            }
            facts.triggers.push_back(std::to_wstring(type) + L"|" + delay + L"|" + Text(start) + L"|" +
                                     interval);
        }
    }
    return facts;
}

}  // namespace

std::optional<TaskFacts> ReadRegisteredTask(const std::wstring& name, std::wstring* error)
{
    // Declared before the interface pointers and so destroyed after them: they must be released
    // before CoUninitialize runs. The other functions here keep the same order.
    Apartment apartment;
    ATL::CComPtr<ITaskService> service;
    ATL::CComPtr<ITaskFolder> folder;
    HRESULT hr = RootFolder(service, folder);
    if (FAILED(hr)) {
        if (error) *error = L"the scheduler's root folder: " + std::to_wstring(hr);
        return std::nullopt;
    }
    ATL::CComPtr<IRegisteredTask> task;
    ATL::CComBSTR path(name.c_str());
    hr = folder->GetTask(path.m_str, &task);
    if (FAILED(hr) || !task) {
        // The HRESULT is printed as a signed decimal number: 0x80070002, file not found, appears
        // as -2147024894.
        if (error) *error = L"GetTask: " + std::to_wstring(hr);
        return std::nullopt;
    }
    ATL::CComPtr<ITaskDefinition> definition;
    hr = task->get_Definition(&definition);
    if (FAILED(hr) || !definition) {
        if (error) *error = L"get_Definition: " + std::to_wstring(hr);
        return std::nullopt;
    }
    TaskFacts facts = FactsOf(definition.p);
    ATL::CComBSTR xml;
    // The registered task's own XML takes precedence; the definition's text from FactsOf stays
    // when this call fails.
    if (SUCCEEDED(task->get_Xml(&xml))) facts.xml = Text(xml);
    return facts;
}

std::vector<std::wstring> RootTaskNames()
{
    std::vector<std::wstring> names;
    Apartment apartment;
    ATL::CComPtr<ITaskService> service;
    ATL::CComPtr<ITaskFolder> folder;
    if (FAILED(RootFolder(service, folder))) return names;
    ATL::CComPtr<IRegisteredTaskCollection> tasks;
    long count = 0;
    // TASK_ENUM_HIDDEN includes hidden tasks, which would otherwise be left out. A count that
    // succeeds with 0 returns an empty list at once; only a failed call leads on to the files
    // below.
    if (SUCCEEDED(folder->GetTasks(TASK_ENUM_HIDDEN, &tasks)) && tasks &&
        SUCCEEDED(tasks->get_Count(&count))) {
        for (long i = 1; i <= count; ++i) {
            ATL::CComPtr<IRegisteredTask> task;
            // This collection takes its index as a VARIANT, unlike those of actions and triggers,
            // which take a long.
            const ATL::CComVariant index(i);
            if (FAILED(tasks->get_Item(index, &task)) || !task) continue;
            ATL::CComBSTR name;
            if (SUCCEEDED(task->get_Name(&name))) names.push_back(Text(name));
        }
        return names;
    }
    // Wine's collection has no count (E_NOTIMPL): its store is the one Windows has too, a file per
    // task in %SystemRoot%\System32\Tasks, which this 32-bit process reaches through Sysnative.
    wchar_t store[MAX_PATH] = {};
    ::ExpandEnvironmentStringsW(L"%SystemRoot%\\Sysnative\\Tasks", store, MAX_PATH);
    WIN32_FIND_DATAW data;
    System::ScopedFindHandle find(::FindFirstFileW((std::wstring(store) + L"\\*").c_str(), &data));
    if (!find) return names;
    do {
        // Directories are "." and ".." or the scheduler's subfolders, so skipping them leaves the
        // root folder's own tasks.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (::FindNextFileW(find.Get(), &data));
    return names;
}

// The definition from NewTask lives in memory only, so nothing is registered. Parsing happens in
// put_XmlText, whose failure is the refusal; a scheduler that cannot be reached gives nullopt as
// well.
std::optional<TaskFacts> ParseTaskXml(const std::wstring& xml)
{
    Apartment apartment;
    ATL::CComPtr<ITaskService> service;
    ATL::CComPtr<ITaskFolder> folder;
    if (FAILED(RootFolder(service, folder))) return std::nullopt;
    ATL::CComPtr<ITaskDefinition> definition;
    if (FAILED(service->NewTask(0, &definition)) || !definition) return std::nullopt;
    ATL::CComBSTR text(xml.c_str());
    if (FAILED(definition->put_XmlText(text.m_str))) return std::nullopt;
    return FactsOf(definition.p);
}

HRESULT RegisterTaskXml(const std::wstring& name, const std::wstring& xml)
{
    Apartment apartment;
    ATL::CComPtr<ITaskService> service;
    ATL::CComPtr<ITaskFolder> folder;
    HRESULT hr = RootFolder(service, folder);
    if (FAILED(hr)) return hr;
    ATL::CComBSTR path(name.c_str());
    ATL::CComBSTR text(xml.c_str());
    const ATL::CComVariant none;
    ATL::CComPtr<IRegisteredTask> task;
    // The empty variants stand for user, password and security descriptor, so an account can be
    // named only in the XML itself. The returned task is not needed and is released at the end of
    // the scope.
    return folder->RegisterTask(path.m_str, text.m_str, TASK_CREATE_OR_UPDATE, none, none, TASK_LOGON_NONE,
                                none, &task);
}

void DeleteRegisteredTask(const std::wstring& name)
{
    Apartment apartment;
    ATL::CComPtr<ITaskService> service;
    ATL::CComPtr<ITaskFolder> folder;
    if (FAILED(RootFolder(service, folder))) return;
    ATL::CComBSTR path(name.c_str());
    // The result is dropped so that a missing task passes quietly; a caller that needs to be sure
    // can look for the name afterwards with RootTaskNames.
    folder->DeleteTask(path.m_str, 0);
}

}  // namespace TestSupport
