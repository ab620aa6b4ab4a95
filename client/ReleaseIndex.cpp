// The release index: its reading, its fetch over WinHTTP and what a 404 means beside it.
#include "client/ReleaseIndex.h"

#include <winhttp.h>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/system/ScopedHolder.h"
#include "client/ClientCommon.h"

namespace Client {

namespace {

// WinHTTP marks a failed open with a null handle, not INVALID_HANDLE_VALUE, so null is what the
// holder must take as empty.
struct InternetTraits {
    using Type = HINTERNET;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type handle) noexcept { ::WinHttpCloseHandle(handle); }
};
using ScopedInternet = System::ScopedHolder<InternetTraits>;

// WinHTTP says which certificate check failed only to a status callback, in the thread of the
// failing call for a synchronous request: the flags are kept where the request's context points.
void CALLBACK OnSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, void* information, DWORD length)
{
    // The callback may come without a context or data, so both are checked before they are used as
    // pointers. Flags are merged with OR, so a second notification adds to the first instead of
    // replacing it.
    if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !information ||
        length < sizeof(DWORD))
        return;
    *reinterpret_cast<DWORD*>(context) |= *static_cast<DWORD*>(information);
}

// Collects the certificate flags of one request. The request is handed the address of m_flags, so
// the object must stay where it is while the request is sent and its answer awaited.
class SecureFailureWatch {
public:
    explicit SecureFailureWatch(HINTERNET request)
    {
        // The option's value is the pointer itself, which is why the address of the local variable
        // is passed along with its size.
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&m_flags);
        ::WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
        ::WinHttpSetStatusCallback(request, OnSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    }
    DWORD Flags() const { return m_flags; }

private:
    DWORD m_flags = 0;
};

// A small reader of the one flat object the index is: string, number, true, false and null values
// at its top level are read; nested values are skipped whole.
class FlatJson {
public:
    // Keeps a reference, not a copy: the text must outlive the reader and stay unchanged while it
    // is read.
    explicit FlatJson(const std::string& text) : m_text(text) {}

