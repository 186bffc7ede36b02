// tif_differencing.cpp - horizontal differencing of integer samples and floating-point
// differencing, for any codec: applied before encoding, undone after decoding, row by row.
#include "tif_differencing.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "tif_codec.h"
#include "tif_libframe.h"
#include "tif_record.h"

namespace {

// 16-bit values are handled through bytes: a host's buffer need not be
// aligned for uint16_t.
inline uint16_t Get16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void Put16(uint8_t *p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// As for 8-bit samples, the sums for small strides run in registers.
template <unsigned S> void Accumulate16(uint8_t *b, int32_t n) {
    uint16_t acc[S];
    for (unsigned k = 0; k < S; k++)
        acc[k] = Get16(b + 2 * k);
    int32_t i = S;
    for (; i + static_cast<int32_t>(S) <= n; i += S)
        for (unsigned k = 0; k < S; k++) {
            acc[k] = static_cast<uint16_t>(acc[k] + Get16(b + 2 * (i + k)));
            Put16(b + 2 * (i + k), acc[k]);
        }
    for (unsigned k = 0; i < n; i++, k++) {
        acc[k] = static_cast<uint16_t>(acc[k] + Get16(b + 2 * i));
        Put16(b + 2 * i, acc[k]);
    }
}

void Undo16(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    switch (s) {
    case 1:
        return Accumulate16<1>(b, n);
    case 2:
        return Accumulate16<2>(b, n);
    case 3:
        return Accumulate16<3>(b, n);
    case 4:
        return Accumulate16<4>(b, n);
    default:
        for (int32_t i = static_cast<int32_t>(s); i < n; i++)
            Put16(b + 2 * i, static_cast<uint16_t>(Get16(b + 2 * i) + Get16(b + 2 * (i - s))));
    }
}

void Apply16(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    for (int32_t i = n - 1; i >= static_cast<int32_t>(s); i--)
        Put16(b + 2 * i, static_cast<uint16_t>(Get16(b + 2 * i) - Get16(b + 2 * (i - s))));
}

// The sums for small strides run in registers: through memory every byte
// would wait for the store of the one it adds.
template <unsigned S> void Accumulate8Scalar(uint8_t *b, int32_t n) {
    uint8_t acc[S];
    for (unsigned k = 0; k < S; k++)
        acc[k] = b[k];
    int32_t i = S;
    for (; i + static_cast<int32_t>(S) <= n; i += S)
        for (unsigned k = 0; k < S; k++)
            b[i + k] = acc[k] = static_cast<uint8_t>(acc[k] + b[i + k]);
    for (unsigned k = 0; i < n; i++, k++)
        b[i] = acc[k] = static_cast<uint8_t>(acc[k] + b[i]);
}

#if defined(__GNUC__) || defined(__clang__)
// Sixteen bytes at a time: the running sums within a block take a few
// shifted adds, and only the carry from the block before waits on the
// previous block, instead of every byte waiting on the one before it.
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// Lane j of the result is lane Map::Lane(j) of x, or zero where that is 16.
// gcc and clang spell a constant shuffle differently.
template <typename Map, size_t... I> inline Bytes16 Pick(Bytes16 x, std::index_sequence<I...>) {
#if defined(__clang__)
    return __builtin_shufflevector(x, Bytes16{}, Map::Lane(I)...);
#else
    return __builtin_shuffle(x, Bytes16{}, Bytes16{static_cast<uint8_t>(Map::Lane(I))...});
#endif
}
template <typename Map> inline Bytes16 Pick(Bytes16 x) {
    return Pick<Map>(x, std::make_index_sequence<16>());
}

// Lane j takes lane j - K; the first K lanes take a zero.
template <unsigned K> struct UpBy {
    static constexpr int Lane(size_t j) { return j >= K ? static_cast<int>(j - K) : 16; }
};
// Lane j takes lane j + K; the last K lanes take a zero.
template <unsigned K> struct DownBy {
    static constexpr int Lane(size_t j) { return j + K < 16 ? static_cast<int>(j + K) : 16; }
};
// Lane j takes lane j mod S.
template <unsigned S> struct RepeatEvery {
    static constexpr int Lane(size_t j) { return static_cast<int>(j % S); }
};

template <unsigned S, size_t... I> constexpr Bytes16 KeepMask(std::index_sequence<I...>) {
    return Bytes16{static_cast<uint8_t>(I < S ? 0xFF : 0)...};
}

// Lanes moved K places up, zeros shifted in.
template <unsigned K> inline Bytes16 ShiftUp(Bytes16 x) {
    return Pick<UpBy<K>>(x);
}

// The first S lanes repeated across the block, so that every lane gets the
// one of its sample.
template <unsigned S> inline Bytes16 Spread(Bytes16 x) {
    if constexpr (16 % S == 0) {
        return Pick<RepeatEvery<S>>(x);
    } else {
        // No cheap shuffle for this pattern: keep S lanes and spread them
        // by doubling.
        constexpr Bytes16 keep = KeepMask<S>(std::make_index_sequence<16>());
        x &= keep;
        x |= ShiftUp<S>(x);
        if constexpr (2 * S < 16) x |= ShiftUp<2 * S>(x);
        if constexpr (4 * S < 16) x |= ShiftUp<4 * S>(x);
        if constexpr (8 * S < 16) x |= ShiftUp<8 * S>(x);
        return x;
    }
}

// Lanes moved K places down, zeros shifted in.
template <unsigned K> inline Bytes16 ShiftDown(Bytes16 x) {
    return Pick<DownBy<K>>(x);
}

// Each lane plus every lane a multiple of S below it.
template <unsigned S> inline Bytes16 SumsWithin(Bytes16 x) {
    x += ShiftUp<S>(x);
    if constexpr (2 * S < 16) x += ShiftUp<2 * S>(x);
    if constexpr (4 * S < 16) x += ShiftUp<4 * S>(x);
    if constexpr (8 * S < 16) x += ShiftUp<8 * S>(x);
    return x;
}

template <unsigned S> void Accumulate8(uint8_t *b, int32_t n) {
    // A block moves on by a whole number of samples, so that every lane
    // keeps its sample (15 bytes for 3 samples; all 16 lanes still come out
    // right, the last one written again by the next block).
    constexpr unsigned kStep = 16 - 16 % S;
    int32_t i = S;
    if (n - i >= 16) {
        Bytes16 x;
        std::memcpy(&x, b, 16);
        Bytes16 carry = Spread<S>(x);
        std::memcpy(&x, b + i, 16);
        for (;;) {
            // The next block's differences are read before this block's
            // sums overwrite the bytes they share.
            bool more = n - (i + static_cast<int32_t>(kStep)) >= 16;
            Bytes16 x_next{};
            if (more) std::memcpy(&x_next, b + i + kStep, 16);
            Bytes16 sums = SumsWithin<S>(x);
            Bytes16 r = sums + carry;
            std::memcpy(b + i, &r, 16);
            // The carry repeats per sample across the lanes, so the next one
            // is this one plus the block's own last sums: only one add waits
            // on the block before.
            carry += Spread<S>(ShiftDown<kStep - S>(sums));
            if (!more) {
                i += 16;
                break;
            }
            i += kStep;
            x = x_next;
        }
    }
    for (; i < n; i++)
        b[i] = static_cast<uint8_t>(b[i] + b[i - S]);
}
#else
template <unsigned S> void Accumulate8(uint8_t *b, int32_t n) {
    Accumulate8Scalar<S>(b, n);
}
#endif

// 32- and 64-bit samples: wrapping sums of unsigned values, through bytes
// since rows need not be aligned.
template <typename T> void UndoWide(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    for (int32_t i = static_cast<int32_t>(s); i < n; i++) {
        T v, prev;
        std::memcpy(&v, b + sizeof(T) * i, sizeof(T));
        std::memcpy(&prev, b + sizeof(T) * (i - s), sizeof(T));
        v = static_cast<T>(v + prev);
        std::memcpy(b + sizeof(T) * i, &v, sizeof(T));
    }
}

template <typename T> void ApplyWide(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    for (int32_t i = n - 1; i >= static_cast<int32_t>(s); i--) {
        T v, prev;
        std::memcpy(&v, b + sizeof(T) * i, sizeof(T));
        std::memcpy(&prev, b + sizeof(T) * (i - s), sizeof(T));
        v = static_cast<T>(v - prev);
        std::memcpy(b + sizeof(T) * i, &v, sizeof(T));
    }
}

// Byte differencing over a whole floating-point row, which may hold more
// bytes than the 16-bit counts of the 8-bit functions.
void UndoBytes(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    switch (s) {
    case 1:
        return Accumulate8<1>(b, n);
    case 2:
        return Accumulate8<2>(b, n);
    case 3:
        return Accumulate8<3>(b, n);
    case 4:
        return Accumulate8<4>(b, n);
    default:
        for (int32_t i = static_cast<int32_t>(s); i < n; i++)
            b[i] = static_cast<uint8_t>(b[i] + b[i - s]);
    }
}

void ApplyBytes(uint8_t *b, int32_t n, uint32_t s) {
    if (s < 1 || n <= static_cast<int32_t>(s)) return;
    for (int32_t i = n - 1; i >= static_cast<int32_t>(s); i--)
        b[i] = static_cast<uint8_t>(b[i] - b[i - s]);
}

// Byte k (0 the most significant) of a host-order sample of w bytes.
inline uint32_t HostByte(uint32_t k, uint32_t w) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return k;
#else
    return w - 1 - k;
#endif
}

// One floating-point row of len bytes (whole samples of w bytes only; a
// short tail is left as it is): differences summed, then the planes of
// bytes by significance put back into samples.  scratch holds len bytes.
void UndoFloatRow(uint8_t *row, int32_t len, uint32_t w, uint32_t s, uint8_t *scratch) {
    const uint32_t n = static_cast<uint32_t>(len) / w;
    const int32_t bytes = static_cast<int32_t>(n * w);
    UndoBytes(row, bytes, s);
    std::memcpy(scratch, row, static_cast<size_t>(bytes));
    for (uint32_t k = 0; k < w; k++) {
        const uint8_t *plane = scratch + static_cast<size_t>(k) * n;
        uint8_t *out = row + HostByte(k, w);
        for (uint32_t i = 0; i < n; i++)
            out[static_cast<size_t>(i) * w] = plane[i];
    }
}

void ApplyFloatRow(uint8_t *row, int32_t len, uint32_t w, uint32_t s, uint8_t *scratch) {
    const uint32_t n = static_cast<uint32_t>(len) / w;
    const int32_t bytes = static_cast<int32_t>(n * w);
    std::memcpy(scratch, row, static_cast<size_t>(bytes));
    for (uint32_t k = 0; k < w; k++) {
        uint8_t *plane = row + static_cast<size_t>(k) * n;
        const uint8_t *in = scratch + HostByte(k, w);
        for (uint32_t i = 0; i < n; i++)
            plane[i] = in[static_cast<size_t>(i) * w];
    }
    ApplyBytes(row, bytes, s);
}

} // namespace

