// reports.h - collects what the library reports while a test runs.
#pragma once

#include <string>
#include <vector>

#include "pavrot_ops.h"

struct Report {
    bool warning;
    std::string module; // "(null)" when the library passed no module
    std::string message;
    PavrotError code = PAVROT_ERROR_NONE;
};

// Installs the report observer that receives the categories for its
// lifetime and keeps every report.
class ReportCollector {
  public:
    ReportCollector();
    ~ReportCollector();
    ReportCollector(const ReportCollector &) = delete;
    ReportCollector &operator=(const ReportCollector &) = delete;

    const std::vector<Report> &all() const { return reports_; }
    std::vector<Report> errors() const;
    std::vector<Report> warnings() const;
    // True when some report's message equals text exactly.
    bool has(const std::string &text) const;
    // True when some report has exactly this module and message.
    bool has(const std::string &module, const std::string &text) const;
    void clear() { reports_.clear(); }
    // Every report on its own line, for failure output.
    std::string dump() const;

  private:
    static void observe(void *context, int is_warning, PavrotError code, const char *module,
                        const char *message);
    std::vector<Report> reports_;
};
