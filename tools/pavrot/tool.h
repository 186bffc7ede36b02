// tool.h - what the subcommands of the pavrot tool share: codecs, usage errors, messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pavrot.hpp"

namespace tool {

// Exit codes: 0 done, 1 a file failed or has problems, 2 the command line is wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A wrong command line; main prints the message and the subcommand's usage.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A failure of the tool's own (an input it cannot take, an image it cannot
// show); main prints it as "pavrot: FILE: message".
struct ToolError : std::runtime_error {
    ToolError(std::string path, const std::string &message)
        : std::runtime_error(message), file(std::move(path)) {}
    std::string file;
};

// One line per codec: the name `create -c` takes and `info` prints.
enum CodecUse : unsigned {
    kRead = 0,         // the library reads it; create does not offer it
    kWrite = 1,        // create -c offers it
    kDifferencing = 2, // create -p may add horizontal differencing
    kBilevel = 4,      // for 1-bit images of one sample only
    kRgb8 = 8,         // for 8-bit RGB images, with or without alpha, only
    kJpeg = 16,        // for 8-bit gray and RGB images without alpha, lossy
    kKeepRgb = 32,     // JPEG: RGB stays RGB instead of YCbCr sampled 2 by 2
    kQuality = 64,     // create -q sets the encoder's quality
    kLossy = 128,      // WebP: lossy pictures instead of lossless ones
};
struct Codec {
    const char *name;
    uint16_t compression;
    unsigned use;
    uint32_t group3_options = 0; // Group3Options the writer sets
};
inline constexpr Codec kCodecs[] = {
    {"none", COMPRESSION_NONE, kWrite},
    {"ccitt-rle", COMPRESSION_CCITTRLE, kWrite | kBilevel},
    {"ccitt-t4", COMPRESSION_CCITTFAX3, kWrite | kBilevel},
    {"ccitt-t4-2d", COMPRESSION_CCITTFAX3, kWrite | kBilevel, GROUP3OPT_2DENCODING},
    {"ccitt-t6", COMPRESSION_CCITTFAX4, kWrite | kBilevel},
    // The names fax users know them by.
    {"g3", COMPRESSION_CCITTFAX3, kWrite | kBilevel},
    {"g4", COMPRESSION_CCITTFAX4, kWrite | kBilevel},
    {"lzw", COMPRESSION_LZW, kWrite | kDifferencing},
    {"deflate", COMPRESSION_ADOBE_DEFLATE, kWrite | kDifferencing},
    {"packbits", COMPRESSION_PACKBITS, kWrite},
    {"zstd", COMPRESSION_ZSTD, kWrite | kDifferencing},
    {"webp", COMPRESSION_WEBP, kWrite | kRgb8 | kQuality},
    {"webp-lossy", COMPRESSION_WEBP, kWrite | kRgb8 | kQuality | kLossy},
    {"jpeg", COMPRESSION_JPEG, kWrite | kJpeg | kQuality},
    {"jpeg-rgb", COMPRESSION_JPEG, kWrite | kJpeg | kKeepRgb | kQuality},
    {"deflate", COMPRESSION_DEFLATE, kRead},
    {"old-jpeg", COMPRESSION_OLD_JPEG, kRead},
};

const Codec *CodecByName(std::string_view name);
const Codec *CodecByNumber(uint16_t compression);
// The names create -c accepts, in table order: "none, ccitt-rle, ...".
std::string WritableCodecNames();

// The file that the library's messages on this thread are about: every
// message reaches standard error as "pavrot: FILE: message".
class CurrentFile {
  public:
    explicit CurrentFile(const std::string &path);
    ~CurrentFile();
    CurrentFile(const CurrentFile &) = delete;
    CurrentFile &operator=(const CurrentFile &) = delete;

  private:
    const std::string *previous_;
};
// Installs the report handler that prints the library's messages.
void InstallMessagePrinter();
// While one exists, the reports of the band its thread reads on several
// threads are noted instead of printed: the library meets them on threads
// that name no file, and out of the rows' order.  A band that reported
// anything is read again by one thread, whose messages name the file and
// come in the rows' order, as a read by one thread gives them.  Bands of
// several files may be watched at once, one per thread: a report met on
// one of the library's threads then counts for every band in flight.
class WatchedBand {
  public:
    WatchedBand();
    ~WatchedBand();
    WatchedBand(const WatchedBand &) = delete;
    WatchedBand &operator=(const WatchedBand &) = delete;
    // Whether anything was reported while the band was read.
    bool reported() const;
    // Called for every report: true when it is a watched band's.
    static bool Note();

  private:
    bool reported_ = false;
};
// Prints "pavrot: FILE: message" (or "pavrot: message" without a file) on
// standard error, in step with the progress line and with standard output.
void PrintMessage(const std::string &file, const std::string &message);
// Standard error's progress line, drawn only when it is a terminal.
void ShowProgress(const std::string &line);
void ClearProgress();

// A subcommand's command line: options (in any order with the operands;
// "--" ends them) and operands.  Unknown options are usage errors.
class Args {
  public:
    Args(int argc, char **argv, int first);
    // Splits the arguments: `flags` take no value, `valued` take the next
    // argument.
    void parse(std::initializer_list<std::string_view> flags,
               std::initializer_list<std::string_view> valued);
    bool has(std::string_view flag) const;
    std::optional<std::string> value(std::string_view option) const;
    // A whole number in [low, high], or fallback when the option is absent.
    long number(std::string_view option, long low, long high, long fallback) const;
    const std::vector<std::string> &operands() const { return operands_; }

  private:
    std::vector<std::string> raw_;
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> operands_;
};

int Info(Args &args);
int Convert(Args &args);
int Create(Args &args);
int Check(Args &args);

const char *InfoUsage();
const char *ConvertUsage();
const char *CreateUsage();
const char *CheckUsage();

// The library's message for a failure, without the file name that some
// messages begin with.
std::string Reason(const pavrot::Error &e, const std::string &path);

// Photometric names for messages and listings: "RGB", "separated (CMYK)", ...
std::string PhotometricName(uint16_t photometric);

} // namespace tool
