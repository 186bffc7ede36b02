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
/* Cheap check the reporters make before touching their arguments: 1 when
 * either observer is installed. */
int ReportObserverInstalled(void);
/* Formats the message and hands it to the observers that are installed.
 * Messages longer than the formatting buffer are cut short. */
void DeliverReport(int is_warning, PavrotError code, const char *module, const char *fmt,
                   va_list ap)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 0)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* TIF_REPORT_H */
