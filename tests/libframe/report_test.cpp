// report_test.cpp - the two reporters and the observer they deliver to.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reports.h"
#include "tif_libframe.h"

namespace {

// Each test installs an observer, sends messages through TIFFError and TIFFWarning, and checks
// what arrived. The first three use a ReportCollector, which keeps the reports in order for lookup
// by index or by module and text; the threaded test registers its own callback through
// SetReportObserver and only counts.
TEST(Reporters, FormatAndHandOverModuleAndText) {
    ReportCollector reports;
    TIFFError(nullptr, PAVROT_ERROR_DATA, "file.tif", "Not a TIFF file, bad magic number %d (0x%x)",
              16961, 0x4241u);
    // The null here is the module, which the collector shows as "(null)"; "a.tif" is merely the
    // first format argument.
    TIFFWarning(nullptr, "%s: unknown field with tag %d (0x%x) ignored", "a.tif", 700, 700u);
    // 4000000000 is above the signed 32-bit maximum, so a signed conversion would print a negative
    // number.
    TIFFError(nullptr, PAVROT_ERROR_CALL, "TIFFGetField", "%lu: bad",
              static_cast<unsigned long>(4000000000u));
    ASSERT_EQ(reports.all().size(), 3u) << reports.dump();
    EXPECT_FALSE(reports.all()[0].warning);
    EXPECT_TRUE(reports.has("file.tif", "Not a TIFF file, bad magic number 16961 (0x4241)"));
    EXPECT_TRUE(reports.all()[1].warning);
    EXPECT_TRUE(reports.has("(null)", "a.tif: unknown field with tag 700 (0x2bc) ignored"));
    EXPECT_TRUE(reports.has("TIFFGetField", "4000000000: bad"));
    // The categories come along; a warning has none.
    EXPECT_EQ(reports.all()[0].code, PAVROT_ERROR_DATA);
    EXPECT_EQ(reports.all()[1].code, PAVROT_ERROR_NONE);
    EXPECT_EQ(reports.all()[2].code, PAVROT_ERROR_CALL);
}

TEST(Reporters, WithoutObserverNothingIsFormatted) {
    std::vector<Report> seen;
    {
        ReportCollector reports;
        TIFFError(nullptr, PAVROT_ERROR_DATA, nullptr, "first");
        // Copied out because the collector, and its list with it, ends with this scope.
        seen = reports.all();
    }
    // With the observer gone the arguments are not even looked at: a
    // pointer that would fault if formatted passes harmlessly.
    const char *unreadable = reinterpret_cast<const char *>(uintptr_t{1});
    TIFFError(nullptr, PAVROT_ERROR_DATA, nullptr, "%s", unreadable);
    TIFFWarning(nullptr, "%s", unreadable);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "first");
}

TEST(Reporters, OverlongMessagesAreCutShortSafely) {
    ReportCollector reports;
    std::string huge(100000, 'x');
    TIFFError(nullptr, PAVROT_ERROR_IO, huge.c_str(), "%s: Cannot open", huge.c_str());
    ASSERT_EQ(reports.all().size(), 1u);
    const Report &r = reports.all()[0];
    EXPECT_EQ(r.module, huge); // the module is handed over as it is
    EXPECT_GT(r.message.size(), 4000u);
    EXPECT_LT(r.message.size(), huge.size());
    // Nothing but x is left, so the cut fell inside the expanded name and the ": Cannot open"
    // after it was dropped.
    EXPECT_EQ(r.message.find_first_not_of('x'), std::string::npos);
}

// Atomic because the four reporting threads bump the same counters without a lock.
struct Counter {
    std::atomic<int> errors{0};
    std::atomic<int> warnings{0};
    std::atomic<int> wrong{0};
};

void Count(void *context, int is_warning, const char *module, const char *message) {
    auto *c = static_cast<Counter *>(context);
    (is_warning ? c->warnings : c->errors)++;
    // The null test comes first since building a std::string from a null pointer is undefined. A
    // text that doesn't match its own module, say "thread1 42" under "thread2", means two threads'
    // reports got mixed.
    if (module == nullptr || std::string(message) != std::string(module) + " 42") c->wrong++;
}

TEST(Reporters, ManyThreadsReportAtOnce) {
    Counter counter;
    SetReportObserver(&Count, &counter);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string module = "thread" + std::to_string(t);
            for (int i = 0; i < 500; i++) {
                TIFFError(nullptr, PAVROT_ERROR_DATA, module.c_str(), "%s %d", module.c_str(), 42);
                TIFFWarning(module.c_str(), "%s %d", module.c_str(), 42);
            }
        });
    for (auto &t : threads)
        t.join();
    // Counter lives on this stack frame, so the observer is taken out before it goes, and only
    // after the joins, so that no report is missed.
    SetReportObserver(nullptr, nullptr);
    // 4 threads times 500 rounds, with one error and one warning in each round.
    EXPECT_EQ(counter.errors, 2000);
    EXPECT_EQ(counter.warnings, 2000);
    EXPECT_EQ(counter.wrong, 0);
}

} // namespace
