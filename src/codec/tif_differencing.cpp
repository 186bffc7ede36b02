// tif_differencing.cpp - horizontal differencing (Predictor 2) of 8- and 16-bit samples, for
// any codec: applied before encoding, undone after decoding, row by row.
#include "tif_differencing.h"

#include <cstring>
#include <utility>

#include "tif_libframe.h"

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
        FAIL_WITH(0, tif, PAVROT_ERROR_UNSUPPORTED, tif->name,
                  "Horizontal differencing \"Predictor\" not supported with %d-bit samples",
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
    }
}
