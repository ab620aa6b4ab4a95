// What the signature and client-version tests share: the signed fixtures the build made, the
// test root that makes them trusted (installed for the whole run), and the debug log's new lines.
#pragma once

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace SecurityTest {

// A fixture file made by the build, in security-fixtures\ beside the test executable.
std::wstring Fixture(const wchar_t* name);

// The texts (without headers) of the debug-log lines written since the mark was taken.
class LogMark {
public:
    LogMark();
    std::vector<std::wstring> NewLines() const;

private:
    TestSupport::LogSince m_since;
};

}  // namespace SecurityTest
