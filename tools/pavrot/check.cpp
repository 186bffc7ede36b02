// check.cpp - pavrot check: reads every row of every directory of every TIFF under the paths.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool.h"

namespace tool {

namespace {

namespace fs = std::filesystem;

// The extension is lowered before comparing, so "SCAN.TIF" matches as well as "scan.tif".
bool HasTiffName(const fs::path &p) {
    std::string ext = p.extension().string();
    // tolower is undefined for negative values other than EOF, hence the unsigned char parameter:
    // a byte above 127 is negative where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".tif" || ext == ".tiff";
}

// Accepts the classic TIFF signature in either byte order. Both signatures contain a zero byte,
// where a string comparison would stop, so memcmp is used. A file that cannot be opened or has
// fewer than four bytes gives false.
bool HasTiffHeader(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    char b[4] = {};
    if (!in.read(b, 4)) return false;
    return (std::memcmp(b, "II*\0", 4) == 0) || (std::memcmp(b, "MM\0*", 4) == 0);
}

// Files named on the command line are all checked; in the folders under
// them, the files named .tif or .tiff and those that begin like a TIFF.
std::vector<std::string> Collect(const std::vector<std::string> &paths) {
    std::vector<std::string> files;
    for (const std::string &p : paths) {
        std::error_code ec;
        // A path that does not exist or cannot be examined gives false here too, so it joins the
        // list and is left to CheckFile.
        if (!fs::is_directory(p, ec)) {
            files.push_back(p);
            continue;
        }
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(
                 p, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // A separate error code lets an entry of unreadable type be skipped; an error in ec
            // would end the whole walk.
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            if (HasTiffName(it->path()) || HasTiffHeader(it->path()))
                found.push_back(it->path().string());
        }
        // Collect runs before any worker starts, so a broken walk ends the command instead of
        // checking a partial list.
        if (ec) throw ToolError(p, "cannot walk the folder: " + ec.message());
        // Directory iteration has no specified order. Sorting each folder's files on their own
        // makes the list repeatable and keeps the operands in the order given.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

// Shared by all workers and read by the progress thread while they run, so each counter is atomic.
struct Totals {
    std::atomic<uint64_t> files{0};
    std::atomic<uint64_t> directories{0};
    std::atomic<uint64_t> rows{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> problems{0};
};

// The bands of whole strips decoded at once by the files split across
// threads take at most this many bytes together.
constexpr uint64_t kMaxBandBytes = 64u << 20;

// Reads one file whole, on `threads` threads for each band of strips of at
// most band_bytes (1: row by row); returns its problem lines.
std::vector<std::string> CheckFile(const std::string &path, Totals &totals, unsigned threads,
                                   uint64_t band_bytes) {
    // Kept from one directory to the next: each page of a fresh buffer
    // costs a fault when first written, in all about as much time as
    // decoding the rows of a fast codec.
    std::vector<uint8_t> band;
    CurrentFile current(path);
    std::vector<std::string> problems;
    // The failure's category closes the line, for scripts that sort the
    // damaged files from those the library cannot read.
    auto problem = [&](const std::string &where, const pavrot::Error &e) {
        problems.push_back(path + ": " + where + Reason(e, path) + " [" +
                           PavrotErrorName(e.code()) + "]");
    };
    try {
        pavrot::File f = pavrot::File::wide(path);
        std::vector<uint8_t> row;
        for (;;) {
            totals.directories++;
            const TIFFGeometry g = f.geometry();
            const uint16_t planes = g.planes;
            row.resize(std::max<size_t>(static_cast<size_t>(g.row_bytes), 1));
            // The rest of a directory whose row failed is not read: the rows
            // that follow share its strip.
            bool failed = false;
            // Rows decoded by bands on several threads are counted here.
            uint32_t band_rows = 0;
            const uint32_t strip_rows =
                g.rows_per_strip == 0 || g.rows_per_strip > g.length ? g.length : g.rows_per_strip;
            if (threads > 1 && g.row_bytes > 0 &&
                uint64_t{strip_rows} * g.row_bytes <= band_bytes) {
                const uint64_t strips = band_bytes / (uint64_t{strip_rows} * g.row_bytes);
                band_rows =
                    static_cast<uint32_t>(std::min<uint64_t>(strips * strip_rows, g.length));
                if (band.size() < band_rows * g.row_bytes)
                    band.resize(static_cast<size_t>(band_rows * g.row_bytes));
            }
            // A band that fails or reports anything is read again row by
            // row, for its reports to come in the rows' order and a failure
            // to name its row.
            auto band_reads = [&](uint16_t p, uint32_t r) {
                if (band_rows == 0 || r % band_rows != 0) return false;
                const uint32_t n = std::min(band_rows, g.length - r);
                WatchedBand watched;
                try {
                    f.read_rows_threads(std::span<uint8_t>(band.data(), n * g.row_bytes), r, n, p,
                                        static_cast<uint16_t>(threads));
                } catch (const pavrot::Error &) {
                    return false;
                }
                if (watched.reported()) return false;
                totals.rows += n;
                totals.bytes += n * g.row_bytes;
                return true;
            };
            for (uint16_t p = 0; p < planes && !failed; p++)
                for (uint32_t r = 0; r < g.length && !failed; r++) {
                    if (band_reads(p, r)) {
                        r += std::min(band_rows, g.length - r) - 1;
                        continue;
                    }
                    try {
                        f.read_rows(row, r, 1, p);
                    } catch (const pavrot::Error &e) {
                        problem("directory " + std::to_string(f.directory_index()) + ", row " +
                                    std::to_string(r) +
                                    (planes > 1 ? ", plane " + std::to_string(p) : "") + ": ",
                                e);
                        failed = true;
                        continue;
                    }
                    totals.rows++;
                    totals.bytes += g.row_bytes;
                }
            uint16_t index = f.directory_index();
            try {
                if (!f.next_directory()) break;
            } catch (const pavrot::Error &e) {
                problem("after directory " + std::to_string(index) + ": ", e);
                break;
            }
        }
    } catch (const pavrot::Error &e) {
        problem("", e);
    }
    totals.files++;
    totals.problems += problems.size();
    return problems;
}

} // namespace

const char *CheckUsage() {
    return "usage: pavrot check [-j N] PATH...\n"
           "\n"
           "Reads every row of every directory of every TIFF file under the paths\n"
           "(folders are walked: files named .tif or .tiff and files that begin like a\n"
           "TIFF), N files at a time.  Prints one line per problem and a summary; exits\n"
           "with 1 when there was a problem.  Each problem line ends with the failure's\n"
           "category in brackets: [data] (a damaged file), [unsupported], [limit] (of the\n"
           "library), [memory], [io] or [call].\n"
           "\n"
           "  -j N   files read at once (default: one per core); fewer files than N\n"
           "         share the N threads, each file's rows read on its share\n";
}

int Check(Args &args) {
    args.parse({}, {"-j"});
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const long jobs = args.number("-j", 1, 1024, cores);
    if (args.operands().empty()) throw UsageError("check takes one or more files or folders");
    const std::vector<std::string> files = Collect(args.operands());

    Totals totals;
    std::atomic<size_t> next{0};
    std::mutex out_lock;
    const auto start = std::chrono::steady_clock::now();
    // As many files as threads or more: each is read by one thread.  Fewer:
    // each file's bands are read on its share of the threads, the first
    // files taking one more when they do not divide evenly.
    const size_t n = files.size(), j = static_cast<size_t>(jobs);
    const auto threads_for = [&](size_t i) {
        return static_cast<unsigned>(n >= j ? 1 : j / n + (i < j % n ? 1 : 0));
    };
    const uint64_t band_bytes = n == 0 ? 0 : kMaxBandBytes / n;
    auto worker = [&] {
        for (size_t i; (i = next++) < files.size();) {
            std::vector<std::string> lines =
                CheckFile(files[i], totals, threads_for(i), band_bytes);
            std::lock_guard<std::mutex> hold(out_lock);
            for (const std::string &line : lines)
                std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> threads;
    const size_t count =
        std::min<size_t>(static_cast<size_t>(jobs), std::max<size_t>(files.size(), 1));
    for (size_t t = 0; t < count; t++)
        threads.emplace_back(worker);

    // The progress line, redrawn while the workers run.
    std::mutex done_lock;
    std::condition_variable done_signal;
    bool done = false;
    std::thread progress([&] {
        std::unique_lock<std::mutex> hold(done_lock);
        while (!done_signal.wait_for(hold, std::chrono::milliseconds(200), [&] { return done; }))
            ShowProgress(std::to_string(totals.files.load()) + "/" + std::to_string(files.size()) +
                         " files, " + std::to_string(totals.problems.load()) + " problems");
    });
    for (auto &t : threads)
        t.join();
    {
        std::lock_guard<std::mutex> hold(done_lock);
        done = true;
    }
    done_signal.notify_one();
    progress.join();
    ClearProgress();

    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mb_per_s =
        seconds > 0 ? static_cast<double>(totals.bytes.load()) / 1e6 / seconds : 0;
    std::printf("%llu files, %llu directories, %llu rows, %llu problems, %.1f MB/s\n",
                static_cast<unsigned long long>(totals.files.load()),
                static_cast<unsigned long long>(totals.directories.load()),
                static_cast<unsigned long long>(totals.rows.load()),
                static_cast<unsigned long long>(totals.problems.load()), mb_per_s);
    return totals.problems.load() == 0 ? kExitOk : kExitFailed;
}

} // namespace tool
