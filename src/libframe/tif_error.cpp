// tif_error.cpp - the error reporter and the observer that both reporters deliver to.
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "tif_report.h"

namespace {

// The observer is read on every report from any thread; the atomic lets the
// common case (no observer) return without locking.  Delivery holds the
// lock so that uninstalling waits for reports in flight, and the lock is
// recursive so an observer may itself report or swap the observer.
std::atomic<ReportObserver> installed_observer{nullptr};
void *installed_context = nullptr;
std::recursive_mutex observer_lock;

// Room for a long path and its message; longer text is cut short rather
// than allocated, so reporting never disturbs the heap or its fault seam.
constexpr size_t kMessageRoom = 4352;

} // namespace

extern "C" void SetReportObserver(ReportObserver observer, void *context) {
    std::lock_guard<std::recursive_mutex> hold(observer_lock);
    installed_context = context;
    installed_observer.store(observer, std::memory_order_release);
}

extern "C" int ReportObserverInstalled(void) {
    return installed_observer.load(std::memory_order_acquire) != nullptr;
}

extern "C" void DeliverReport(int is_warning, const char *module, const char *fmt, va_list ap) {
    std::lock_guard<std::recursive_mutex> hold(observer_lock);
    ReportObserver observer = installed_observer.load(std::memory_order_acquire);
    if (observer == nullptr) return;
    std::array<char, kMessageRoom> text;
    if (std::vsnprintf(text.data(), text.size(), fmt, ap) < 0) text[0] = '\0';
    observer(installed_context, is_warning, module, text.data());
}

extern "C" void TIFFError(const char *module, const char *fmt, ...) {
    if (!ReportObserverInstalled()) return;
    va_list ap;
    va_start(ap, fmt);
    DeliverReport(0, module, fmt, ap);
    va_end(ap);
}
