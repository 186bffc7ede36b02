// tif_error.cpp - the error reporter, the failure categories, and the observers both reporters
// deliver to.
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "tif_report.h"

namespace {

// The observers are read on every report from any thread; the atomics let
// the common case (no observer) return without locking.  Delivery holds the
// lock so that uninstalling waits for reports in flight, and the lock is
// recursive so an observer may itself report or swap an observer.
std::atomic<ReportObserver> installed_observer{nullptr};
void *installed_context = nullptr;
std::atomic<ReportCodeObserver> installed_code_observer{nullptr};
void *installed_code_context = nullptr;
std::recursive_mutex observer_lock;

// Room for a long path and its message; longer text is cut short rather
// than allocated, so reporting never disturbs the heap or its fault seam.
constexpr size_t kMessageRoom = 4352;

// The last failure of this thread that had no handle to keep it.
thread_local PavrotError thread_last_error = PAVROT_ERROR_NONE;

} // namespace

extern "C" void SetReportObserver(ReportObserver observer, void *context) {
    std::lock_guard<std::recursive_mutex> hold(observer_lock);
    installed_context = context;
    installed_observer.store(observer, std::memory_order_release);
}

extern "C" void SetReportCodeObserver(ReportCodeObserver observer, void *context) {
    std::lock_guard<std::recursive_mutex> hold(observer_lock);
    installed_code_context = context;
    installed_code_observer.store(observer, std::memory_order_release);
}

extern "C" int ReportObserverInstalled(void) {
    return installed_observer.load(std::memory_order_acquire) != nullptr ||
           installed_code_observer.load(std::memory_order_acquire) != nullptr;
}

extern "C" void DeliverReport(int is_warning, PavrotError code, const char *module, const char *fmt,
                              va_list ap) {
    std::lock_guard<std::recursive_mutex> hold(observer_lock);
    ReportObserver observer = installed_observer.load(std::memory_order_acquire);
    ReportCodeObserver code_observer = installed_code_observer.load(std::memory_order_acquire);
    if (observer == nullptr && code_observer == nullptr) return;
    std::array<char, kMessageRoom> text;
    if (std::vsnprintf(text.data(), text.size(), fmt, ap) < 0) text[0] = '\0';
    if (observer != nullptr) observer(installed_context, is_warning, module, text.data());
    // The first observer may have installed another one.
    code_observer = installed_code_observer.load(std::memory_order_acquire);
    if (code_observer != nullptr)
        code_observer(installed_code_context, is_warning, code, module, text.data());
}

extern "C" void SetThreadLastError(PavrotError code) {
    thread_last_error = code;
}

extern "C" PavrotError TIFFLastError(const TIFF *tif) {
    if (tif == nullptr) return thread_last_error;
    return static_cast<PavrotError>(tif->last_error);
}

extern "C" const char *PavrotErrorName(PavrotError code) {
    switch (code) {
    case PAVROT_ERROR_NONE:
        return "none";
    case PAVROT_ERROR_DATA:
        return "data";
    case PAVROT_ERROR_UNSUPPORTED:
        return "unsupported";
    case PAVROT_ERROR_LIMIT:
        return "limit";
    case PAVROT_ERROR_MEMORY:
        return "memory";
    case PAVROT_ERROR_IO:
        return "io";
    case PAVROT_ERROR_CALL:
        return "call";
    }
    return "unknown";
}

extern "C" void TIFFError(TIFF *tif, PavrotError code, const char *module, const char *fmt, ...) {
    if (code != SAME_AS_CAUSE) {
        if (tif != nullptr)
            tif->last_error = static_cast<uint8_t>(code);
        else
            thread_last_error = code;
    } else {
        code = TIFFLastError(tif);
    }
    if (!ReportObserverInstalled()) return;
    va_list ap;
    va_start(ap, fmt);
    DeliverReport(0, code, module, fmt, ap);
    va_end(ap);
}
