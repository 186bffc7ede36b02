// info.cpp - pavrot info: every field, the strip layout and the codec of each directory.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tool.h"

namespace tool {

namespace {

// How TIFFGetField hands a field's value back.
enum class Kind { U16, U32, Float, String, Pair, Curve, ThreeCurves, StripArray };

// The kind must fit the tag: it decides the number and type of the pointers that FieldValue
// passes, and the library writes through them.
struct FieldRow {
    uint16_t tag;
    Kind kind;
};

// Every field the library keeps, in tag order (the others it knows are
// skipped when a directory is read, so they are never present).
constexpr FieldRow kFields[] = {
    {TIFFTAG_SUBFILETYPE, Kind::U32},
    {TIFFTAG_IMAGEWIDTH, Kind::U16},
    {TIFFTAG_IMAGELENGTH, Kind::U16},
    {TIFFTAG_BITSPERSAMPLE, Kind::U16},
    {TIFFTAG_COMPRESSION, Kind::U16},
    {TIFFTAG_PHOTOMETRICINTERPRETATION, Kind::U16},
    {TIFFTAG_THRESHHOLDING, Kind::U16},
    {TIFFTAG_FILLORDER, Kind::U16},
    {TIFFTAG_DOCUMENTNAME, Kind::String},
    {TIFFTAG_IMAGEDESCRIPTION, Kind::String},
    {TIFFTAG_MAKE, Kind::String},
    {TIFFTAG_MODEL, Kind::String},
    {TIFFTAG_STRIPOFFSETS, Kind::StripArray},
    {TIFFTAG_ORIENTATION, Kind::U16},
    {TIFFTAG_SAMPLESPERPIXEL, Kind::U16},
    {TIFFTAG_ROWSPERSTRIP, Kind::U32},
    {TIFFTAG_STRIPBYTECOUNTS, Kind::StripArray},
    {TIFFTAG_MINSAMPLEVALUE, Kind::U16},
    {TIFFTAG_MAXSAMPLEVALUE, Kind::U16},
    {TIFFTAG_XRESOLUTION, Kind::Float},
    {TIFFTAG_YRESOLUTION, Kind::Float},
    {TIFFTAG_PLANARCONFIGURATION, Kind::U16},
    {TIFFTAG_PAGENAME, Kind::String},
    {TIFFTAG_XPOSITION, Kind::Float},
    {TIFFTAG_YPOSITION, Kind::Float},
    {TIFFTAG_GRAYRESPONSEUNIT, Kind::U16},
    {TIFFTAG_GRAYRESPONSECURVE, Kind::Curve},
    {TIFFTAG_GROUP3OPTIONS, Kind::U32},
    {TIFFTAG_GROUP4OPTIONS, Kind::U32},
    {TIFFTAG_RESOLUTIONUNIT, Kind::U16},
    {TIFFTAG_PAGENUMBER, Kind::Pair},
    {TIFFTAG_COLORRESPONSEUNIT, Kind::U16},
    {TIFFTAG_COLORRESPONSECURVE, Kind::ThreeCurves},
    {TIFFTAG_SOFTWARE, Kind::String},
    {TIFFTAG_DATETIME, Kind::String},
    {TIFFTAG_ARTIST, Kind::String},
    {TIFFTAG_HOSTCOMPUTER, Kind::String},
    {TIFFTAG_PREDICTOR, Kind::U16},
    {TIFFTAG_COLORMAP, Kind::ThreeCurves},
    {TIFFTAG_TILEWIDTH, Kind::U32},
    {TIFFTAG_TILELENGTH, Kind::U32},
    {TIFFTAG_TILEOFFSETS, Kind::StripArray},
    {TIFFTAG_TILEBYTECOUNTS, Kind::StripArray},
    {TIFFTAG_BADFAXLINES, Kind::U32},
    {TIFFTAG_CLEANFAXDATA, Kind::U16},
    {TIFFTAG_CONSECUTIVEBADFAXLINES, Kind::U32},
    {TIFFTAG_MATTEING, Kind::U16},
};

// Arrays are summarised: their count and this many first values.
constexpr size_t kFirstValues = 4;

// Returns the text with its surrounding quotes. The loop variable is unsigned so that bytes from
// 0x80 up compare as large values and not as negative ones.
std::string JsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Bytes beyond ASCII are not assumed to be UTF-8.
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// A quoted string for the text listing, control bytes escaped.
std::string Quoted(const std::string &s) {
    return JsonString(s);
}

std::string Number(double v) {
    char text[32];
    // %g keeps six significant digits and drops trailing zeros: 300 prints as 300 and 72.5 as
    // 72.5.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A field's value, for text (`json` false) or for JSON.
struct Value {
    std::string text;
    std::string json;
};

// Reads at most kFirstValues entries, and none when count is 0, so values may then be null. Of
// several arrays only the first is shown. A count of 256 gives "256 values: " with four numbers
// and ", ...", while the JSON form has the count and the same four numbers.
template <class T> Value ArrayValue(const T *values, size_t count, size_t arrays = 1) {
    std::string first;
    size_t shown = count < kFirstValues ? count : kFirstValues;
    for (size_t i = 0; i < shown; i++)
        first += (i ? ", " : "") + std::to_string(values[i]);
    Value v;
    v.text = std::to_string(count) + (count == 1 ? " value" : " values") +
             (arrays > 1 ? " in each of " + std::to_string(arrays) + " arrays" : "") +
             (shown ? ": " + first + (count > shown ? ", ..." : "") : "");
    v.json = "{\"count\": " + std::to_string(count) + ", \"first\": [" + first + "]}";
    return v;
}

// Fills both forms of one field's value. It returns false for a field that is not present and
// leaves *out alone, and the printers then skip the row.
bool FieldValue(pavrot::File &f, const FieldRow &row, Value *out) {
    const TIFFDirectory &d = f.dir();
    // The sides in full: the record's 16-bit fields hold 0 for an image
    // wider or longer than 65535 pixels.
    if (row.tag == TIFFTAG_IMAGEWIDTH || row.tag == TIFFTAG_IMAGELENGTH) {
        // This call only asks whether the field is present; the number shown comes from the
        // geometry.
        uint16_t v = 0;
        if (!f.get_field(row.tag, &v)) return false;
        const TIFFGeometry g = f.geometry();
        out->text = out->json = std::to_string(row.tag == TIFFTAG_IMAGEWIDTH ? g.width : g.length);
        return true;
    }
    switch (row.kind) {
    case Kind::U16: {
        uint16_t v = 0;
        if (!f.get_field(row.tag, &v)) return false;
        out->text = out->json = std::to_string(v);
        return true;
    }
    case Kind::U32: {
        uint32_t v = 0;
        if (!f.get_field(row.tag, &v)) return false;
        out->text = out->json = std::to_string(v);
        return true;
    }
    case Kind::Float: {
        float v = 0;
        if (!f.get_field(row.tag, &v)) return false;
        out->text = out->json = Number(static_cast<double>(v));
        return true;
    }
    case Kind::String: {
        char *v = nullptr;
        if (!f.get_field(row.tag, &v)) return false;
        // A field can be present with a null string, which would be undefined to turn into a
        // std::string, so it has a form of its own.
        out->text = v != nullptr ? Quoted(v) : "(none)";
        out->json = v != nullptr ? JsonString(v) : "null";
        return true;
    }
    case Kind::Pair: {
        uint16_t a = 0, b = 0;
        if (!f.get_field(row.tag, &a, &b)) return false;
        out->text = std::to_string(a) + ", " + std::to_string(b);
        out->json = "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
        return true;
    }
    case Kind::Curve:
    case Kind::ThreeCurves: {
        // One curve fills only the first pointer, three curves fill all of them. The values shown
        // come from the first.
        uint16_t *a[3] = {nullptr, nullptr, nullptr};
        bool present = row.kind == Kind::Curve ? f.get_field(row.tag, &a[0])
                                               : f.get_field(row.tag, &a[0], &a[1], &a[2]);
        if (!present) return false;
        // 2^BitsPerSample values each, as the library stored them.
        size_t count =
            a[0] != nullptr && d.bits_per_sample <= 14 ? size_t{1} << d.bits_per_sample : 0;
        *out = ArrayValue(a[0], count, row.kind == Kind::Curve ? 1 : 3);
        return true;
    }
    case Kind::StripArray: {
        uint32_t *a = nullptr;
        if (!f.get_field(row.tag, &a)) return false;
        // Past what the record's arrays hold (a wide handle's) the values
        // shown come from each block's place.
        if (a == nullptr && d.strip_count > PAVROT_MAX_BLOCK_BYTES / 4) {
            // The same call yields offset and size together, and the tag decides which of them is
            // listed.
            const bool offsets = row.tag == TIFFTAG_STRIPOFFSETS || row.tag == TIFFTAG_TILEOFFSETS;
            std::vector<uint64_t> first;
            for (uint32_t i = 0; i < kFirstValues; i++) {
                // Set to 0 on each pass, so a call that fills in nothing shows 0 and not the
                // previous block's numbers.
                uint64_t at = 0, n = 0;
                TIFFGetStripPlace(f.get(), i, &at, &n);
                first.push_back(offsets ? at : n);
            }
            *out = ArrayValue(first.data(), d.strip_count);
            return true;
        }
        *out = ArrayValue(a, a != nullptr ? d.strip_count : 0);
        return true;
    }
    }
    return false;
}

// A field kept beyond the record, by its name (or "Tag N" for one the
// library does not know) and its value: text quoted, numbers as their
// count and first values, whatever the value's size.
struct KeptValue {
    std::string name;
    Value value;
};

// The source is a byte buffer with no alignment for T, so the value is copied out instead of being
// read through a cast pointer. The bytes are taken in host order.
template <class T> T Load(const uint8_t *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Formats one element. p must have as many bytes as the type is wide, so this switch and the width
// chosen in KeptFields have to change together.
std::string KeptNumber(uint16_t type, const uint8_t *p) {
    switch (type) {
    case TIFF_SBYTE:
        return std::to_string(static_cast<int8_t>(*p));
    case TIFF_SHORT:
        return std::to_string(Load<uint16_t>(p));
    case TIFF_SSHORT:
        return std::to_string(Load<int16_t>(p));
    case TIFF_LONG:
    case TIFF_IFD:
        return std::to_string(Load<uint32_t>(p));
    case TIFF_SLONG:
        return std::to_string(Load<int32_t>(p));
    case TIFF_RATIONAL:
        // The numerator becomes a double before the division, so fractions survive: 145 over 2
        // gives 72.5.
        return Number(static_cast<double>(Load<uint32_t>(p)) / Load<uint32_t>(p + 4));
    case TIFF_SRATIONAL:
        return Number(static_cast<double>(Load<int32_t>(p)) / Load<int32_t>(p + 4));
    case TIFF_FLOAT:
        return Number(static_cast<double>(Load<float>(p)));
    case TIFF_DOUBLE:
        return Number(Load<double>(p));
    default:
        // Types without a case are shown as one unsigned byte, matching the width of 1 that
        // KeptFields gives them.
        return std::to_string(*p);
    }
}

std::vector<KeptValue> KeptFields(pavrot::File &f) {
    std::vector<KeptValue> out;
    uint16_t tag = 0, type = 0;
    uint32_t count = 0;
    // Fields are listed by position until the library reports no more; the copying calls below
    // then go by the tag found.
    for (uint16_t i = 0; TIFFKeptField(f.get(), i, &tag, &type, &count) == 1; ++i) {
        KeptValue k;
        const char *name = TIFFFieldName(tag);
        k.name = name != nullptr ? name : "Tag " + std::to_string(tag);
        if (type == TIFF_ASCII) {
            // Long texts (metadata documents) are cut, with their length.
            constexpr uint32_t kShown = 200;
            // Filled with zeros, so that whatever the copy does not write reads as the end of the
            // text.
            std::string text(count < kShown ? count : kShown, '\0');
            TIFFCopyKeptField(f.get(), tag, 0, text.data(), static_cast<uint32_t>(text.size()));
            // Cuts at the first zero byte, which also drops the terminator that an ASCII field
            // counts: a count of 5 for "Test" leaves 4 characters.
            text.resize(std::strlen(text.c_str()));
            // The dots go inside the quotes in both forms, while the full byte count is added to
            // the text form only.
            if (count > kShown) text += "...";
            k.value.text =
                Quoted(text) + (count > kShown ? " (" + std::to_string(count) + " bytes)" : "");
            k.value.json = JsonString(text);
        } else {
            // Bytes per element, needed to step through the buffer and to work out how much to
            // copy.
            const size_t width =
                type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_DOUBLE ? 8
                : type == TIFF_SHORT || type == TIFF_SSHORT                            ? 2
                : type == TIFF_LONG || type == TIFF_SLONG || type == TIFF_FLOAT || type == TIFF_IFD
                    ? 4
                    : 1;
            const size_t shown = count < kFirstValues ? count : kFirstValues;
            // Large enough for four elements of the widest type, 8 bytes each, so shown * width is
            // at most 32.
            uint8_t first[8 * kFirstValues] = {};
            TIFFCopyKeptField(f.get(), tag, 0, first, static_cast<uint32_t>(shown * width));
            std::string values;
            for (size_t v = 0; v < shown; v++)
                values += (v ? ", " : "") + KeptNumber(type, first + v * width);
            // One-byte types are counted as bytes, except signed ones, which are numbers like the
            // wider types.
            const std::string unit = width == 1 && type != TIFF_SBYTE ? "byte" : "value";
            k.value.text = std::to_string(count) + " " + unit + (count == 1 ? "" : "s") +
                           (shown ? ": " + values + (count > shown ? ", ..." : "") : "");
            k.value.json =
                "{\"count\": " + std::to_string(count) + ", \"first\": [" + values + "]}";
        }
        out.push_back(k);
    }
    return out;
}

std::string CodecName(uint16_t compression) {
    // A compression number outside the codec table gives a null pointer, which must not reach the
    // std::string.
    const Codec *c = CodecByNumber(compression);
    return c != nullptr ? c->name : "unknown";
}

// For a tiled image the strip arrays hold the tiles (see pavrot.h).
struct StripLayout {
    bool tiled = false;
    uint32_t count = 0;
    uint32_t rows_per_strip = 0;
    uint64_t smallest = 0;
    uint64_t largest = 0;
};

// Works out the numbers for the strip line of either listing. With no blocks to look at, the loop
// does not run and both sizes stay 0.
StripLayout Strips(pavrot::File &f) {
    const TIFFDirectory &d = f.dir();
    StripLayout s;
    uint32_t tile_width = 0;
    // The presence of a tile width is what marks a tiled image; the width itself is not used.
    s.tiled = f.get_field(TIFFTAG_TILEWIDTH, &tile_width);
    // A wide handle's directory of more blocks than the record's arrays hold
    // shows none there; their places come from TIFFGetStripPlace.
    const bool beyond_record = d.strip_count > PAVROT_MAX_BLOCK_BYTES / 4;
    s.count = (d.strip_offsets != nullptr && d.strip_byte_counts != nullptr) || beyond_record
                  ? d.strip_count
                  : 0;
    const uint32_t length = f.geometry().length;
    // RowsPerStrip may be far larger than the image, so it is cut to the length: 4294967295 on an
    // image of 600 rows is shown as 600.
    s.rows_per_strip = d.rows_per_strip > length ? length : d.rows_per_strip;
    for (uint32_t i = 0; i < s.count; i++) {
        uint64_t at = 0, n = 0;
        TIFFGetStripPlace(f.get(), i, &at, &n);
        // The first block has to set smallest, since its starting value of 0 would otherwise win
        // over every real size.
        if (i == 0 || n < s.smallest) s.smallest = n;
        if (n > s.largest) s.largest = n;
    }
    return s;
}

// What a JPEG directory's streams say of themselves: the sampling of the
// first strip's frame (read from its header, which the library does not
// hand out) and which kinds of tables JPEGTables holds.
struct JpegFacts {
    bool jpeg = false;
    std::string sampling = "unknown"; // "2x2" and the like, for three components
    int components = 0;
    bool quantisation_tables = false;
    bool huffman_tables = false;
};

// Gathers what it can and stops early without an error. Facts that were not found keep their
// defaults, so a damaged or cut stream is listed with "unknown" sampling.
JpegFacts Jpeg(pavrot::File &f) {
    JpegFacts j;
    const TIFFDirectory &d = f.dir();
    if (d.compression != COMPRESSION_JPEG) return j;
    j.jpeg = true;
    uint32_t size = 0;
    const uint8_t *tables = nullptr;
    if (f.get_field(TIFFTAG_JPEGTABLES, &size, &tables) && tables != nullptr)
        for (uint32_t i = 0; i + 1 < size; i++) {
            // Looks for marker pairs anywhere in the tables: 0xFF 0xDB starts quantisation tables
            // and 0xFF 0xC4 Huffman tables. The loop tests i + 1 < size, which also holds for a
            // size of 0, where size - 1 would wrap.
            if (tables[i] != 0xFF) continue;
            j.quantisation_tables = j.quantisation_tables || tables[i + 1] == 0xDB;
            j.huffman_tables = j.huffman_tables || tables[i + 1] == 0xC4;
        }
    uint64_t first_at = 0, first_bytes = 0;
    if (d.strip_count == 0 || !TIFFGetStripPlace(f.get(), 0, &first_at, &first_bytes) ||
        first_bytes == 0)
        return j;
    // The frame header normally stands near the start, so 4096 bytes are asked for at most. That
    // also keeps the size within the 16-bit parameter and the signed 16-bit result of the read
    // below.
    std::vector<uint8_t> head(std::min<uint64_t>(first_bytes, 4096));
    const int16_t got =
        TIFFReadRawStrip(f.get(), 0, head.data(), static_cast<uint16_t>(head.size()));
    // Marker segments from the start of image to the frame header.
    for (size_t at = 2; got > 0 && at + 4 <= static_cast<size_t>(got);) {
        // at starts at 2, past the start-of-image marker, and each pass needs four bytes: 0xFF,
        // the marker and a two-byte length. Any other byte here means that the walk has lost the
        // segments, so it ends.
        if (head[at] != 0xFF) break;
        const uint8_t marker = head[at + 1];
        // The length is stored high byte first and counts its own two bytes but not the marker.
        const size_t length = size_t{head[at + 2]} << 8 | head[at + 3];
        // Start-of-frame markers fill the range 0xC0 to 0xCF except for three: 0xC4 is Huffman
        // tables, 0xC8 is reserved and 0xCC is arithmetic conditioning.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && at + 10 <= static_cast<size_t>(got)) {
            // Before the component count come the marker (2 bytes), length (2), precision (1),
            // height (2) and width (2), which puts it at offset 9.
            j.components = head[at + 9];
            // A single component has no other to be sampled against, so its own factors are not
            // read.
            if (j.components == 1) j.sampling = "1x1";
            if (j.components >= 2 && at + 10 + 3 * 2 <= static_cast<size_t>(got)) {
                // Each component takes three bytes: identifier, factors, table number. The factors
                // of the first two are therefore at offsets 11 and 14, horizontal in the high four
                // bits and vertical in the low four. Bytes 0x22 and 0x11 give "2x2", 0x21 and 0x11
                // give "2x1".
                const int h0 = head[at + 11] >> 4, v0 = head[at + 11] & 15;
                const int h1 = head[at + 14] >> 4, v1 = head[at + 14] & 15;
                // Factors of 0 would make the divisions below undefined; sampling then stays
                // "unknown".
                if (h1 > 0 && v1 > 0)
                    j.sampling = std::to_string(h0 / h1) + "x" + std::to_string(v0 / v1);
            }
            break;
        }
        if (marker == 0xDA) break; // the scan: no frame before it
        // Moves past the marker and its segment: from at = 2, a length of 16 leads to 20.
        at += 2 + length;
    }
    return j;
}

// Prints as it goes, so if a later directory throws, the lines before it have already been
// written.
void PrintText(pavrot::File &f, const std::string &path) {
    std::printf("%s\n", path.c_str());
    for (pavrot::File &d : f.directories()) {
        std::printf("directory %u at offset %" PRIu64 "\n", d.directory_index(),
                    d.directory_offset());
        for (const FieldRow &row : kFields) {
            Value v;
            if (FieldValue(d, row, &v))
                std::printf("  %s: %s\n", FieldNameOf(row.tag), v.text.c_str());
        }
        for (const KeptValue &k : KeptFields(d))
            std::printf("  %s: %s\n", k.name.c_str(), k.value.text.c_str());
        StripLayout s = Strips(d);
        std::printf("  %s: %" PRIu32 ", %" PRIu32 " rows per %s, %" PRIu64 " to %" PRIu64
                    " stored bytes\n",
                    s.tiled ? "tiles" : "strips", s.count, s.rows_per_strip,
                    s.tiled ? "tile" : "strip", s.smallest, s.largest);
        std::printf("  codec: %s (%u)\n", CodecName(d.dir().compression).c_str(),
                    d.dir().compression);
        const JpegFacts j = Jpeg(d);
        if (j.jpeg)
            std::printf("  jpeg: %d components sampled %s; JPEGTables with%s quantisation and "
                        "with%s Huffman tables\n",
                        j.components, j.sampling.c_str(), j.quantisation_tables ? "" : "out",
                        j.huffman_tables ? "" : "out");
    }
}

// Collects the whole document in a string and writes it at the end, so an exception on the way
// leaves no half-finished JSON in the output.
void PrintJson(pavrot::File &f, const std::string &path) {
    std::string out = "{\"file\": " + JsonString(path) + ", \"directories\": [";
    bool first_dir = true;
    for (pavrot::File &d : f.directories()) {
        out += first_dir ? "\n  " : ",\n  ";
        first_dir = false;
        out += "{\"index\": " + std::to_string(d.directory_index()) +
               ", \"offset\": " + std::to_string(d.directory_offset()) + ", \"fields\": {";
        // Shared by the two loops below, because both add to the same "fields" object and the
        // comma must carry over from one to the other.
        bool first = true;
        for (const FieldRow &row : kFields) {
            Value v;
            if (!FieldValue(d, row, &v)) continue;
            out +=
                (first ? "\n    " : ",\n    ") + JsonString(FieldNameOf(row.tag)) + ": " + v.json;
            first = false;
        }
        for (const KeptValue &k : KeptFields(d)) {
            out += (first ? "\n    " : ",\n    ") + JsonString(k.name) + ": " + k.value.json;
            first = false;
        }
        StripLayout s = Strips(d);
        // The leading brace closes "fields". The first literal is made a std::string because two C
        // strings cannot be joined with +.
        out += std::string("},\n   \"") + (s.tiled ? "tiles" : "strips") +
               "\": {\"count\": " + std::to_string(s.count) +
               ", \"rows\": " + std::to_string(s.rows_per_strip) +
               ", \"smallest\": " + std::to_string(s.smallest) +
               ", \"largest\": " + std::to_string(s.largest) +
               "}, \"codec\": " + JsonString(CodecName(d.dir().compression));
        const JpegFacts j = Jpeg(d);
        if (j.jpeg)
            out += ", \"jpeg\": {\"components\": " + std::to_string(j.components) +
                   ", \"sampling\": " + JsonString(j.sampling) +
                   ", \"quantisation_tables\": " + (j.quantisation_tables ? "true" : "false") +
                   ", \"huffman_tables\": " + (j.huffman_tables ? "true" : "false") + "}";
        // Closes the directory's object, which the codec or the optional "jpeg" entry has left
        // open.
        out += "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

} // namespace

const char *InfoUsage() {
    return "usage: pavrot info [--json] FILE...\n"
           "\n"
           "Lists each directory of each file: its index and offset, every field present\n"
           "by its name with its value (strings quoted, arrays as their count and first\n"
           "values; fields beyond the library's own by the name it knows them by, or as\n"
           "\"Tag N\"), the strip layout (count, rows per strip, smallest and largest\n"
           "stored strip) and the codec; for JPEG, the components and sampling of the\n"
           "first strip's stream and whether JPEGTables holds quantisation and Huffman\n"
           "tables.\n"
           "\n"
           "  --json   one JSON document per file instead\n";
}

// Handles each file by itself: a failure is reported and remembered in status, and the next file
// is still listed. With one unreadable file out of three, two are listed and the result is
// kExitFailed.
int Info(Args &args) {
    args.parse({"--json"}, {});
    const bool json = args.has("--json");
    if (args.operands().empty()) throw UsageError("info takes one or more files");
    int status = kExitOk;
    bool first = true;
    for (const std::string &path : args.operands()) {
        CurrentFile current(path);
        // The blank line separates text listings only; each JSON document already ends with a
        // newline.
        if (!first && !json) std::printf("\n");
        first = false;
        try {
            // Opened inside the try block, so errors in opening and in listing are handled alike,
            // and f is destroyed before the handler runs. The wide handle goes with the 64-bit
            // places and full-size geometry used above.
            pavrot::File f = pavrot::File::wide(path);
            if (json)
                PrintJson(f, path);
            else
                PrintText(f, path);
        } catch (const pavrot::Error &e) {
            // An error already marked as reported is not printed a second time, but it still
            // counts as a failure.
            if (!e.reported()) PrintMessage(path, e.what());
            status = kExitFailed;
        }
        // Flushed after each file, failed ones included, so that its output is out before work on
        // the next begins.
        std::fflush(stdout);
    }
    return status;
}

} // namespace tool
