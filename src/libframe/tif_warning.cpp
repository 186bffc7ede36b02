// tif_warning.cpp - the warning reporter.
#include "tif_report.h"

namespace {
// Each thread starts with warnings on, and silencing one leaves the others reporting.
thread_local bool warnings_off = false;
} // namespace

extern "C" void SetThreadWarningsOff(int off) {
    warnings_off = off != 0;
}

extern "C" void TIFFWarning(const char *module, const char *fmt, ...) {
    // Tested before va_start, so this early return owes no va_end.
    if (warnings_off || !ReportObserverInstalled()) return;
    va_list ap;
    va_start(ap, fmt);
    DeliverReport(1, PAVROT_ERROR_NONE, module, fmt, ap);
    va_end(ap);
}
