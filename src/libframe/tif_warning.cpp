// tif_warning.cpp - the warning reporter.
#include "tif_report.h"

extern "C" void TIFFWarning(const char *module, const char *fmt, ...) {
    if (!ReportObserverInstalled()) return;
    va_list ap;
    va_start(ap, fmt);
    DeliverReport(1, PAVROT_ERROR_NONE, module, fmt, ap);
    va_end(ap);
}