extern "C" void UndoDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {
    if (stride < 1 || count <= stride) return;
    switch (stride) {
    case 1:
        return Accumulate8<1>(buf, count);
    case 2:
        return Accumulate8<2>(buf, count);
    case 3:
        return Accumulate8<3>(buf, count);
    case 4:
        return Accumulate8<4>(buf, count);
    default:
        for (int32_t i = stride; i < count; i++)
            buf[i] = static_cast<uint8_t>(buf[i] + buf[i - stride]);
    }
}

extern "C" void UndoDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {
    Undo16(reinterpret_cast<uint8_t *>(buf), count, stride);
}

extern "C" void ApplyDifferencing8(uint8_t *buf, int16_t count, uint16_t stride) {
    if (stride < 1 || count <= stride) return;
    for (int32_t i = count - 1; i >= stride; i--)
        buf[i] = static_cast<uint8_t>(buf[i] - buf[i - stride]);
}

extern "C" void ApplyDifferencing16(uint16_t *buf, int16_t count, uint16_t stride) {
    Apply16(reinterpret_cast<uint8_t *>(buf), count, stride);
}

extern "C" int16_t SelectDifferencing(TIFF *tif, uint8_t *differencing, uint16_t *stride) {
    const TIFFDirectory *td = &tif->dir;
    *differencing = DIFFERENCING_NONE;
    *stride = 1;
    switch (td->predictor) {
    case 1:
        return 1;
    case 2:
        *stride = td->planar_config == 1 ? td->samples_per_pixel : 1;
        if (td->bits_per_sample == 8) {
            *differencing = DIFFERENCING_8BIT;
            return 1;
        }
        if (td->bits_per_sample == 16) {
            *differencing = DIFFERENCING_16BIT;
            return 1;
        }
        if (td->bits_per_sample == 32) {
            *differencing = DIFFERENCING_32BIT;
            return 1;
        }
        if (td->bits_per_sample == 64) {
            *differencing = DIFFERENCING_64BIT;
            return 1;
        }
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Horizontal differencing \"Predictor\" not supported with %d-bit samples",
                  td->bits_per_sample);
    case 3:
        *stride = td->planar_config == 1 ? td->samples_per_pixel : 1;
        if (td->bits_per_sample == 16 || td->bits_per_sample == 24 || td->bits_per_sample == 32 ||
            td->bits_per_sample == 64) {
            *differencing = static_cast<uint8_t>(DIFFERENCING_FLOAT + td->bits_per_sample / 8);
            return 1;
        }
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Floating point \"Predictor\" not supported with %d-bit samples",
                  td->bits_per_sample);
    default:
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "\"Predictor\" value %d not supported", td->predictor);
    }
}

