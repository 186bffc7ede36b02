// tif_open.cpp - opening a file: open modes, the file header, byte-order set-up and the new handle.
#include <cstring>

#include "tif_core.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"

namespace {

static_assert(sizeof(TIFFHeader) == 8, "the header is read and written as its 8 file bytes");
static_assert(sizeof(TIFF) < FAR_HEAP_MAX, "the handle must fit in one far-heap block");

constexpr int16_t kCreateAndTruncate = OPEN_CREATE | OPEN_TRUNCATE;
constexpr int16_t kReadWrite = 2;
constexpr uint32_t kKnownOpenFlags =
    PAVROT_OPEN_DURABLE | PAVROT_OPEN_WIDE | PAVROT_OPEN_YCBCR_RGB | PAVROT_OPEN_BIGTIFF;

// Null strings from a careless host still get a readable message.
const char *Printable(const char *s) {
    return s != nullptr ? s : "(null)";
}

int16_t HostIsBigEndian() {
    const uint16_t one = 1;
    uint8_t first_byte;
    std::memcpy(&first_byte, &one, 1);
    return first_byte == 0 ? 1 : 0;
}

// Disposes of a handle whose open failed.  With mode 0 the close flushes
// nothing; it still releases what the directory and codec hold and closes
// the file.  The failure's category outlives the handle as the thread's.
TIFF *AbandonOpen(TIFF *tif) {
    SetThreadLastError(TIFFLastError(tif));
    tif->mode = 0;
    TIFFClose(tif);
    return nullptr;
}

constexpr uint16_t kBigTiffVersion = 43;

// The rest of a BigTIFF header: offset size 8, a reserved word of 0, the
// 8-byte offset of the first directory.  An update or an append writes
// BigTIFF directories.
int16_t ReadBigHeader(TIFF *tif) {
    uint8_t raw[12];
    if (SeekFile(tif->fd, 4, 0) != 4 || ReadFileBytes(tif->fd, raw, 12) != 12)
        FAIL_WITH(0, tif, ReadFailureCode(), tif->name, "Cannot read TIFF header");
    uint16_t size, reserved;
    uint64_t first;
    std::memcpy(&size, raw, 2);
    std::memcpy(&reserved, raw + 2, 2);
    std::memcpy(&first, raw + 4, 8);
    if (tif->flags & TIFF_SWAB) {
        SwabShort(&size);
        SwabShort(&reserved);
        first = __builtin_bswap64(first);
    }
    if (size != 8 || reserved != 0)
        FAIL_WITH(0, tif, PAVROT_ERROR_DATA, tif->name,
                  "Not a BigTIFF file, bad offset size %u or reserved word %u",
                  static_cast<unsigned>(size), static_cast<unsigned>(reserved));
    // The header shows it when it lies below 4 GB, and 0 past it.
    SetFirstDirectoryOffset(tif, first);
    return 1;
}

// A writable open of a file too short for a header: give it a fresh one in
// the host's byte order (a BigTIFF one with PAVROT_OPEN_BIGTIFF: version
// 43, offset size 8, a reserved word and an 8-byte first offset) and start
// a default directory.
TIFF *StartNewFile(TIFF *tif, int16_t host_big_endian) {
    const bool big = (tif->open_flags & PAVROT_OPEN_BIGTIFF) != 0;
    tif->header.magic = host_big_endian ? TIFF_BIGENDIAN : TIFF_LITTLEENDIAN;
    tif->header.version = big ? kBigTiffVersion : TIFF_VERSION;
    SetFirstDirectoryOffset(tif, 0);
    uint8_t bytes[16] = {};
    std::memcpy(bytes, &tif->header, 4);
    const uint16_t offset_size = 8;
    if (big) std::memcpy(bytes + 4, &offset_size, 2);
    const int32_t size = big ? 16 : 8;
    // The failed header read may have moved past a few stray bytes; the
    // header belongs at the very start.
    if (SeekFile(tif->fd, 0, 0) != 0 || WriteFileBytes(tif->fd, bytes, size) != size) {
        FAIL_WITH(AbandonOpen(tif), tif, PAVROT_ERROR_IO, tif->name, "Error writing TIFF header");
    }
    InitByteOrder(tif, tif->header.magic, host_big_endian);
    DefaultDirectory(tif);
    tif->dir_offset = 0;
    return tif;
}

// PAVROT_OPEN_BIGTIFF says what a new file becomes: a file opened "r" or
// "r+" is what it is (an update of a BigTIFF file writes BigTIFF
// directories without the flag).
bool FlagsFitMode(const char *name, const char *mode, uint32_t flags) {
    if ((flags & PAVROT_OPEN_BIGTIFF) && mode[0] == 'r')
        FAIL_WITH(false, nullptr, PAVROT_ERROR_CALL, nullptr,
                  "%s: PAVROT_OPEN_BIGTIFF is for a file opened \"w\" or \"a\", not \"%s\"",
                  Printable(name), mode);
    return true;
}

} // namespace

