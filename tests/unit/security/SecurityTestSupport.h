// What the signature tests share: the signed fixtures the build made, the test root that makes them
// trusted (installed for the whole run), and the debug log's new lines.
#pragma once

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/SecurityFixtures.h"

namespace SecurityTest {

// The texts (without headers) of the debug-log lines written since the mark was taken.
class LogMark {
public:
    LogMark();
    std::vector<std::wstring> NewLines() const;

private:
    TestSupport::LogSince m_since;
};

}  // namespace SecurityTest
