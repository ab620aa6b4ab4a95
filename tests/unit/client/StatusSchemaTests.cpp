// status --json, schema 2, as docs/admin.md documents it: for each situation of a table, every
// documented key is there with its documented type, no other key is, and the download's state is
// the one the service would give. The facts are made here, so that no service has to be brought
// into each situation; the reading of the facts is the integration suite's.
#include <gtest/gtest.h>

#include <bits.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "client/Status.h"

namespace {

using TestSupport::Narrow;

// A JSON reader just strict enough to tell each value's type; every key's path ("a.b") and type
// are collected.
class JsonTypes {
public:
    explicit JsonTypes(const std::string& text) : m_text(text) {}
    // A failed read still leaves the types gathered up to the failure. Text after the first
    // complete value fails too, because m_at must then stand at the very end.
    bool Read()
    {
        Space();
        if (!Value("")) return false;
        Space();
        return m_at == m_text.size();
    }
    const std::map<std::string, std::string>& Types() const { return m_types; }

private:
    void Space()
    {
        while (m_at < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
    }
    // Expects m_at on the opening quote and leaves it just past the closing one. Escapes are
    // checked but add nothing to out, which is enough here because no documented key needs one.
    bool String(std::string* out)
    {
        if (m_at >= m_text.size() || m_text[m_at] != '"') return false;
        ++m_at;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            // JSON wants control characters escaped. The cast matters where char is signed: a byte
            // from 0x80 up would be negative there and be refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (m_at >= m_text.size()) return false;
                const char e = m_text[m_at++];
                if (e == 'u') {
                    // The condition itself moves m_at, so a pass takes one digit. Text that ends
                    // early or a character that is no hex digit refuses the whole string.
                    for (int i = 0; i < 4; ++i)
                        if (m_at >= m_text.size() ||
                            !std::isxdigit(static_cast<unsigned char>(m_text[m_at++])))
                            return false;
                } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
                    return false;
                }
                continue;
            }
            if (out) out->push_back(c);
        }
        return false;
    }
    // Recursive descent: reads the value at m_at, leaves m_at just past it, and records the type
    // under path once the value is complete. For {"a":{"b":1}} it records "a.b" as number first,
    // then "a" as object. An array is refused, as '[' matches no branch.
    bool Value(const std::string& path)
    {
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at];
        std::string type;
        if (c == '{') {
            type = "object";
            ++m_at;
            Space();
            // The empty object is taken here, because the loop below demands a key on each pass.
            if (m_at < m_text.size() && m_text[m_at] == '}') {
                ++m_at;
            } else {
                for (;;) {
                    Space();
                    std::string key;
                    if (!String(&key)) return false;
                    // The root has the empty path, so its keys stand bare: "server" at the top,
                    // then "server.pid" inside it.
                    const std::string child = path.empty() ? key : path + "." + key;
                    // Value records a child as soon as it has been read, so a repeated key is
                    // found here. Without this check the later type would silently overwrite the
                    // earlier one in the map.
                    if (m_types.count(child)) return false;  // a key twice
                    Space();
                    if (m_at >= m_text.size() || m_text[m_at++] != ':') return false;
                    Space();
                    if (!Value(child)) return false;
                    Space();
                    if (m_at < m_text.size() && m_text[m_at] == ',') {
                        ++m_at;
                        // The next pass must find a key again, so a comma before the closing brace
                        // is refused by String.
                        continue;
                    }
                    if (m_at < m_text.size() && m_text[m_at] == '}') {
                        ++m_at;
                        break;
                    }
                    return false;
                }
            }
        } else if (c == '"') {
            type = "string";
            if (!String(nullptr)) return false;
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            type = "number";
            // Only whole numbers are accepted. Of "1.5" the digit loop takes the 1 and stops, and
            // the caller then refuses the '.', which is neither a comma nor a closing brace.
            if (c == '-') ++m_at;
            if (m_at >= m_text.size() || !std::isdigit(static_cast<unsigned char>(m_text[m_at])))
                return false;
            while (m_at < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_at]))) ++m_at;
        } else if (m_text.compare(m_at, 4, "true") == 0 || m_text.compare(m_at, 5, "false") == 0) {
            type = "bool";
            // The branch has matched one whole word, so its first letter is enough to tell the
            // length to skip.
            m_at += m_text[m_at] == 't' ? 4 : 5;
        } else if (m_text.compare(m_at, 4, "null") == 0) {
            type = "null";
            m_at += 4;
        } else {
            return false;
        }
        // The root value has no key and is not recorded. An object is recorded after its children,
        // so a parent's type can be looked up only when reading is over.
        if (!path.empty()) m_types[path] = type;
        return true;
    }

    // A reference, not a copy: the string given to the constructor must outlive the reader, so a
    // temporary must not be passed.
    const std::string& m_text;
    size_t m_at = 0;
    std::map<std::string, std::string> m_types;
};

