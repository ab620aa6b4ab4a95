// Where the installer of the newest client is downloaded from.
#pragma once

#include <string>

namespace Jobs {

// The update server's base URL, an HTTP URL whose path is "/ui/0/". Fixed when the product is
// built (WELKO_UPDATE_BASE_URL); only a build made for the integration tests (WELKO_TEST_HOOKS)
// lets the tests point it at their local server.
std::wstring UpdateBaseUrl();

// base + "major.minor.build.revision" + "/en/upgrade".
std::wstring BuildUpdateUrl(const std::wstring& base, unsigned major, unsigned minor, unsigned build,
                            unsigned revision);

}  // namespace Jobs
