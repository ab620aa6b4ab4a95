// The release index at the base of an update tree (<base>release-index.json, written by the release
// tool): what the server publishes, asked for when BITS ends with 404, so that "up to date" is said
// only when the server confirms it.
#pragma once

#include <windows.h>

#include <string>

#include "resources/SettingsContract.h"

namespace Client {

using Settings::kReleaseIndexName;

struct ReleaseIndex {
    bool valid = false;
    unsigned schema = 0;
    std::wstring version;  // "a.b.c.d"
    std::wstring problem;  // why the text is no index, when !valid
};
// Reads the UTF-8 JSON object; needs "schema" 1 and a four-part "version", ignores other keys.
ReleaseIndex ParseReleaseIndex(const std::string& utf8);

struct IndexFetch {
    enum Kind {
        Kind_Found,     // HTTP 200 with a valid index
        Kind_NotFound,  // HTTP 404 (or 410): no index at the base
        Kind_NotIndex,  // an answer that is no index (another status, or a body that is not one)
        Kind_Failed,    // no answer: connection, name, TLS or time-out; failure says which
    } kind = Kind_Failed;
    std::wstring url;
    DWORD httpStatus = 0;
    ReleaseIndex index;
    std::wstring failure;  // Kind_Failed and Kind_NotIndex: in words
};
// GETs url with WinHTTP (the machine's proxy and its trust), bounded by timeoutMs for each step
// and 64 KB of body.
IndexFetch FetchReleaseIndex(const std::wstring& url, DWORD timeoutMs = 5000);

// The tree's base of an update address <base><version>/en/upgrade, or empty when url has not
// that form.
std::wstring BaseOfUpdateUrl(const std::wstring& url);

// What a 404 for the installed version's address means, given what the index said.
struct NotFoundVerdict {
    int exitCode = 0;      // 15, 16, 17 or 18
    std::wstring summary;  // one line for stdout (15) or the message for stderr (others)
};
NotFoundVerdict JudgeNotFound(const std::wstring& installedVersion, const std::wstring& jobUrl,
                              const IndexFetch& fetch);

}  // namespace Client

namespace Client {
// The certificate checks that failed, from WinHTTP's secure-failure flags, in words.
std::wstring DescribeSecureFailureFlags(DWORD flags);
// One GET of url, as far as the answer's headers: empty when an HTTP answer came (whatever its
// status), else what stopped it (name, connection, TLS check, time-out) in words.
std::wstring ProbeHttpAnswer(const std::wstring& url, DWORD timeoutMs = 5000);
}  // namespace Client