extern "C" int16_t ParseOpenMode(const char *mode, const char *module) {
    if (mode != nullptr) {
        switch (mode[0]) {
        case 'r':
            return mode[1] == '+' ? kReadWrite : 0;
        case 'a':
            return OPEN_CREATE | kReadWrite;
        case 'w':
            return kCreateAndTruncate | kReadWrite;
        default:
            break;
        }
    }
    FAIL_WITH(-1, nullptr, PAVROT_ERROR_CALL, module, "\"%s\": Bad mode", Printable(mode));
}

extern "C" int16_t InitByteOrder(TIFF *tif, uint16_t magic, int16_t host_big_endian) {
    tif->host_fill_order = 1;
    // The ASCII entries stay as the zero-filled handle left them: strings
    // are never taken out of the value field this way.
    tif->type_shift[TIFF_NOTYPE] = 0;
    tif->type_shift[TIFF_LONG] = 0;
    tif->type_shift[TIFF_RATIONAL] = 0;
    tif->type_mask[TIFF_NOTYPE] = 0;
    tif->type_mask[TIFF_BYTE] = 0xFF;
    tif->type_mask[TIFF_SHORT] = 0xFFFF;
    tif->type_mask[TIFF_LONG] = 0xFFFFFFFFu;
    tif->type_mask[TIFF_RATIONAL] = 0xFFFFFFFFu;
    // A BYTE or SHORT stored first in the value field sits in the top bits
    // of the field read as one value in an "MM" file, whatever the host.
    if (magic == TIFF_BIGENDIAN) {
        tif->type_shift[TIFF_BYTE] = 24;
        tif->type_shift[TIFF_SHORT] = 16;
        if (!host_big_endian) tif->flags |= TIFF_SWAB;
    } else {
        tif->type_shift[TIFF_BYTE] = 0;
        tif->type_shift[TIFF_SHORT] = 0;
        if (host_big_endian) tif->flags |= TIFF_SWAB;
    }
    return 1;
}

extern "C" TIFF *TIFFOpenFd(int16_t fd, const char *name, const char *mode) {
    return TIFFOpenFdWith(fd, name, mode, 0);
}

extern "C" TIFF *TIFFOpenFdWith(int16_t fd, const char *name, const char *mode, uint32_t flags) {
    int16_t open_mode = ParseOpenMode(mode, nullptr);
    if (open_mode == -1) {
        CloseFile(fd);
        return nullptr;
    }
    name = Printable(name);

    // The name is copied into the handle's own block, behind the fixed
    // fields.  A name too long for one 16-bit block fails like any other
    // allocation instead of wrapping the size.
    size_t name_size = std::strlen(name) + 1;
    TIFF *tif = nullptr;
    if (name_size <= FAR_HEAP_MAX - sizeof(TIFF))
        tif = static_cast<TIFF *>(FarAlloc(static_cast<uint16_t>(sizeof(TIFF) + name_size)));
    if (tif == nullptr) {
        CloseFile(fd);
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_MEMORY, nullptr,
                  "%s: Out of memory (TIFF structure)", name);
    }
    FarFill(tif, 0, sizeof(TIFF));
    tif->name = reinterpret_cast<char *>(tif) + sizeof(TIFF);
    std::memcpy(tif->name, name, name_size);
    tif->fd = fd;
    tif->mode = static_cast<int16_t>(open_mode & ~kCreateAndTruncate);
    tif->current_offset = 0;
    tif->current_strip = 0xFFFF;
    tif->row = -1;
    tif->band_held = -1;
    // Before the first directory is read: a wide handle reads wide ones.
    tif->open_flags = flags;
    MarkLayoutStale(tif);
    tif->band_failed = -1;

    int16_t host_big_endian = HostIsBigEndian();
    if (ReadFileBytes(fd, &tif->header, sizeof tif->header) != sizeof tif->header) {
        if (tif->mode == 0) {
            FAIL_WITH(AbandonOpen(tif), tif, ReadFailureCode(), tif->name,
                      "Cannot read TIFF header");
        }
        return StartNewFile(tif, host_big_endian);
    }

    uint16_t magic = tif->header.magic;
    if (magic != TIFF_BIGENDIAN && magic != TIFF_LITTLEENDIAN) {
        FAIL_WITH(AbandonOpen(tif), tif, PAVROT_ERROR_DATA, tif->name,
                  "Not a TIFF file, bad magic number %d (0x%x)", static_cast<int>(magic),
                  static_cast<unsigned>(magic));
    }
    InitByteOrder(tif, magic, host_big_endian);
    if (tif->flags & TIFF_SWAB) {
        SwabShort(&tif->header.version);
        SwabLong(&tif->header.first_dir_offset);
    }
    uint16_t version = tif->header.version;
    if (version != kBigTiffVersion) SetFirstDirectoryOffset(tif, tif->header.first_dir_offset);
    if (version == kBigTiffVersion && !ReadBigHeader(tif)) return AbandonOpen(tif);
    if (version != TIFF_VERSION && version != kBigTiffVersion) {
        FAIL_WITH(AbandonOpen(tif), tif, PAVROT_ERROR_DATA, tif->name,
                  "Not a TIFF file, bad version number %d (0x%x)", static_cast<int>(version),
                  static_cast<unsigned>(version));
    }

    if (mode[0] == 'r') {
        // A file whose first directory was never linked (a writer that
        // stopped before it) holds no image: say so, where the end of a
        // chain is otherwise silent.
        if (FirstDirectoryOffset(tif) == 0)
            FAIL_WITH(AbandonOpen(tif), tif, PAVROT_ERROR_DATA, tif->name,
                      "The file holds no directory");
        SetNextDirectoryOffset(tif, FirstDirectoryOffset(tif));
        if (!TIFFReadDirectory(tif)) return AbandonOpen(tif);
        tif->raw_count = -1;
        tif->flags |= TIFF_BUFFER_READY;
        return tif;
    }
    // "a", and "w" on a descriptor that was not emptied: a new directory is
    // appended, in the file's own byte order and form.  BigTIFF directories
    // in a classic file would be read as classic ones, as nonsense.
    if ((flags & PAVROT_OPEN_BIGTIFF) && version != kBigTiffVersion)
        FAIL_WITH(AbandonOpen(tif), tif, PAVROT_ERROR_CALL, tif->name,
                  "Cannot append BigTIFF directories to a classic TIFF file");
    DefaultDirectory(tif);
    return tif;
}

