/* tif_report.h - the delivery path shared by the two reporters (internal to
 * the platform layer). */
#ifndef TIF_REPORT_H
#define TIF_REPORT_H

#include <stdarg.h>

#include "tif_libframe.h"

#ifdef __cplusplus
extern "C" {
#endif

/* tif_error.cpp */
/* Cheap check the reporters make before touching their arguments. */
int ReportObserverInstalled(void);
/* Formats the message and hands it to the observer, if one is installed.
 * Messages longer than the formatting buffer are cut short. */
void DeliverReport(int is_warning, const char *module, const char *fmt, va_list ap)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 0)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* TIF_REPORT_H */
