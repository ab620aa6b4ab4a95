// The signed fixtures that the security suite's build step makes (tests/unit/security/suite.cmake):
// copies of one test client, signed and unsigned, by the maker and by others, with the root they
// chain to. Every test executable sits beside the folder they land in.
#pragma once

#include <string>

namespace SecurityTest {

// A fixture file made by the build, in security-fixtures\ beside the test executable.
std::wstring Fixture(const wchar_t* name);

}  // namespace SecurityTest