    // True only if the whole text is one well-formed object. Entries found before a fault stay
    // stored, so Text, Has and Number mean something only after a true result; after a false one,
    // Problem says why.
    bool Read()
    {
        Space();
        if (!Take('{')) return Fail("it does not start with {");
        Space();
        if (Take('}')) return End();
        for (;;) {
            Space();
            std::string key;
            if (!String(&key)) return Fail("a key is not a string");
            Space();
            if (!Take(':')) return Fail("a key has no value");
            Space();
            if (!Value(key, 0)) return false;
            Space();
            // A comma commits the loop to another key: {"a":1,} comes back here, finds } where a
            // string must start and fails with "a key is not a string".
            if (Take(',')) continue;
            if (Take('}')) return End();
            return Fail("the object is not closed");
        }
    }
    std::string Text(const std::string& key) const { return Find(m_strings, key); }
    // Tells a missing key from an empty value, and a number from a string: after {"schema":"1"},
    // Has("schema", true) is false, because the value went into m_strings.
    bool Has(const std::string& key, bool number) const
    {
        for (const auto& entry : number ? m_numbers : m_strings)
            if (entry.first == key) return true;
        return false;
    }
    // Gives the number as it was written, unconverted: 1.0 stays "1.0".
    std::string Number(const std::string& key) const { return Find(m_numbers, key); }
    const std::string& Problem() const { return m_problem; }

private:
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // With a duplicate key the first entry wins, since entries are kept in reading order. A
    // missing key gives an empty string.
    static std::string Find(const Entries& entries, const std::string& key)
    {
        for (const auto& entry : entries)
            if (entry.first == key) return entry.second;
        return std::string();
    }
    // Returns false in every case, so that a caller can record the reason and leave in one
    // statement. The first reason recorded is kept.
    bool Fail(const char* why)
    {
        if (m_problem.empty()) m_problem = why;
        return false;
    }
    // Blanks after the closing brace are allowed; anything else there makes the whole text
    // invalid.
    bool End()
    {
        Space();
        return m_at == m_text.size() ? true : Fail("something follows the object");
    }
    void Space()
    {
        while (m_at < m_text.size() &&
               (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\r' || m_text[m_at] == '\n'))
            ++m_at;
    }
    // Moves on only when the character matches, so callers can try one alternative after another
    // from the same place.
    bool Take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }
    // Appends to out without clearing it, so callers pass an empty string. On false, out may hold
    // a part of the text and must not be used.
    bool String(std::string* out)
    {
        if (!Take('"')) return false;
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            // JSON forbids raw control characters in strings. The cast matters where char is
            // signed: a UTF-8 byte such as 0xC3 would otherwise be negative and be refused as one.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (m_at >= m_text.size()) return false;
                const char e = m_text[m_at++];
                if (e == 'u') {
                    if (m_at + 4 > m_text.size()) return false;
                    // Kept as a marker: no value the client reads needs them.
                    m_at += 4;
                    out->push_back('?');
                    continue;
                }
                // For an escaped quote, backslash or slash the character after the backslash is
                // already the one meant, so it is added as it is.
                out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                continue;
            }
            out->push_back(c);
        }
        return false;
    }
    // Reads one value and leaves m_at just after it. The value is stored only at depth 0; deeper
    // ones are walked for their syntax alone, which is why the recursive call passes an empty key.
    bool Value(const std::string& key, int depth)
    {
        // Bounds the recursion, and with it the stack, whatever the text holds. Depth 0 is a value
        // of the index itself, so 17 nested lists are accepted while the innermost is empty; an
        // element in it would be at depth 17 and fails.
        if (depth > 16) return Fail("it nests too deep");
        if (m_at >= m_text.size()) return Fail("a value is missing");
        const char c = m_text[m_at];
        if (c == '"') {
            std::string text;
            if (!String(&text)) return Fail("a string is not closed");
            if (!depth) m_strings.push_back({key, text});
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t start = m_at;
            // Takes the longest run of characters a number may contain, without checking their
            // order. The text is kept as found, and whoever reads it must decide whether it is
            // acceptable, as ParseReleaseIndex does for the schema.
            while (m_at < m_text.size() &&
                   (std::isdigit(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '-' ||
                    m_text[m_at] == '+' || m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E'))
                ++m_at;
            if (!depth) m_numbers.push_back({key, m_text.substr(start, m_at - start)});
            return true;
        }
        // These words are accepted but not stored, so to Has and Text a "version" of null looks
        // the same as no "version" at all.
        for (const char* word : {"true", "false", "null"}) {
            const std::string w(word);
            // Near the end of the text compare sees only the characters left, so a cut-off word
            // such as "tru" is a mismatch and not a read past the end.
            if (m_text.compare(m_at, w.size(), w) == 0) {
                m_at += w.size();
                return true;
            }
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++m_at;
            Space();
            // An empty object or list has to be caught before the loop, which demands a value on
            // each pass.
            if (Take(close)) return true;
            for (;;) {
                Space();
                if (c == '{') {
                    // A key inside a nested object is read only to get past it, so a nested
                    // "version" can never stand in for the one at the top level.
                    std::string inner;
                    if (!String(&inner)) return Fail("a key is not a string");
                    Space();
                    if (!Take(':')) return Fail("a key has no value");
                    Space();
                }
                if (!Value(std::string(), depth + 1)) return false;
                Space();
                if (Take(',')) continue;
                if (Take(close)) return true;
                return Fail("an object or list is not closed");
            }
        }
        return Fail("a value is not JSON");
    }

    // A reference to the caller's string; m_at is the index of the next unread character and never
    // exceeds its size.
    const std::string& m_text;
    size_t m_at = 0;
    Entries m_strings;
    Entries m_numbers;
    std::string m_problem;
};

// Turns each byte into one wide character without decoding UTF-8, so only ASCII text keeps its
// meaning.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

}  // namespace

// Several bits may be set at once; their texts are joined with "; " in the order of the tests
// below, not in the order WinHTTP reported them. An unknown CA together with a bad date gives two
// parts. With no known bit set, the text says that there is no reason.
std::wstring DescribeSecureFailureFlags(DWORD flags)
{
    std::wstring text;
    const auto add = [&](const wchar_t* part) { text += text.empty() ? part : std::wstring(L"; ") + part; };
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
        add(L"its certificate is not trusted here (its root is not in the machine's trusted roots)");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
        add(L"its certificate names another host (a name mismatch)");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
        add(L"its certificate has expired or is not valid yet");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) add(L"its certificate is revoked");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
        add(L"its certificate's revocation cannot be checked");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) add(L"its certificate is invalid");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) add(L"its certificate is not for server use");
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) add(L"the TLS handshake was refused");
    return text.empty() ? L"WinHTTP gives no reason" : text;
}

