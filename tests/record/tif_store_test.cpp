// tif_store_test.cpp - the field store: values of any type and count by tag, in tag order, larger
// than a heap block, replaced and removed whole, reached by TIFFGetField and TIFFSetField.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "built_file.h"
#include "pavrot.h"
#include "reports.h"
#include "tif_dir.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

namespace {

// Private tags, outside the tag table.
constexpr uint16_t kTagA = 40000, kTagB = 40001, kTagC = 50000;
// An ICC profile's size: several far-heap blocks.
constexpr uint32_t kLargeBytes = 512 * 1024;

std::vector<uint8_t> Bytes(uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + seed + i / 65536);
    return v;
}

std::vector<uint8_t> HeldBytes(const TIFFStoredField *f) {
    std::vector<uint8_t> out(f->bytes);
    EXPECT_EQ(CopyStoredBytes(f, 0, out.data(), f->bytes), f->bytes);
    return out;
}

class Store : public BuiltFileTest {
  protected:
    void SetUp() override {
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
            .strips({{1, 2, 3, 4}});
        ASSERT_NE(Open(b), nullptr);
    }
};

TEST_F(Store, ValuesOfEveryTypeAreHeldAsGiven) {
    struct Case {
        uint16_t type;
        uint32_t count;
        uint32_t width;
    } const cases[] = {
        {TIFF_BYTE, 3, 1},      {TIFF_ASCII, 6, 1},     {TIFF_SHORT, 5, 2},
        {TIFF_LONG, 2, 4},      {TIFF_RATIONAL, 2, 8},  {7 /* UNDEFINED */, 0, 1},
        {8 /* SSHORT */, 1, 2}, {11 /* FLOAT */, 3, 4}, {12 /* DOUBLE */, 2, 8},
        {13 /* IFD */, 1, 4},
    };
    uint16_t tag = kTagA;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::vector<uint8_t> value = Bytes(c.count * c.width, static_cast<uint8_t>(c.type));
        ASSERT_EQ(SetStoredField(tif_, tag, c.type, c.count, value.data()), 1);
        const TIFFStoredField *f = FindStoredField(tif_, tag);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->type, c.type);
        EXPECT_EQ(f->count, c.count);
        EXPECT_EQ(f->bytes, c.count * c.width);
        EXPECT_EQ(HeldBytes(f), value);
        ++tag;
    }
    // The record's own presence bits know nothing of them.
    EXPECT_EQ(tif_->dir.fields_set[1] >> (46 - 32), 0u);
}

TEST_F(Store, FieldsStandInTagOrderAndAreReplacedAndRemovedWhole) {
    const uint8_t one[] = {1}, two[] = {2, 2}, three[] = {3, 3, 3};
    ASSERT_EQ(SetStoredField(tif_, kTagC, TIFF_BYTE, 1, one), 1);
    ASSERT_EQ(SetStoredField(tif_, kTagA, TIFF_BYTE, 2, two), 1);
    ASSERT_EQ(SetStoredField(tif_, kTagB, TIFF_BYTE, 3, three), 1);
    ASSERT_EQ(StoredFieldCount(tif_), 3u);
    EXPECT_EQ(StoredFieldAt(tif_, 0)->tag, kTagA);
    EXPECT_EQ(StoredFieldAt(tif_, 1)->tag, kTagB);
    EXPECT_EQ(StoredFieldAt(tif_, 2)->tag, kTagC);
    EXPECT_EQ(StoredFieldAt(tif_, 3), nullptr);

    // A new value takes the old one's place, with its own type and count.
    const uint16_t shorts[] = {0x1234, 0x5678};
    ASSERT_EQ(SetStoredField(tif_, kTagA, TIFF_SHORT, 2, shorts), 1);
    EXPECT_EQ(StoredFieldCount(tif_), 3u);
    const TIFFStoredField *a = FindStoredField(tif_, kTagA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, TIFF_SHORT);
    EXPECT_EQ(std::memcmp(StoredFieldBytes(a), shorts, sizeof shorts), 0);

    EXPECT_EQ(RemoveStoredField(tif_, kTagB), 1);
    EXPECT_EQ(RemoveStoredField(tif_, kTagB), 0);
    EXPECT_EQ(FindStoredField(tif_, kTagB), nullptr);
    ASSERT_EQ(StoredFieldCount(tif_), 2u);
    EXPECT_EQ(StoredFieldAt(tif_, 1)->tag, kTagC);
    EXPECT_EQ(HeldBytes(StoredFieldAt(tif_, 1)), std::vector<uint8_t>{1});

    // Many fields: the table grows past its first blocks.
    for (uint16_t t = 1000; t > 0; t = static_cast<uint16_t>(t - 10))
        ASSERT_EQ(SetStoredField(tif_, static_cast<uint16_t>(t + 41000), TIFF_LONG, 1, nullptr), 1);
    for (uint16_t i = 1; i < StoredFieldCount(tif_); ++i)
        ASSERT_LT(StoredFieldAt(tif_, i - 1)->tag, StoredFieldAt(tif_, i)->tag);
}

