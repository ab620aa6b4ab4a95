/*
 * Reads the debug log back as text for tests. A googletest environment deletes the old log and
 * sets up the new one before the first test, and a LogSince remembers how long the file was when
 * it was made. Each query reads the whole file again and looks only past that point, so lines
 * written between two queries show up in the second.
 */
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace TestSupport {

namespace {

// A static inside a function is ready on first use, whatever the order in which namespace-scope
// objects of other source files are initialised.
std::wstring& RunLogPath()
{
    static std::wstring path;
    return path;
}

class RunDebugLogEnvironment : public ::testing::Environment {
public:
    explicit RunDebugLogEnvironment(std::wstring fileName) : m_fileName(std::move(fileName)) {}
    void SetUp() override
    {
        RunLogPath() = ExecutableFolder() + L"\\" + m_fileName;
        ::DeleteFileW(RunLogPath().c_str());
        ConfigureProcessDebugLog(RunLogPath());
    }

private:
    const std::wstring m_fileName;
};

}  // namespace

bool CaptureRunDebugLog(const std::wstring& fileName)
{
    ::testing::AddGlobalTestEnvironment(new RunDebugLogEnvironment(fileName));
    // The value carries no result; it lets a suite make this call as the initialiser of a
    // namespace-scope constant.
    return true;
}

const std::wstring& RunDebugLogPath()
{
    return RunLogPath();
}

LogSince::LogSince() : LogSince(RunDebugLogPath()) {}

LogSince::LogSince(const std::wstring& path) : m_path(path), m_from(ReadUtf16File(path).size()) {}

size_t LogSince::Count(const std::wstring& text) const
{
    const std::wstring log = ReadUtf16File(m_path);
    size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = log.find(text, m_from); pos != std::wstring::npos; pos = log.find(text, pos + 1))
        ++count;
    return count;
}

std::vector<std::wstring> LogSince::Texts() const
{
    const std::wstring all = ReadUtf16File(m_path);
    std::vector<std::wstring> texts;
    size_t start = m_from;
    while (start < all.size()) {
        size_t end = all.find(L"\r\n", start);
        if (end == std::wstring::npos) end = all.size();
        const std::wstring line = all.substr(start, end - start);
        // "[time] [name][pid:tid]text": the text follows the bracket that closes the thread field.
        const size_t fields = line.find(L"][");
        // In "[t] [n][12:34]done [x]" the search starts behind "][" and stops at the bracket after
        // 34, which leaves "done [x]". A line without such a header is kept whole.
        const size_t text = fields == std::wstring::npos ? std::wstring::npos : line.find(L']', fields + 2);
        texts.push_back(text == std::wstring::npos ? line : line.substr(text + 1));
        start = end + 2;
    }
    return texts;
}

}  // namespace TestSupport