namespace {

// WinHTTP's failure in words: which of the network's or TLS's checks stopped the request.
std::wstring WinHttpFailure(DWORD error, DWORD secureFlags, const std::wstring& host)
{
    // The certificate flags are used only for ERROR_WINHTTP_SECURE_FAILURE, so callers that have
    // none pass 0.
    switch (error) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return L"the name " + host + L" does not resolve here";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return L"nothing listens at " + host + L" (the connection is refused)";
        case ERROR_WINHTTP_TIMEOUT:
            return L"the server at " + host + L" did not answer in time";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return L"the connection to " + host + L" was reset";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return L"the TLS check of " + host + L" failed: " + DescribeSecureFailureFlags(secureFlags);
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return L"the TLS handshake with " + host + L" was refused";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return L"the server at " + host + L" gave an answer that is not HTTP";
        // The number is kept in the text, since it is the only clue to an error that has no
        // sentence of its own.
        default:
            return L"WinHTTP failed for " + host + L" (error " + std::to_wstring(error) + L")";
    }
}

// One GET with WinHTTP up to the answer's headers; the handles live as long as the object.
class HttpGet {
public:
    // ignoreChecks: SECURITY_FLAG_IGNORE_* for a diagnostic request whose answer is never used.
    HttpGet(const std::wstring& url, DWORD timeoutMs, DWORD ignoreChecks = 0)
    {
        // WinHttpCrackUrl copies the host and path into these buffers because their pointers and
        // lengths are set. A host or path that does not fit makes the call fail, and the address
        // is then reported as unreadable.
        URL_COMPONENTS parts = {};
        parts.dwStructSize = sizeof(parts);
        wchar_t host[256] = {};
        wchar_t path[2048] = {};
        parts.lpszHostName = host;
        parts.dwHostNameLength = ARRAYSIZE(host);
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = ARRAYSIZE(path);
        if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) {
            m_failure = L"the address " + url + L" cannot be read as a URL";
            return;
        }
        // Host and port together, as messages show them. The port comes from the scheme if the URL
        // names none, so an https address without one ends in ":443".
        m_where = std::wstring(host) + L":" + std::to_wstring(parts.nPort);
        // The machine's proxy setting, as the service's downloads go through the machine's too.
        m_session.Reset(::WinHttpOpen(L"welko-client", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!m_session) {
            m_failure = WinHttpFailure(::GetLastError(), 0, m_where);
            return;
        }
        ::WinHttpSetTimeouts(m_session.Get(), static_cast<int>(timeoutMs), static_cast<int>(timeoutMs),
                             static_cast<int>(timeoutMs), static_cast<int>(timeoutMs));
        // This only prepares a handle; the network is first used when the request is sent, so an
        // unreachable server shows up there and not here.
        m_connection.Reset(::WinHttpConnect(m_session.Get(), host, parts.nPort, 0));
        const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
        if (m_connection)
            m_request.Reset(::WinHttpOpenRequest(m_connection.Get(), L"GET", path, nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 secure ? WINHTTP_FLAG_SECURE : 0));
        // Covers both failures: without a connection no request is opened, and m_request stays
        // empty.
        if (!m_request) {
            m_failure = WinHttpFailure(::GetLastError(), 0, m_where);
            return;
        }
        // On the request too: not every WinHTTP passes the session's time-outs on to its requests.
        ::WinHttpSetTimeouts(m_request.Get(), static_cast<int>(timeoutMs), static_cast<int>(timeoutMs),
                             static_cast<int>(timeoutMs), static_cast<int>(timeoutMs));
        // Has to be in place before the request is sent, because the TLS handshake, and any report
        // of a bad certificate, happens during that call.
        SecureFailureWatch watch(m_request.Get());
        // Also set before sending, for the same handshake. With the default of 0 the option is not
        // touched and WinHTTP keeps all its certificate checks.
        if (ignoreChecks)
            ::WinHttpSetOption(m_request.Get(), WINHTTP_OPTION_SECURITY_FLAGS, &ignoreChecks,
                               sizeof(ignoreChecks));
        if (!::WinHttpSendRequest(m_request.Get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                                  0, 0, 0) ||
            !::WinHttpReceiveResponse(m_request.Get(), nullptr)) {
            // The error code is fetched before anything else, as a later API call could overwrite
            // it.
            m_error = ::GetLastError();
            m_secureFlags = watch.Flags();
            m_failure = WinHttpFailure(m_error, m_secureFlags, m_where);
            return;
        }
        DWORD size = sizeof(m_status);
        ::WinHttpQueryHeaders(m_request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &m_status, &size, WINHTTP_NO_HEADER_INDEX);
        m_answered = true;
    }
    // True once the headers have arrived, whatever the status: a 404 or 500 is an answer too. If
    // false, Failure holds the reason.
    bool Answered() const { return m_answered; }
    DWORD Error() const { return m_error; }
    DWORD SecureFlags() const { return m_secureFlags; }
    DWORD Status() const { return m_status; }
    const std::wstring& Failure() const { return m_failure; }
    const std::wstring& Where() const { return m_where; }
    HINTERNET Request() const { return m_request.Get(); }

private:
    // Members are destroyed in reverse order of declaration, so the request is closed first, then
    // the connection, then the session it came from. Keep this order.
    ScopedInternet m_session;
    ScopedInternet m_connection;
    ScopedInternet m_request;
    std::wstring m_where;
    std::wstring m_failure;
    DWORD m_status = 0;
    // Stays 0 when the failure came before sending, for instance with an unreadable URL, so such a
    // failure is not taken for a TLS one by the probe.
    DWORD m_error = 0;
    DWORD m_secureFlags = 0;
    bool m_answered = false;
};

}  // namespace