TEST_F(Store, AValueLargerThanABlockIsHeldInPieces) {
    const std::vector<uint8_t> profile = Bytes(kLargeBytes, 9);
    ASSERT_EQ(SetStoredField(tif_, kTagA, 7, kLargeBytes, profile.data()), 1);
    const TIFFStoredField *f = FindStoredField(tif_, kTagA);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(f->piece_count, 1u);
    EXPECT_EQ(StoredFieldBytes(f), nullptr);
    EXPECT_EQ(HeldBytes(f), profile);
    // A copy across a piece boundary, and one that runs past the end.
    uint8_t part[100];
    ASSERT_EQ(CopyStoredBytes(f, FAR_HEAP_MAX - 50, part, sizeof part), sizeof part);
    EXPECT_EQ(std::memcmp(part, profile.data() + FAR_HEAP_MAX - 50, sizeof part), 0);
    EXPECT_EQ(CopyStoredBytes(f, kLargeBytes - 10, part, sizeof part), 10u);
    EXPECT_EQ(CopyStoredBytes(f, kLargeBytes, part, sizeof part), 0u);

    // TIFFGetField cannot hand it back as one pointer.
    ReportCollector reports;
    uint32_t count = 0;
    const void *values = nullptr;
    EXPECT_EQ(TIFFGetField(tif_, kTagA, &count, &values), 0);
    EXPECT_TRUE(reports.has("TIFFGetField", "Field with tag 0x9c40 holds 524288 bytes in more than "
                                            "one block; copy them out instead"))
        << reports.dump();
}

TEST_F(Store, RefusedValuesLeaveTheFieldAsItWas) {
    const uint8_t kept[] = {5, 6};
    ASSERT_EQ(SetStoredField(tif_, kTagA, TIFF_BYTE, 2, kept), 1);
    const int32_t blocks = FarBlocksInUse();
    struct Case {
        uint16_t tag, type;
        uint32_t count;
        const char *message;
    } const cases[] = {
        {kTagA, 0, 1, "Cannot hold field \"unknown\" (tag 40000) of data type 0"},
        {kTagA, 14, 1, "Cannot hold field \"unknown\" (tag 40000) of data type 14"},
        // Past the largest value: refused before any memory is asked for.
        {kTagA, 12, PAVROT_MAX_FIELD_BYTES / 8 + 1,
         "Cannot hold field \"unknown\" (tag 40000): 16777224 bytes, at most 16777216"},
        {kTagA, TIFF_LONG, 0xFFFFFFFFu,
         "Cannot hold field \"unknown\" (tag 40000): 17179869180 bytes, at most 16777216"},
        // Fields of the record are never held twice.
        {TIFFTAG_IMAGEWIDTH, TIFF_SHORT, 1,
         "Field \"ImageWidth\" is held in the directory record, not the store"},
        {TIFFTAG_OLDSUBFILETYPE, TIFF_SHORT, 1,
         "Field \"OldSubfileType\" is held in the directory record, not the store"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ReportCollector reports;
        EXPECT_EQ(SetStoredField(tif_, c.tag, c.type, c.count, nullptr), 0);
        EXPECT_TRUE(reports.has(path_, c.message)) << reports.dump();
        EXPECT_EQ(FarBlocksInUse(), blocks);
        const TIFFStoredField *f = FindStoredField(tif_, kTagA);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->type, TIFF_BYTE);
        EXPECT_EQ(HeldBytes(f), std::vector<uint8_t>(kept, kept + 2));
    }
    EXPECT_EQ(FindStoredField(tif_, TIFFTAG_IMAGEWIDTH), nullptr);
    // A known tag the record skips has no home there: the store takes it.
    const uint32_t white[] = {3127, 10000, 3290, 10000};
    EXPECT_EQ(SetStoredField(tif_, TIFFTAG_WHITEPOINT, TIFF_RATIONAL, 2, white), 1);
}

