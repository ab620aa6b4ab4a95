// The service module's suite writes its whole run's debug log to unit_service.log; the tests read
// it back through TestSupport::LogSince (support/LogCapture.h).
#include "support/LogCapture.h"

namespace {

const bool g_runLog = TestSupport::CaptureRunDebugLog(L"unit_service.log");

}  // namespace