// Checks in order that the text is an object, that its schema is known and that its version can be
// parsed. The first check to fail sets problem and returns; valid becomes true only after the
// last. Other keys are ignored.
ReleaseIndex ParseReleaseIndex(const std::string& utf8)
{
    ReleaseIndex index;
    std::string text = utf8;
    // Some editors put a UTF-8 byte order mark in front, which the reader would refuse because the
    // text must start with {. The local copy exists so that it can be removed, and it outlives
    // json, which refers to it.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    FlatJson json(text);
    if (!json.Read()) {
        index.problem = L"it is not a JSON object (" + Widen(json.Problem()) + L")";
        return index;
    }
    if (!json.Has("schema", true)) {
        index.problem = L"it has no number \"schema\"";
        return index;
    }
    const std::string schema = json.Number("schema");
    // Filled in before the check below, so that the caller can see the number even when the schema
    // is refused.
    index.schema = static_cast<unsigned>(std::strtoul(schema.c_str(), nullptr, 10));
    // Compares the text and not the converted number: 1.0 converts to 1 above, yet is refused
    // here.
    if (schema != "1") {
        index.problem = L"its schema " + Widen(schema) + L" is not one this client reads (1)";
        return index;
    }
    index.version = Widen(json.Text("version"));
    unsigned parts[4];
    if (!ParseVersion(index.version, parts)) {
        index.problem = L"its \"version\" is not a four-part version";
        // A refused text is not left behind as if it were a version.
        index.version.clear();
        return index;
    }
    index.valid = true;
    return index;
}