namespace {

// Runs fn over consecutive rows of row_bytes bytes (the last may be short).
template <typename Fn> void ForEachRow(uint8_t *buf, int32_t n, int32_t row_bytes, Fn fn) {
    int32_t row = row_bytes > 0 ? row_bytes : n;
    for (int32_t at = 0; at < n; at += row)
        fn(buf + at, n - at < row ? n - at : row);
}

} // namespace

extern "C" void UndoRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf,
                                    int32_t count, int32_t row_bytes) {
    if (differencing == DIFFERENCING_8BIT) {
        ForEachRow(buf, count, row_bytes, [stride](uint8_t *r, int32_t len) {
            UndoDifferencing8(r, static_cast<int16_t>(len), stride);
        });
    } else if (differencing == DIFFERENCING_16BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { Undo16(r, len / 2, stride); });
    } else if (differencing == DIFFERENCING_32BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { UndoWide<uint32_t>(r, len / 4, stride); });
    } else if (differencing == DIFFERENCING_64BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { UndoWide<uint64_t>(r, len / 8, stride); });
    }
}

extern "C" void ApplyRowDifferencing(uint8_t differencing, uint16_t stride, uint8_t *buf,
                                     int32_t count, int32_t row_bytes) {
    if (differencing == DIFFERENCING_8BIT) {
        ForEachRow(buf, count, row_bytes, [stride](uint8_t *r, int32_t len) {
            ApplyDifferencing8(r, static_cast<int16_t>(len), stride);
        });
    } else if (differencing == DIFFERENCING_16BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { Apply16(r, len / 2, stride); });
    } else if (differencing == DIFFERENCING_32BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { ApplyWide<uint32_t>(r, len / 4, stride); });
    } else if (differencing == DIFFERENCING_64BIT) {
        ForEachRow(buf, count, row_bytes,
                   [stride](uint8_t *r, int32_t len) { ApplyWide<uint64_t>(r, len / 8, stride); });
    }
}