// The documented schema: each key with the types it may have. The keys of an object that may be
// null are checked when it is an object.
const std::vector<std::pair<std::string, std::string>>& DocumentedSchema()
{
    // A '|' separates the types a key may have, as Allows splits them. An object needs a row of
    // its own beside those of its keys, since the check runs both ways and would otherwise report
    // the object itself as undocumented. A new key in the JSON needs a row here and in the guide.
    static const std::vector<std::pair<std::string, std::string>> schema = {
        {"schemaVersion", "number"},
        {"client", "object"},
        {"client.version", "string|null"},
        {"installedClient", "object"},
        {"installedClient.path", "string|null"},
        {"installedClient.version", "string|null"},
        {"server", "object"},
        {"server.kind", "string"},
        {"server.classRegistered", "bool"},
        {"server.path", "string|null"},
        {"server.version", "string|null"},
        {"server.state", "string|null"},
        {"server.pid", "number|null"},
        {"server.name", "string|null"},
        {"server.exitCode", "string|null"},
        {"server.queryError", "string|null"},
        {"updateBaseUrl", "object"},
        {"updateBaseUrl.set", "string|null"},
        {"updateBaseUrl.accepted", "bool"},
        {"updateBaseUrl.problem", "string|null"},
        {"updateBaseUrl.inEffect", "string"},
        {"updateBaseUrl.builtIn", "string"},
        {"download", "object"},
        {"download.state", "string"},
        {"download.cause", "string|null"},
        {"download.publishedVersion", "string|null"},
        {"record", "object|null"},
        {"record.jobId", "string"},
        {"record.file", "string"},
        {"record.error", "string"},
        {"record.errorText", "string"},
        {"bitsJob", "object|null"},
        {"bitsJob.readable", "bool"},
        {"bitsJob.code", "string|null"},
        {"bitsJob.reason", "string|null"},
        {"bitsJob.state", "string|null"},
        {"bitsJob.bytesTransferred", "number|null"},
        {"bitsJob.bytesTotal", "number|null"},
        {"bitsJob.displayName", "string|null"},
        {"bitsJob.url", "string|null"},
        {"bitsJob.file", "string|null"},
        {"bitsJob.created", "string|null"},
        {"bitsJob.modified", "string|null"},
        {"bitsJob.transferCompleted", "string|null"},
        {"bitsJob.errorCode", "string|null"},
        {"bitsJob.errorContext", "string|null"},
        {"bitsJob.errorText", "string|null"},
        {"bitsJob.notFound", "bool|null"},
        {"lastInstall", "object|null"},
        {"lastInstall.time", "string|null"},
        {"lastInstall.file", "string"},
        {"lastInstall.version", "string|null"},
        {"lastInstall.result", "string"},
        {"lastInstall.resultText", "string"},
        {"lastInstall.processId", "number"},
        {"lastSetup", "object|null"},
        {"lastSetup.action", "string"},
        {"lastSetup.fromVersion", "string"},
        {"lastSetup.toVersion", "string"},
        {"lastSetup.exitCode", "number|null"},
        {"lastSetup.result", "string"},
        {"lastSetup.step", "string"},
        {"lastSetup.time", "string|null"},
        {"lastSetup.logPath", "string|null"},
        {"lastSetup.processId", "number"},
        {"scheduledTask", "object"},
        {"scheduledTask.name", "string"},
        {"scheduledTask.readable", "bool"},
        {"scheduledTask.error", "string|null"},
        {"scheduledTask.present", "bool|null"},
        {"scheduledTask.enabled", "bool|null"},
        {"scheduledTask.state", "string|null"},
        {"scheduledTask.nextRun", "string|null"},
        {"scheduledTask.lastRun", "string|null"},
        {"scheduledTask.lastResult", "string|null"},
    };
    return schema;
}

