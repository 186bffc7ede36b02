// swab_test.cpp - byte swapping and bit reversal in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tif_libframe.h"

namespace {

TEST(Swab, SingleValuesReverseTheirBytes) {
    // Starting from bytes rather than a uint16_t value keeps the expected result the same on hosts
    // of either byte order.
    uint8_t s[2] = {0x12, 0x34};
    SwabShort(reinterpret_cast<uint16_t *>(s));
    EXPECT_EQ(s[0], 0x34);
    EXPECT_EQ(s[1], 0x12);

    uint8_t l[4] = {0x12, 0x34, 0x56, 0x78};
    SwabLong(reinterpret_cast<uint32_t *>(l));
    EXPECT_EQ(std::vector<uint8_t>(l, l + 4), (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
}

TEST(Swab, ArraysTouchExactlyTheFirstCountValues) {
    struct Case {
        int16_t count;
        int16_t swapped;
    };
    // Zero and negative counts must change nothing, down to -32768, which has no positive
    // counterpart in 16 bits. With count 3 the fourth element acts as a guard: indexes 0 to 2 are
    // swapped and index 3 keeps its input value.
    for (Case c : {Case{3, 3}, Case{1, 1}, Case{0, 0}, Case{-1, 0}, Case{-32768, 0}}) {
        SCOPED_TRACE(c.count);
        uint16_t shorts[4] = {0x0102, 0x0304, 0x0506, 0x0708};
        uint32_t longs[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
        SwabShortArray(shorts, c.count);
        SwabLongArray(longs, c.count);
        const uint16_t short_in[4] = {0x0102, 0x0304, 0x0506, 0x0708};
        const uint16_t short_out[4] = {0x0201, 0x0403, 0x0605, 0x0807};
        const uint32_t long_in[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
        const uint32_t long_out[4] = {0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(shorts[i], i < c.swapped ? short_out[i] : short_in[i]) << i;
            EXPECT_EQ(longs[i], i < c.swapped ? long_out[i] : long_in[i]) << i;
        }
    }
}

TEST(ReverseBits, MapsEachByteToItsMirror) {
    // The inputs include bytes that are their own mirror (0x00, 0xFF, 0x3C) and lopsided ones:
    // 0x12 is 00010010, which reads backwards as 01001000, or 0x48.
    const uint8_t in[] = {0x00, 0xFF, 0x01, 0x80, 0xA0, 0x0F, 0x3C, 0x12};
    const uint8_t out[] = {0x00, 0xFF, 0x80, 0x01, 0x05, 0xF0, 0x3C, 0x48};
    uint8_t buf[sizeof in];
    std::memcpy(buf, in, sizeof in);
    ReverseBits(buf, sizeof buf);
    for (size_t i = 0; i < sizeof in; i++)
        EXPECT_EQ(buf[i], out[i]) << "input " << int(in[i]);
    // A zero count must leave the already reversed buffer as it is, hence the comparison with out
    // again.
    ReverseBits(buf, 0);
    EXPECT_EQ(0, std::memcmp(buf, out, sizeof out));
}

TEST(ReverseBits, CoversLongBuffersAndUndoesItself) {
    // One byte more than gets reversed, to catch an overrun. The count of 40000 is also above
    // 32767, so it would not survive being held in a signed 16-bit integer.
    std::vector<uint8_t> data(40001);
    // The i >> 8 term stops the data from repeating every 256 bytes: index 0 gives 0, while index
    // 256 gives 1.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    std::vector<uint8_t> original = data;
    ReverseBits(data.data(), 40000);
    for (size_t i = 0; i < 40000; i++) {
        uint8_t b = original[i], r = 0;
        // The expected value is built bit by bit, independently of the library: bit 0 sets 0x80,
        // bit 7 sets 0x01.
        for (int bit = 0; bit < 8; bit++)
            if (b & (1 << bit)) r |= static_cast<uint8_t>(0x80 >> bit);
        ASSERT_EQ(data[i], r) << "byte " << i;
    }
    EXPECT_EQ(data[40000], original[40000]); // past the count: untouched
    // Mirroring twice restores each byte, so the whole vector, guard byte included, must equal the
    // original.
    ReverseBits(data.data(), 40000);
    EXPECT_EQ(data, original);
}

} // namespace