extern "C" PAVROT_EXPORT TIFF *TIFFOpen(const char *name, const char *mode) {
    int16_t open_mode = ParseOpenMode(mode, nullptr);
    if (open_mode == -1) return nullptr;
    int16_t fd = OpenFileByName(name, open_mode);
    if (fd < 0) {
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_IO, nullptr, "%s: Cannot open", Printable(name));
    }
    return TIFFOpenFd(fd, name, mode);
}

extern "C" TIFF *TIFFOpenWith(const char *name, const char *mode, uint32_t flags) {
    if (flags & ~kKnownOpenFlags)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_CALL, nullptr, "%s: Unknown open flags 0x%lx",
                  Printable(name), static_cast<unsigned long>(flags & ~kKnownOpenFlags));
    if (flags == 0) return TIFFOpen(name, mode);
    int16_t open_mode = ParseOpenMode(mode, nullptr);
    if (open_mode == -1 || !FlagsFitMode(name, mode, flags)) return nullptr;
    // A name that this open adds to its folder is only safe from a crash
    // once the folder is synced too.
    int16_t created = 0;
    int16_t fd = OpenFileCreating(name, open_mode, &created);
    if (fd < 0) {
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_IO, nullptr, "%s: Cannot open", Printable(name));
    }
    TIFF *tif = TIFFOpenFdWith(fd, name, mode, flags);
    if (tif == nullptr) return nullptr;
    tif->folder_sync_owed = (flags & PAVROT_OPEN_DURABLE) && created ? 1 : 0;
    return tif;
}

extern "C" TIFF *TIFFOpenSource(const PavrotSource *source, const char *name, const char *mode,
                                uint32_t flags) {
    if (source == nullptr || source->read == nullptr || source->size == nullptr)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_CALL, nullptr,
                  "%s: A source needs its read and size callbacks", Printable(name));
    if (flags & ~kKnownOpenFlags)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_CALL, nullptr, "%s: Unknown open flags 0x%lx",
                  Printable(name), static_cast<unsigned long>(flags & ~kKnownOpenFlags));
    int16_t open_mode = ParseOpenMode(mode, nullptr);
    if (open_mode == -1 || !FlagsFitMode(name, mode, flags)) return nullptr;
    if ((open_mode & OPEN_ACCESS_MASK) == kReadWrite && source->write == nullptr)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_CALL, nullptr,
                  "%s: Cannot open for writing: the source has no write callback", Printable(name));
    int16_t fd = OpenSourceHandle(source, open_mode);
    if (fd == -2)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_LIMIT, nullptr,
                  "%s: Cannot open: %u handles on sources are open", Printable(name),
                  PAVROT_MAX_SOURCE_HANDLES);
    if (fd < 0)
        FAIL_WITH(nullptr, nullptr, PAVROT_ERROR_IO, nullptr,
                  "%s: Cannot open: the source gave no size", Printable(name));
    return TIFFOpenFdWith(fd, name, mode, flags);
}
