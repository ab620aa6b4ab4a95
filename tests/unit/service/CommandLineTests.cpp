#include <gtest/gtest.h>

#include "service/ServiceModule.h"
#include "support/TestSupport.h"

namespace {

struct CommandLineCase {
    const wchar_t* commandLine;
    CommandSwitch expected;
};

const CommandLineCase kCases[] = {
    {L"\"C:\\Program Files\\Welko\\WelkoUpdate.exe\"", Switch_None},
    {L"WelkoUpdate.exe /RegServer", Switch_RegServer},
    {L"WelkoUpdate.exe -regserver", Switch_RegServer},
    {L"WelkoUpdate.exe /REGSERVER", Switch_RegServer},
    {L"WelkoUpdate.exe /RegServerNow", Switch_None},
    {L"WelkoUpdate.exe /RegServerX", Switch_None},
    {L"WelkoUpdate.exe /Reg", Switch_None},
    {L"WelkoUpdate.exe /UnregServer", Switch_UnregServer},
    {L"WelkoUpdate.exe /RegServerPerUser", Switch_RegServerPerUser},
    {L"WelkoUpdate.exe -unregserverperuser", Switch_UnregServerPerUser},
    {L"WelkoUpdate.exe /Service", Switch_Service},
    {L"WelkoUpdate.exe -service", Switch_Service},
    {L"WelkoUpdate.exe /Services", Switch_None},
    // Registration names are looked for before "Service", wherever they stand.
    {L"WelkoUpdate.exe /Service /RegServer", Switch_RegServer},
    {L"WelkoUpdate.exe /RegServer /Service", Switch_RegServer},
    {L"WelkoUpdate.exe /Service -UnregServerPerUser", Switch_UnregServerPerUser},
    // Among the registration names the leftmost candidate decides.
    {L"WelkoUpdate.exe /UnregServer /RegServer", Switch_UnregServer},
    {L"WelkoUpdate.exe /RegServer /UnregServer", Switch_RegServer},
    // Tabs end a candidate like spaces do.
    {L"WelkoUpdate.exe\t/RegServer\t/x", Switch_RegServer},
    // The start argument COM passes to the service is no switch of the process.
    {L"WelkoUpdate.exe /ComService", Switch_None},
    // A hyphen in the program path starts a candidate that matches nothing...
    {L"C:\\my-tools\\WelkoUpdate.exe", Switch_None},
    // ...unless the rest of the path happens to be a switch name, as here.
    {L"C:\\tools\\-Service", Switch_Service},
    {L"C:\\tools/Service\\WelkoUpdate.exe", Switch_None},
    {L"", Switch_None},
    // A request for the usage, after the program path, when no switch is on the line.
    {L"WelkoUpdate.exe /?", Switch_Help},
    {L"WelkoUpdate.exe -h", Switch_Help},
    {L"WelkoUpdate.exe /HELP", Switch_Help},
    {L"WelkoUpdate.exe /ComService -Help", Switch_Help},
    {L"WelkoUpdate.exe /?x", Switch_None},
    {L"WelkoUpdate.exe /hx", Switch_None},
    {L"WelkoUpdate.exe /? /RegServer", Switch_RegServer},
    {L"WelkoUpdate.exe /Service -h", Switch_Service},
    {L"\"C:\\x -h\\WelkoUpdate.exe\"", Switch_None},
    {L"\"C:\\x -h y\\WelkoUpdate.exe\" /?", Switch_Help},
    {L"C:\\tools\\-?", Switch_None},
};

TEST(CommandLine, FindsTheSwitchThatDecides)
{
    for (const auto& c : kCases) {
        EXPECT_EQ(c.expected, FindCommandSwitch(c.commandLine)) << TestSupport::Narrow(c.commandLine);
    }
}

TEST(CommandLine, NoSwitchMeansTheProcessGoesOnToRun)
{
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(_AtlModule.ParseCommandLine(L"WelkoUpdate.exe /ComService /Embedding", &hr));
    EXPECT_EQ(S_OK, hr);
}

TEST(CommandLine, UsageRequestEndsTheProcessWithSuccess)
{
    HRESULT hr = E_FAIL;
    EXPECT_FALSE(_AtlModule.ParseCommandLine(L"WelkoUpdate.exe /?", &hr));
    EXPECT_EQ(S_OK, hr);
}

}  // namespace