namespace {

// Runs a floating-point row function over the rows of buf with a scratch
// row of its own; false when there is no memory for it (reported).
template <typename RowFn>
bool FloatRows(TIFF *tif, const char *operation, uint8_t differencing, uint16_t stride,
               uint8_t *buf, uint32_t n, RowFn fn) {
    const uint32_t w = static_cast<uint32_t>(differencing - DIFFERENCING_FLOAT);
    const int32_t count = static_cast<int32_t>(n);
    int32_t row = static_cast<int32_t>(CodecRowBytes(tif));
    if (row <= 0 || row > count) row = count;
    if (row == 0) return true;
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[static_cast<size_t>(row)]);
    if (scratch == nullptr) {
        TIFFError(tif, PAVROT_ERROR_MEMORY, tif->name, "%s: No space for a row of %ld bytes",
                  operation, static_cast<long>(row));
        return false;
    }
    ForEachRow(buf, count, row,
               [&](uint8_t *r, int32_t len) { fn(r, len, w, stride, scratch.get()); });
    return true;
}

} // namespace

extern "C" int16_t FinishDecodedRows(TIFF *tif, const char *operation, uint8_t differencing,
                                     uint16_t stride, uint8_t *buf, uint32_t n) {
    if (differencing > DIFFERENCING_FLOAT)
        return FloatRows(tif, operation, differencing, stride, buf, n, UndoFloatRow) ? 1 : 0;
    SwabSamples(tif, buf, n);
    UndoRowDifferencing(differencing, stride, buf, static_cast<int32_t>(n),
                        static_cast<int32_t>(CodecRowBytes(tif)));
    return 1;
}

extern "C" int16_t PrepareRowsToEncode(TIFF *tif, const char *operation, uint8_t differencing,
                                       uint16_t stride, uint8_t *buf, uint32_t n) {
    if (differencing > DIFFERENCING_FLOAT)
        return FloatRows(tif, operation, differencing, stride, buf, n, ApplyFloatRow) ? 1 : 0;
    ApplyRowDifferencing(differencing, stride, buf, static_cast<int32_t>(n),
                         static_cast<int32_t>(CodecRowBytes(tif)));
    SwabSamples(tif, buf, n);
    return 1;
}