bool Allows(const std::string& types, const std::string& type)
{
    // Compares whole alternatives, not parts of words. For "number|null" and "null": the first bar
    // is at 6, "number" differs, at becomes 7, no further bar is found, and the rest, "null",
    // matches.
    size_t at = 0;
    while (at <= types.size()) {
        const size_t bar = types.find('|', at);
        if (types.substr(at, bar == std::string::npos ? std::string::npos : bar - at) == type) return true;
        // Needed to end the loop: npos + 1 wraps to 0, and the search would start over without
        // end.
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    return false;
}

// Checks the rendered JSON against the schema; returns the key types for the row's own checks.
std::map<std::string, std::string> CheckSchema(const std::wstring& rendered)
{
    // Kept in a named local because the reader below refers to it rather than copying it.
    const std::string text = Narrow(rendered);
    JsonTypes json(text);
    // A non-fatal check, as gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failed read the comparisons below run on whatever was gathered, so further
    // failures may follow from this one.
    EXPECT_TRUE(json.Read()) << "not JSON:\n" << text;
    const std::map<std::string, std::string>& types = json.Types();
    std::set<std::string> documented;
    for (const auto& [key, allowed] : DocumentedSchema()) {
        // Entered before the parent is looked at, so that a key skipped below still counts as
        // documented in the reverse check at the end.
        documented.insert(key);
        // The last dot gives the direct parent: "server.pid" is looked up under "server".
        const size_t dot = key.rfind('.');
        if (dot != std::string::npos) {
            const auto parent = types.find(key.substr(0, dot));
            // With "record" null, "record.jobId" is not expected. A parent that is missing
            // altogether is reported by its own row, not once more for each of its keys.
            if (parent == types.end() || parent->second != "object") continue;
        }
        const auto found = types.find(key);
        if (found == types.end()) {
            ADD_FAILURE() << "documented key missing: " << key << "\n" << text;
            continue;
        }
        EXPECT_TRUE(Allows(allowed, found->second))
            << key << " is " << found->second << ", documented " << allowed << "\n"
            << text;
    }
    // The reverse direction: whatever the JSON holds must be in the table, so a key added to the
    // output without documentation fails here.
    for (const auto& [key, type] : types)
        EXPECT_TRUE(documented.count(key)) << "undocumented key: " << key << "\n" << text;
    return types;
}

Client::StatusFacts ServiceMachine()
{
    // The base most rows start from: a running service, an accepted base address and a scheduler
    // that could be read, with no download record, job or index set. What a row needs beyond that
    // it sets on its own copy.
    Client::StatusFacts facts;
    facts.clientVersion = L"1.0.0.0";
    facts.installedPath = L"C:\\Program Files (x86)\\Welko\\Welko.exe";
    facts.installedVersion = L"6.1.0.120";
    facts.server.kind = Client::ServerFacts::Kind_Service;
    facts.server.classRegistered = true;
    // The quotes and backslashes are deliberate in effect: they must come out escaped, or the
    // reader refuses the JSON.
    facts.server.path = L"\"C:\\Program Files (x86)\\Welko\\WelkoUpdate.exe\"";
    facts.server.state = L"running";
    facts.server.processId = 42;
    facts.server.version = L"1.0.0.0";
    facts.baseUrl.kind = System::UpdateBaseUrlSetting::Kind_Accepted;
    facts.baseUrl.value = L"https://localhost:8443/ui/0/";
    facts.baseUrl.inEffect = facts.baseUrl.value;
    facts.task.read = S_OK;
    return facts;
}

Client::StatusFacts WithJob(Client::StatusFacts facts, DWORD state, HRESULT error = S_OK)
{
    // The facts came in by value, so the caller's own are untouched. The record and the job are
    // filled together: a recorded job id plus a lookup that succeeded. Rows about a job BITS
    // cannot give overwrite the lookup afterwards.
    facts.record.present = true;
    facts.record.jobId = L"{11111111-2222-3333-4444-555555555555}";
    facts.record.file = L"C:\\ProgramData\\WelkoUpdate\\WelkoSetup.exe";
    facts.recorded = true;
    facts.job.lookup = S_OK;
    facts.job.state = state;
    facts.job.url = L"https://localhost:8443/ui/0/6.1.0.120/en/upgrade";
    facts.job.errorCode = error;
    // An error context goes with an error only; with the default S_OK the field keeps its initial
    // value.
    if (error != S_OK) facts.job.errorContext = BG_ERROR_CONTEXT_REMOTE_FILE;
    return facts;
}

Client::StatusFacts WithIndex(Client::StatusFacts facts, Client::IndexFetch::Kind kind,
                              const wchar_t* version)
{
    facts.indexChecked = true;
    facts.index.kind = kind;
    facts.index.url = L"https://localhost:8443/ui/0/release-index.json";
    // The version counts for a found index only, so rows of the other kinds pass an empty one,
    // which is ignored.
    if (kind == Client::IndexFetch::Kind_Found) {
        facts.index.index.valid = true;
        facts.index.index.schema = 1;
        facts.index.index.version = version;
    }
    return facts;
}

TEST(ClientStatusSchema, EveryDocumentedKeyWithItsTypeInEverySituation)
{
    // The low 16 bits, 0x194, are 404 in decimal: the HTTP status the server gave.
    constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80190194);
    struct Row {
        const char* why;
        Client::StatusFacts facts;
        const char* state;  // download.state
        // Pasted into the search text as it stands, so a string cause brings its own quotes while
        // null has none.
        const char* cause;  // download.cause, or "null"
    };
    std::vector<Row> rows;
    {
        // Everything else keeps its initial value, so the schema must hold even when hardly any
        // fact is known.
        Client::StatusFacts nothing;
        nothing.task.read = static_cast<HRESULT>(0x80004001);
        rows.push_back({"nothing registered, the scheduler unreadable", nothing, "none", "null"});
    }
    rows.push_back({"a service, no download", ServiceMachine(), "none", "null"});
    {
        // The service records the failure with the null job id: it says "error", and so must status.
        Client::StatusFacts facts = ServiceMachine();
        facts.record.present = true;
        facts.record.jobId = L"{00000000-0000-0000-0000-000000000000}";
        facts.record.error = 0x80070005;
        rows.push_back({"a download that failed before BITS had a job", facts, "error", "\"beforeBitsJob\""});
    }
    {
        Client::StatusFacts facts = WithJob(ServiceMachine(), BG_JOB_STATE_ERROR);
        // The lookup says BITS has no such job, so the job's own error state must not count: the
        // expected cause is beforeBitsJob, not transfer.
        facts.job.lookup = static_cast<HRESULT>(0x80200001);
        facts.record.error = 0x80190194;
        rows.push_back(
            {"a job BITS no longer knows, an error recorded", facts, "error", "\"beforeBitsJob\""});
        // The row above holds its own copy, so changing facts here affects the next row only. The
        // recorded error alone now decides between "error" and "none".
        facts.record.error = 0;
        rows.push_back({"a job BITS no longer knows, no error recorded", facts, "none", "null"});
    }
    {
        Client::StatusFacts facts = WithJob(ServiceMachine(), BG_JOB_STATE_TRANSFERRING);
        // All 64 bits set is how BITS reports a size it does not know. Whatever is rendered for it
        // must still be a number or null.
        facts.job.bytesTotal = ~0ull;
        rows.push_back({"running, total not known yet", facts, "running", "null"});
    }
    {
        Client::StatusFacts facts = WithJob(ServiceMachine(), BG_JOB_STATE_TRANSFERRED);
        facts.job.bytesTransferred = facts.job.bytesTotal = 518160;
        facts.task.present = true;
        facts.task.enabled = true;
        facts.task.state = L"ready";
        facts.task.nextRun = L"2027-01-05T03:00:00";
        facts.task.nextRunRead = S_OK;
        facts.task.lastResultRead = true;
        facts.task.lastResult = 0x41303;
        rows.push_back({"finished, the task registered", facts, "finished", "null"});
    }
    rows.push_back({"404, the index confirms",
                    WithIndex(WithJob(ServiceMachine(), BG_JOB_STATE_ERROR, kNotFound),
                              Client::IndexFetch::Kind_Found, L"6.1.0.120"),
                    "upToDate", "null"});
    rows.push_back({"404, the index names a newer version",
                    WithIndex(WithJob(ServiceMachine(), BG_JOB_STATE_ERROR, kNotFound),
                              Client::IndexFetch::Kind_Found, L"6.1.0.129"),
                    "error", "\"notPublished\""});
    rows.push_back({"404, no index: not a release tree",
                    WithIndex(WithJob(ServiceMachine(), BG_JOB_STATE_ERROR, kNotFound),
                              Client::IndexFetch::Kind_NotFound, L""),
                    "error", "\"notReleaseTree\""});
    rows.push_back({"404, the index unreachable",
                    WithIndex(WithJob(ServiceMachine(), BG_JOB_STATE_ERROR, kNotFound),
                              Client::IndexFetch::Kind_Failed, L""),
                    "error", "\"indexUnreachable\""});
    // The low bits, 0x1F4, are 500 and not 404, so the up-to-date question does not arise and no
    // index is given.
    rows.push_back({"a transfer error",
                    WithJob(ServiceMachine(), BG_JOB_STATE_ERROR, static_cast<HRESULT>(0x801901F4)), "error",
                    "\"transfer\""});
    {
        Client::StatusFacts facts = WithJob(ServiceMachine(), BG_JOB_STATE_ERROR);
        // The RPC server is unavailable. Unlike the not-found code above, this says nothing about
        // whether the job exists, hence "unknown" and not "none".
        facts.job.lookup = static_cast<HRESULT>(0x800706BA);
        rows.push_back({"BITS does not answer", facts, "unknown", "null"});
    }
    {
        Client::StatusFacts facts = ServiceMachine();
        facts.baseUrl.kind = System::UpdateBaseUrlSetting::Kind_Rejected;
        facts.baseUrl.value = L"ftp://mirror/ui/0/";
        facts.baseUrl.problem = L"it does not start with http:// or https://";
        facts.baseUrl.inEffect = L"https://update.welko.com/ui/0/";
        // This is the one row that sets lastInstall and lastSetup present, and CheckSchema looks
        // at an object's keys only when the object is there. Dropping it would leave those keys
        // unchecked.
        facts.lastInstall.present = true;
        facts.lastInstall.file = L"C:\\x.exe";
        facts.lastInstall.processId = 77;
        facts.lastSetup.present = true;
        facts.lastSetup.action = L"install";
        facts.lastSetup.toVersion = L"6.1.0.129";
        facts.lastSetup.result = L"rolled-back";
        facts.lastSetup.exitCodeRead = true;
        facts.lastSetup.exitCode = 1603;
        facts.lastSetup.processId = 77;
        rows.push_back({"a refused base, a rolled-back setup", facts, "none", "null"});
    }
    {
        Client::StatusFacts facts = ServiceMachine();
        facts.server.kind = Client::ServerFacts::Kind_LocalServer;
        facts.server.state = L"not running";
        facts.baseUrl.kind = System::UpdateBaseUrlSetting::Kind_NotString;
        facts.baseUrl.type = REG_DWORD;
        facts.task.present = true;
        // The task is there but its next run could not be read, a failure apart from task.read,
        // which stays S_OK.
        facts.task.nextRunRead = static_cast<HRESULT>(0x80004001);
        rows.push_back(
            {"a plain local server, a DWORD base, a task without its next run", facts, "none", "null"});
    }
    for (const Row& row : rows) {
        // Names the row in each failure below, including those raised inside CheckSchema.
        SCOPED_TRACE(row.why);
        const std::wstring json = Client::RenderStatusJson(row.facts);
        const std::map<std::string, std::string> types = CheckSchema(json);
        const std::string text = Narrow(json);
        // These searches depend on the renderer's exact spacing and key order, so a change of
        // layout fails them even when the JSON means the same.
        EXPECT_NE(std::string::npos, text.find("\"schemaVersion\": 2,")) << text;
        EXPECT_NE(std::string::npos,
                  text.find(std::string("\"download\": {\"state\": \"") + row.state + "\""))
            << text;
        // Searching the whole text is enough, as "cause" is documented under download alone. The
        // comma holds because another key follows it.
        EXPECT_NE(std::string::npos, text.find(std::string("\"cause\": ") + row.cause + ",")) << text;
        // The text form says the same state.
        const Client::StatusText said = Client::RenderStatusText(row.facts);
        // The " (" ends the word, so a longer state that merely begins with the expected one does
        // not pass.
        EXPECT_NE(std::string::npos, Narrow(said.out).find(std::string("download:   ") + row.state + " ("))
            << Narrow(said.out);
        if (row.facts.baseUrl.Refused()) {
            EXPECT_NE(std::string::npos, Narrow(said.err).find("UpdateBaseUrl is refused"))
                << Narrow(said.err);
            // The schema lets the problem be null; a refused address must give its reason, so the
            // opening quote of a string is required here.
            EXPECT_NE(std::string::npos, text.find("\"accepted\": false, \"problem\": \"")) << text;
        }
    }
}

}  // namespace
