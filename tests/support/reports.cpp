// reports.cpp - the report collector behind the tests' message checks.
#include "reports.h"

#include "tif_libframe.h"

// Registers this object as the observer's context, so that what the library reports reaches
// observe() and is appended to reports_, which the queries filter or search in order of arrival.
ReportCollector::ReportCollector() {
    SetReportCodeObserver(&ReportCollector::observe, this);
}

ReportCollector::~ReportCollector() {
    // The observer holds a plain pointer to this object, so it must be cleared before the object
    // goes. An observer set earlier is not put back.
    SetReportCodeObserver(nullptr, nullptr);
}

void ReportCollector::observe(void *context, int is_warning, PavrotError code, const char *module,
                              const char *message) {
    auto *self = static_cast<ReportCollector *>(context);
    self->reports_.push_back({is_warning != 0, module ? module : "(null)", message, code});
}

std::vector<Report> ReportCollector::errors() const {
    std::vector<Report> out;
    for (const auto &r : reports_)
        if (!r.warning) out.push_back(r);
    return out;
}

std::vector<Report> ReportCollector::warnings() const {
    std::vector<Report> out;
    for (const auto &r : reports_)
        if (r.warning) out.push_back(r);
    return out;
}

bool ReportCollector::has(const std::string &text) const {
    for (const auto &r : reports_)
        if (r.message == text) return true;
    return false;
}

bool ReportCollector::has(const std::string &module, const std::string &text) const {
    for (const auto &r : reports_)
        if (r.module == module && r.message == text) return true;
    return false;
}

std::string ReportCollector::dump() const {
    std::string out;
    // Only errors show their category's name; warnings carry just module and message.
    for (const auto &r : reports_)
        out += (r.warning ? std::string("warning [")
                          : std::string("error ") + PavrotErrorName(r.code) + " [") +
               r.module + "] " + r.message + "\n";
    return out;
}