// Every allocation of a new field, small or in pieces, of a replacement
// and of the table's growth may fail: each failure is reported, leaks
// nothing and keeps what the store held.
TEST_F(Store, EveryHeapFaultIsReportedAndKeepsTheStore) {
    const std::vector<uint8_t> old_value = Bytes(10, 1);
    const std::vector<uint8_t> profile = Bytes(3 * FAR_HEAP_MAX / 2, 2);
    for (const uint32_t bytes : {uint32_t{10}, static_cast<uint32_t>(profile.size())}) {
        for (int32_t n = 1;; ++n) {
            SCOPED_TRACE("bytes " + std::to_string(bytes) + ", fault " + std::to_string(n));
            FreeFieldStore(tif_);
            ASSERT_EQ(SetStoredField(tif_, kTagB, TIFF_BYTE, 10, old_value.data()), 1);
            const int32_t blocks = FarBlocksInUse();
            ReportCollector reports;
            SetHeapFault(n);
            // A replacement of kTagB and a new field beside it.
            const int16_t replaced = SetStoredField(tif_, kTagB, 7, bytes, profile.data());
            const int16_t added =
                replaced == 1 ? SetStoredField(tif_, kTagA, 7, bytes, profile.data()) : 0;
            SetHeapFault(0);
            const TIFFStoredField *b = FindStoredField(tif_, kTagB);
            ASSERT_NE(b, nullptr);
            if (replaced == 0) {
                EXPECT_TRUE(reports.has(path_, "No space for field \"unknown\" (tag 40001) of " +
                                                   std::to_string(bytes) + " bytes"))
                    << reports.dump();
                EXPECT_EQ(FarBlocksInUse(), blocks);
                EXPECT_EQ(HeldBytes(b), old_value);
                continue;
            }
            EXPECT_EQ(HeldBytes(b), std::vector<uint8_t>(profile.begin(), profile.begin() + bytes));
            if (added == 0) {
                EXPECT_FALSE(reports.errors().empty());
                EXPECT_EQ(FindStoredField(tif_, kTagA), nullptr);
                EXPECT_EQ(StoredFieldCount(tif_), 1u);
                continue;
            }
            EXPECT_TRUE(reports.errors().empty()) << reports.dump();
            break;
        }
    }
}

// By tag: TIFFGetField hands a stored field back as its count and values,
// TIFFSetField gives it new ones; closing and reading another directory
// release it.
TEST_F(Store, TIFFGetFieldAndTIFFSetFieldReachStoredFields) {
    ReportCollector reports;
    const uint32_t longs[] = {7, 8, 9};
    ASSERT_EQ(SetStoredField(tif_, kTagC, TIFF_LONG, 3, longs), 1);
    uint32_t count = 0;
    const void *values = nullptr;
    ASSERT_EQ(TIFFGetField(tif_, kTagC, &count, &values), 1) << reports.dump();
    EXPECT_EQ(count, 3u);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(std::memcmp(values, longs, sizeof longs), 0);

    const uint32_t more[] = {1, 2, 3, 4, 5};
    tif_->flags &= static_cast<uint16_t>(~TIFF_DIRTY_DIR);
    ASSERT_EQ(TIFFSetField(tif_, kTagC, uint32_t{5}, static_cast<const void *>(more)), 1);
    EXPECT_TRUE(tif_->flags & TIFF_DIRTY_DIR);
    ASSERT_EQ(TIFFGetField(tif_, kTagC, &count, &values), 1);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::memcmp(values, more, sizeof more), 0);
    EXPECT_EQ(FindStoredField(tif_, kTagC)->type, TIFF_LONG);

    // A tag that is neither in the table nor stored is unknown, as before.
    EXPECT_EQ(TIFFGetField(tif_, kTagA, &count, &values), 0);
    EXPECT_TRUE(reports.has("TIFFGetField", "Unknown field, tag 0x9c40")) << reports.dump();

    // The store belongs to the directory.
    ASSERT_EQ(SetStoredField(tif_, kTagA, 7, kLargeBytes, nullptr), 1);
    FreeDirectory(tif_);
    EXPECT_EQ(StoredFieldCount(tif_), 0u);
    ASSERT_EQ(SetStoredField(tif_, kTagA, 7, kLargeBytes, nullptr), 1);
    // TearDown closes the handle and expects every block released.
}

} // namespace