std::wstring BaseOfUpdateUrl(const std::wstring& url)
{
    const std::wstring tail = Settings::kUpdateUrlTail;
    // The size test comes first because the subtraction after it would wrap for an address shorter
    // than the tail. One equal to the tail is refused too, as nothing is left to hold a version.
    if (url.size() <= tail.size() || url.compare(url.size() - tail.size(), tail.size(), tail) != 0)
        return L"";
    const std::wstring rest = url.substr(0, url.size() - tail.size());
    const size_t slash = rest.rfind(L'/');
    if (slash == std::wstring::npos) return L"";
    unsigned parts[4];
    // The last folder must be a version; sharing the tail alone does not make an address one of
    // ours.
    if (!ParseVersion(rest.substr(slash + 1), parts)) return L"";
    return rest.substr(0, slash + 1);
}

// Empty means that the server answered, with whatever status; otherwise the text says what stopped
// the request. At worst it makes six requests: the plain one, four with one check waived and one
// with all four waived.
static std::wstring ProbeHttpAnswerUnbounded(const std::wstring& url, DWORD timeoutMs)
{
    HttpGet get(url, timeoutMs);
    if (get.Answered()) return L"";
    const bool tls =
        get.Error() == ERROR_WINHTTP_SECURE_FAILURE || get.Error() == ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    // Outside TLS there is no certificate to examine, and with flags present the failure text
    // already names the fault.
    if (!tls || get.SecureFlags()) return get.Failure();
    // Some WinHTTP (Wine's) end every certificate fault as a failed handshake, without the flags
    // that say which check failed: the probe asks again, each time waiving one check, and the one
    // whose waiver lets the answer through is the fault. These requests only diagnose: their
    // answers are dropped, and the download itself keeps every check.
    struct Check {
        DWORD waive;
        DWORD flag;
    };
    const Check kChecks[] = {
        {SECURITY_FLAG_IGNORE_UNKNOWN_CA, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
        {SECURITY_FLAG_IGNORE_CERT_CN_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
        {SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
        {SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE},
    };
    for (const Check& check : kChecks) {
        if (HttpGet(url, timeoutMs, check.waive).Answered())
            return L"the TLS check of " + get.Where() + L" failed: " + DescribeSecureFailureFlags(check.flag);
    }
    // Reached when no single waiver helped. A certificate that is both expired and issued for
    // another host fails each of the single tries on its other fault, and is answered only when
    // all checks are waived together.
    DWORD all = 0;
    for (const Check& check : kChecks) all |= check.waive;
    if (HttpGet(url, timeoutMs, all).Answered())
        return L"the TLS check of " + get.Where() + L" failed: its certificate has more than one fault (" +
               DescribeSecureFailureFlags(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA |
                                          WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID |
                                          WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) +
               L": which of them, WinHTTP does not say)";
    // Even with the checks waived there was no answer, so the certificate does not explain it and
    // the first failure is reported.
    return get.Failure();
}

// Sets kind only when the answer says something about the tree: found, not there, or not an index.
// With no answer, a 5xx or a broken read, only failure is filled and kind stays as constructed,
// which JudgeNotFound handles in its default branch.
static IndexFetch FetchReleaseIndexUnbounded(const std::wstring& url, DWORD timeoutMs)
{
    IndexFetch fetch;
    fetch.url = url;
    HttpGet get(url, timeoutMs);
    if (!get.Answered()) {
        fetch.failure = get.Failure();
        return fetch;
    }
    const std::wstring where = get.Where();
    const DWORD status = get.Status();
    fetch.httpStatus = status;
    if (status == 404 || status == 410) {
        fetch.kind = IndexFetch::Kind_NotFound;
        return fetch;
    }
    // Trouble on the server's side says nothing about whether an index exists, so it is kept apart
    // from the other statuses below.
    if (status >= 500) {
        fetch.failure = L"the server at " + where + L" answered HTTP " + std::to_wstring(status);
        return fetch;
    }
    if (status != 200) {
        fetch.kind = IndexFetch::Kind_NotIndex;
        fetch.failure = L"the server answered HTTP " + std::to_wstring(status);
        return fetch;
    }
    std::string body;
    // The size is checked after each block is added, so body can pass the limit by at most one
    // buffer of 4096 bytes before the read stops. Exactly 65536 bytes are still accepted.
    constexpr size_t kMaxIndexBytes = 64 * 1024;
    for (;;) {
        char buffer[4096];
        DWORD read = 0;
        if (!::WinHttpReadData(get.Request(), buffer, sizeof(buffer), &read)) {
            fetch.failure = WinHttpFailure(::GetLastError(), 0, where);
            return fetch;
        }
        // A successful read of zero bytes is how WinHTTP marks the end of the body.
        if (!read) break;
        body.append(buffer, read);
        if (body.size() > kMaxIndexBytes) {
            fetch.kind = IndexFetch::Kind_NotIndex;
            fetch.failure = L"its answer is larger than an index (over 64 KB)";
            return fetch;
        }
    }
    fetch.index = ParseReleaseIndex(body);
    if (!fetch.index.valid) {
        fetch.kind = IndexFetch::Kind_NotIndex;
        fetch.failure = L"its answer (" + std::to_wstring(body.size()) + L" bytes) is no release index: " +
                        fetch.index.problem;
        return fetch;
    }
    fetch.kind = IndexFetch::Kind_Found;
    return fetch;
}

namespace {

// WinHTTP's own time-outs do not hold everywhere (Wine's kept none of them against a server that
// accepts the connection and never answers, over http:// and https://: measured), and a scheduled
// check must end by itself: the
// request runs on a thread of its own, which the caller waits for within a bound and abandons
// after it. The thread owns what it works on, so that an abandoned one touches nothing of the
// caller's.
struct HttpWork {
    std::wstring url;
    DWORD timeoutMs = 0;
    bool fetchIndex = false;
    IndexFetch fetch;
    std::wstring probe;
    // One reference for the caller and one for the thread, both counted from the start so that
    // neither can delete the work while the other still needs it.
    LONG refs = 2;
    void Release()
    {
        // Whoever lets go last deletes the object, so neither side may touch it after its own
        // Release.
        if (::InterlockedDecrement(&refs) == 0) delete this;
    }
};

// Writes its result before Release. The caller reads that result only after seeing the thread end,
// so the fields need no lock.
DWORD WINAPI RunHttpWork(void* parameter)
{
    HttpWork* work = static_cast<HttpWork*>(parameter);
    if (work->fetchIndex) {
        work->fetch = FetchReleaseIndexUnbounded(work->url, work->timeoutMs);
    } else {
        work->probe = ProbeHttpAnswerUnbounded(work->url, work->timeoutMs);
    }
    work->Release();
    return 0;
}

// The whole of one fetch or probe: each of its few requests has timeoutMs per step.
DWORD BoundOf(DWORD timeoutMs, bool fetchIndex)
{
    // A timeoutMs of 10000 gives 40 s for a fetch and 70 s for a probe, which may make six
    // requests. The product is a DWORD, so timeoutMs must stay below about 613 million for it not
    // to wrap.
    return fetchIndex ? 4 * timeoutMs : 7 * timeoutMs;
}

// Runs the work within its bound; false when it did not end in time (the work is then abandoned).
bool RunBounded(HttpWork* work)
{
    // Giving up the handle does not stop the thread: an abandoned one runs on and drops its
    // reference when its request ends.
    System::ScopedHandle thread(::CreateThread(nullptr, 0, RunHttpWork, work, 0, nullptr));
    if (!thread) {
        // No thread to bound it with: run it here rather than not at all.
        RunHttpWork(work);
        // RunHttpWork has already dropped the thread's reference, so the caller's single Release
        // is right on this path as well.
        return true;
    }
    // After a time-out the thread may still be writing its results, so on false the caller must
    // not read fetch or probe.
    return ::WaitForSingleObject(thread.Get(), BoundOf(work->timeoutMs, work->fetchIndex)) == WAIT_OBJECT_0;
}

// Whole seconds, rounded down: 2500 ms is shown as 2 s.
std::wstring NoAnswerWithin(const std::wstring& url, DWORD ms)
{
    return L"no answer from " + url + L" within " + std::to_wstring(ms / 1000) +
           L" s (the connection or its TLS handshake hangs)";
}

}  // namespace

std::wstring ProbeHttpAnswer(const std::wstring& url, DWORD timeoutMs)
{
    HttpWork* work = new HttpWork;
    work->url = url;
    work->timeoutMs = timeoutMs;
    // The text is copied out before Release, which may delete the work. After a time-out the
    // message is built from the arguments, not from the work.
    std::wstring said = RunBounded(work) ? work->probe : NoAnswerWithin(url, BoundOf(timeoutMs, false));
    work->Release();
    return said;
}

IndexFetch FetchReleaseIndex(const std::wstring& url, DWORD timeoutMs)
{
    HttpWork* work = new HttpWork;
    work->url = url;
    work->timeoutMs = timeoutMs;
    work->fetchIndex = true;
    IndexFetch fetch;
    if (RunBounded(work)) {
        fetch = work->fetch;
    } else {
        // Only the address and the reason are set here, so a hanging server is judged like one
        // that gave no answer.
        fetch.url = url;
        fetch.failure = NoAnswerWithin(url, BoundOf(timeoutMs, true));
    }
    work->Release();
    return fetch;
}

// Meant for a job address that has already been answered with 404: it makes no request itself, but
// uses the fetched index to decide what that 404 means for this machine.
NotFoundVerdict JudgeNotFound(const std::wstring& installedVersion, const std::wstring& jobUrl,
                              const IndexFetch& fetch)
{
    NotFoundVerdict verdict;
    const std::wstring base = BaseOfUpdateUrl(jobUrl);
    // If the base cannot be worked out, the message names the whole job address instead.
    const std::wstring tree = base.empty() ? jobUrl : base;
    switch (fetch.kind) {
        case IndexFetch::Kind_Found: {
            unsigned published[4];
            unsigned installed[4];
            // The result needs no check: Kind_Found is set only for an index whose version this
            // same function has accepted.
            ParseVersion(fetch.index.version, published);
            if (!ParseVersion(installedVersion, installed) || CompareVersions(published, installed) > 0) {
                verdict.exitCode = Exit_NotPublished;
                verdict.summary = L"nothing published for this machine's version: the server publishes " +
                                  fetch.index.version + L", but answers HTTP 404 for " + jobUrl +
                                  L" (version " +
                                  (installedVersion.empty() ? L"(unknown)" : installedVersion) + L")";
                return verdict;
            }
            verdict.exitCode = Exit_UpToDate;
            verdict.summary = L"up to date (the server publishes " + fetch.index.version + L")";
            return verdict;
        }
        // In both cases the server did answer, but not with an index, which points to a wrong
        // address rather than a passing fault.
        case IndexFetch::Kind_NotFound:
        case IndexFetch::Kind_NotIndex:
            verdict.exitCode = Exit_NotReleaseTree;
            verdict.summary = L"the server at " + tree +
                              L" is not a release tree: check UpdateBaseUrl (HTTP 404 for " + jobUrl + L"; " +
                              fetch.url +
                              (fetch.kind == IndexFetch::Kind_NotFound ? std::wstring(L" is not there either")
                                                                       : L": " + fetch.failure) +
                              L")";
            return verdict;
        // The index could not be obtained, so the 404 stays unexplained and the verdict is to try
        // again later.
        default:
            verdict.exitCode = Exit_RetryLater;
            verdict.summary = L"the server answered HTTP 404 for " + jobUrl + L", and its release index " +
                              fetch.url + L" could not be fetched: " + fetch.failure;
            return verdict;
    }
}

}  // namespace Client
