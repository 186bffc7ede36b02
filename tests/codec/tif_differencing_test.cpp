// tif_differencing_test.cpp - horizontal differencing as the encoders apply it: row by row, 8- and
// 16-bit samples, every stride.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tif_differencing.h"

namespace {

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Each sample minus the one stride places before it, both as they were
// before differencing, modulo the sample's width.
template <typename T> std::vector<T> PlainDifference(const std::vector<T> &in, int n, int stride) {
    std::vector<T> out = in;
    for (int i = stride; i < n; i++)
        out[i] = static_cast<T>(in[i] - in[i - stride]);
    return out;
}

// One row of count samples at every stride: the plain difference, nothing
// touched behind the row, and undoing gives the row back.
TEST(Differencing, ApplyIsThePlainDifferenceAndUndoGivesTheRowBack) {
    std::vector<uint8_t> bytes = RandomBytes(160, 7);
    std::vector<uint16_t> words(80);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    for (uint16_t stride = 1; stride <= 6; stride++)
        for (int16_t n = 0; n <= 70; n++) {
            SCOPED_TRACE(testing::Message() << "stride " << stride << ", count " << n);
            std::vector<uint8_t> got8 = bytes;
            ApplyDifferencing8(got8.data(), n, stride);
            ASSERT_EQ(got8, PlainDifference(bytes, n, stride));
            UndoDifferencing8(got8.data(), n, stride);
            ASSERT_EQ(got8, bytes);

            std::vector<uint16_t> got16 = words;
            ApplyDifferencing16(got16.data(), n, stride);
            ASSERT_EQ(got16, PlainDifference(words, n, stride));
            UndoDifferencing16(got16.data(), n, stride);
            ASSERT_EQ(got16, words);
        }
}

// The encoders difference a buffer of whole rows through the row-by-row
// road; each row must come out as the one-row operations make it, the last
// row short, for 8- and 16-bit samples.
TEST(Differencing, RowsOfABufferAreDifferencedEachOnItsOwn) {
    std::vector<uint8_t> data = RandomBytes(1000, 11);
    for (uint8_t kind : {uint8_t{DIFFERENCING_8BIT}, uint8_t{DIFFERENCING_16BIT}})
        for (uint16_t stride : {1, 3, 4})
            for (int32_t row_bytes : {24, 50, 1000}) {
                SCOPED_TRACE(testing::Message() << "kind " << int{kind} << ", stride " << stride
                                                << ", row " << row_bytes);
                const auto count = static_cast<int32_t>(data.size() - 10); // a short last row
                std::vector<uint8_t> got = data;
                ApplyRowDifferencing(kind, stride, got.data(), count, row_bytes);
                std::vector<uint8_t> want = data;
                for (int32_t at = 0; at < count; at += row_bytes) {
                    const int32_t len = count - at < row_bytes ? count - at : row_bytes;
                    if (kind == DIFFERENCING_8BIT) {
                        ApplyDifferencing8(want.data() + at, static_cast<int16_t>(len), stride);
                    } else {
                        std::vector<uint16_t> row(static_cast<size_t>(len / 2));
                        std::memcpy(row.data(), want.data() + at, row.size() * 2);
                        ApplyDifferencing16(row.data(), static_cast<int16_t>(row.size()), stride);
                        std::memcpy(want.data() + at, row.data(), row.size() * 2);
                    }
                }
                ASSERT_EQ(got, want);
                UndoRowDifferencing(kind, stride, got.data(), count, row_bytes);
                ASSERT_EQ(got, data);
            }
}

} // namespace
