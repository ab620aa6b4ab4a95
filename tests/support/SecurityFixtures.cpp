#include "support/SecurityFixtures.h"

#include "support/TestSupport.h"

namespace SecurityTest {

std::wstring Fixture(const wchar_t* name)
{
    return TestSupport::ExecutableFolder() + L"\\security-fixtures\\" + name;
}

}  // namespace SecurityTest
