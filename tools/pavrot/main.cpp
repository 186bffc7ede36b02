// main.cpp - the pavrot tool: subcommands info, convert, create and check over the library.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "tool.h"

namespace tool {

namespace {

// Guards standard error (messages and the progress line) and keeps message
// lines in step with standard output.
std::mutex &OutputLock() {
    // A function-local static is built on first use and shared by every caller, so the mutex is
    // ready however early a message is printed.
    static std::mutex lock;
    return lock;
}
// True while a progress line without a newline stands on the terminal. Read and written only with
// OutputLock held.
bool progress_shown = false;

// Borrowed from the innermost CurrentFile on this thread, and null on a thread that has none.
thread_local const std::string *current_file = nullptr;

// Cuts a leading "FILE: " only if text remains after it: for file "a.tif", "a.tif: bad" (10
// characters, more than 5 + 2) becomes "bad", while a bare "a.tif: " stays whole.
std::string WithoutFileName(std::string text, const std::string &file) {
    if (!file.empty() && text.size() > file.size() + 2 && text.compare(0, file.size(), file) == 0 &&
        text.compare(file.size(), 2, ": ") == 0)
        text.erase(0, file.size() + 2);
    return text;
}

// The bands being read on several threads, each on the thread that reads
// it, and the one this thread reads.
std::mutex watch_lock;
// The pointers are not owned: each band adds itself when built and removes itself when destroyed.
// watch_lock guards this list and every band's reported_.
std::vector<WatchedBand *> watched_bands;
// Holds one band and keeps no previous one, so a thread must not nest WatchedBand objects.
thread_local WatchedBand *own_band = nullptr;

void PrintReport(const pavrot::Report &report) {
    // Note has released watch_lock by the time it returns, so that lock is never held together
    // with OutputLock.
    if (WatchedBand::Note()) return;
    const std::string file = current_file != nullptr ? *current_file : std::string();
    // Messages that carry no module begin with the file name themselves.
    std::string text = WithoutFileName(report.message, file);
    // An operation's name is part of the message; the file name is not
    // repeated.
    if (!report.module.empty() && report.module != file) text = report.module + ": " + text;
    // Added last so that it stands in front of the module: "warning: MODULE: text".
    if (report.warning) text = "warning: " + text;
    PrintMessage(file, text);
}

} // namespace

// Keeps the address, not a copy, so the string must outlive this object; a temporary would leave
// current_file dangling.
CurrentFile::CurrentFile(const std::string &path) : previous_(current_file) {
    current_file = &path;
}
// Putting the previous name back lets these objects nest, provided they end in reverse order on
// the thread that made them.
CurrentFile::~CurrentFile() {
    current_file = previous_;
}

WatchedBand::WatchedBand() {
    std::lock_guard<std::mutex> hold(watch_lock);
    watched_bands.push_back(this);
    own_band = this;
}
// Must run on the thread that built the band, because own_band belongs to that thread; elsewhere
// the builder would keep a pointer to a dead object.
WatchedBand::~WatchedBand() {
    std::lock_guard<std::mutex> hold(watch_lock);
    watched_bands.erase(std::find(watched_bands.begin(), watched_bands.end(), this));
    own_band = nullptr;
}
// Takes the lock because Note may set the flag from another thread.
bool WatchedBand::reported() const {
    std::lock_guard<std::mutex> hold(watch_lock);
    return reported_;
}
bool WatchedBand::Note() {
    std::lock_guard<std::mutex> hold(watch_lock);
    // A thread with its own band marks just that one, even if it also has a current file.
    if (own_band != nullptr) {
        own_band->reported_ = true;
        return true;
    }
    // A thread that names no file is one of the library's: its report is
    // that of a band in flight, which one cannot be told.
    if (current_file != nullptr || watched_bands.empty()) return false;
    // The source can't be told apart, so a band without trouble may be marked too.
    for (WatchedBand *band : watched_bands)
        band->reported_ = true;
    return true;
}

std::string Reason(const pavrot::Error &e, const std::string &path) {
    return WithoutFileName(e.what(), path);
}

void InstallMessagePrinter() {
    pavrot::set_report_handler(PrintReport);
}

void PrintMessage(const std::string &file, const std::string &message) {
    std::lock_guard<std::mutex> hold(OutputLock());
    // Pushes out buffered standard output first, so that lines printed before the message also
    // appear before it when both streams go to one place.
    std::fflush(stdout);
    if (progress_shown) {
        // The carriage return goes to the start of the row and the escape sequence erases to its
        // end, so the message doesn't run into leftover progress text.
        std::fputs("\r\033[K", stderr);
        progress_shown = false;
    }
    if (file.empty())
        std::fprintf(stderr, "pavrot: %s\n", message.c_str());
    else
        std::fprintf(stderr, "pavrot: %s: %s\n", file.c_str(), message.c_str());
    std::fflush(stderr);
}

void ShowProgress(const std::string &line) {
    // Asked once, at the first call, and kept for the rest of the run.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    if (!terminal) return;
    std::lock_guard<std::mutex> hold(OutputLock());
    // Erasing first keeps the tail of a longer earlier line from showing. The line must hold no
    // newline, as only the cursor's row is erased.
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    progress_shown = true;
}

void ClearProgress() {
    std::lock_guard<std::mutex> hold(OutputLock());
    if (progress_shown) std::fputs("\r\033[K", stderr);
    progress_shown = false;
    std::fflush(stderr);
}

// The match is exact, including case. Read-only entries are passed over, so "old-jpeg" gives null
// and "deflate" can only give the writable one of its two entries.
const Codec *CodecByName(std::string_view name) {
    for (const Codec &c : kCodecs)
        if ((c.use & kWrite) && name == c.name) return &c;
    return nullptr;
}

// Several entries share a number and the first wins, so table order matters: COMPRESSION_CCITTFAX3
// gives "ccitt-t4", not "ccitt-t4-2d" or "g3".
const Codec *CodecByNumber(uint16_t compression) {
    for (const Codec &c : kCodecs)
        if (c.compression == compression) return &c;
    return nullptr;
}

std::string WritableCodecNames() {
    std::string out;
    for (const Codec &c : kCodecs)
        if (c.use & kWrite) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

std::string PhotometricName(uint16_t photometric) {
    switch (photometric) {
    case 0:
        return "WhiteIsZero";
    case 1:
        return "BlackIsZero";
    case 2:
        return "RGB";
    case 3:
        return "palette";
    case 4:
        return "transparency mask";
    case 5:
        return "separated (CMYK)";
    case 6:
        return "YCbCr";
    case 8:
        return "CIELab";
    default:
        return "unknown";
    }
}

// Only copies the arguments from index first on; options and operands stay empty until parse has
// run.
Args::Args(int argc, char **argv, int first) {
    for (int i = first; i < argc; i++)
        raw_.emplace_back(argv[i]);
}

// Appends to options_ and operands_ without clearing them, so call it once. With -c valued, "-c
// lzw in.png -- -x" gives the option (-c, lzw) and the operands in.png and -x.
void Args::parse(std::initializer_list<std::string_view> flags,
                 std::initializer_list<std::string_view> valued) {
    auto in = [](std::initializer_list<std::string_view> list, std::string_view s) {
        for (std::string_view x : list)
            if (x == s) return true;
        return false;
    };
    bool options_done = false;
    for (size_t i = 0; i < raw_.size(); i++) {
        const std::string &a = raw_[i];
        // An empty argument or a lone "-" is too short for an option and counts as an operand.
        if (options_done || a.size() < 2 || a[0] != '-') {
            operands_.push_back(a);
        } else if (a == "--") {
            options_done = true;
        } else if (in(flags, a)) {
            options_.emplace_back(a, "");
        } else if (in(valued, a)) {
            if (i + 1 >= raw_.size()) throw UsageError(a + " needs a value");
            // Takes the next argument whatever it looks like, even with a leading dash, and steps
            // past it so that it isn't read again as an option or operand.
            options_.emplace_back(a, raw_[++i]);
        } else {
            throw UsageError("unknown option " + a);
        }
    }
}

bool Args::has(std::string_view flag) const {
    for (const auto &o : options_)
        if (o.first == flag) return true;
    return false;
}

std::optional<std::string> Args::value(std::string_view option) const {
    std::optional<std::string> v;
    for (const auto &o : options_)
        if (o.first == option) v = o.second; // the last one counts
    return v;
}

// The fallback is returned as it is, without a check against low and high.
long Args::number(std::string_view option, long low, long high, long fallback) const {
    std::optional<std::string> v = value(option);
    if (!v) return fallback;
    char *end = nullptr;
    // strtol reports overflow only through errno and doesn't reset it on success, so a stale value
    // would reject a good number.
    errno = 0;
    long n = std::strtol(v->c_str(), &end, 10);
    // "12x" fails because end stops at the x. An empty value needs its own test, since there end
    // already points at the terminator.
    if (v->empty() || *end != '\0' || errno != 0 || n < low || n > high)
        throw UsageError(std::string(option) + " takes a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not \"" + *v + "\"");
    return n;
}

} // namespace tool

namespace {

struct Command {
    const char *name;
    const char *operands; // as the usage shows them
    const char *summary;
    int (*run)(tool::Args &);
    const char *(*usage)();
};
// Each command once: main finds it here and the usage lists it from here.
const Command kCommands[] = {
    {"info", "FILE...", "fields, strips and codec of every directory", tool::Info, tool::InfoUsage},
    {"convert", "FILE OUT", "a directory as PNG, PBM, PGM, PPM or PAM", tool::Convert,
     tool::ConvertUsage},
    {"create", "IN OUT.tif", "a TIFF from a PNG or Netpbm image", tool::Create, tool::CreateUsage},
    {"check", "PATH...", "read every row of every TIFF under the paths", tool::Check,
     tool::CheckUsage},
};

std::string Usage() {
    std::string text = "usage: pavrot COMMAND [OPTIONS] ...\n\n";
    for (const Command &c : kCommands) {
        char line[128];
        const std::string call = std::string(c.name) + " " + c.operands;
        // The call is padded to 24 columns: "convert FILE OUT" has 16 characters and gets 8
        // spaces. Text beyond 127 characters is cut, newline included, so keep the summaries
        // short.
        std::snprintf(line, sizeof line, "  %-24s%s\n", call.c_str(), c.summary);
        text += line;
    }
    return text + "\n"
                  "pavrot COMMAND --help tells more.  Exit status: 0 done, 1 a file failed,\n"
                  "2 a wrong command line.\n";
}

} // namespace

int main(int argc, char **argv) {
    const std::string usage = Usage();
    if (argc < 2) {
        std::fputs(usage.c_str(), stderr);
        return tool::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(usage.c_str(), stdout);
        return tool::kExitOk;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (name == c.name) command = &c;
    if (command == nullptr) {
        std::fprintf(stderr, "pavrot: unknown command \"%s\"\n%s", name.c_str(), usage.c_str());
        return tool::kExitUsage;
    }
    // Runs before the subcommand parses anything, so help appears even if other arguments are
    // wrong. After "--" the same words are operands.
    for (int i = 2; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(command->usage(), stdout);
            return tool::kExitOk;
        }
    }
    // Must come before the subcommand runs, so that the library's reports go through PrintReport.
    tool::InstallMessagePrinter();
    tool::Args args(argc, argv, 2);
    // Subcommands signal failure by throwing; here a wrong command line becomes exit status 2 and
    // a failed file 1.
    try {
        return command->run(args);
    } catch (const tool::UsageError &e) {
        std::fprintf(stderr, "pavrot %s: %s\n%s", command->name, e.what(), command->usage());
        return tool::kExitUsage;
    } catch (const tool::ToolError &e) {
        tool::PrintMessage(e.file, e.what());
        return tool::kExitFailed;
    } catch (const pavrot::Error &e) {
        // A message of the library is on standard error already.
        if (!e.reported()) tool::PrintMessage("", e.what());
        return tool::kExitFailed;
    }
}
