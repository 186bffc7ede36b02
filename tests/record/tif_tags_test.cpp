// tif_tags_test.cpp - the tag table's contents and the lookups by tag and type.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reports.h"
#include "tif_tags.h"

namespace {

TEST(TagTable, FirstLookupsFromSeveralThreadsAllSeeNames) {
    // Run on its own (as CTest does), this is the process's first lookup:
    // every thread must find the names bound, none half-way.
    const std::vector<std::pair<uint16_t, std::string>> lookups = {
        {TIFFTAG_MATTEING, "Matteing"},           {TIFFTAG_SUBFILETYPE, "SubfileType"},
        {TIFFTAG_COLORMAP, "ColorMap"},           {TIFFTAG_CELLWIDTH, "TIFFTAG_CELLWIDTH"},
        {TIFFTAG_THRESHHOLDING, "Threshholding"}, {TIFFTAG_ROWSPERSTRIP, "RowsPerStrip"},
    };
    std::vector<std::string> seen(lookups.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < lookups.size(); i++)
        threads.emplace_back([&, i] {
            const TIFFFieldInfo *fip = FindFieldInfo(lookups[i].first, TIFF_NOTYPE);
            seen[i] = fip != nullptr && fip->field_name != nullptr ? fip->field_name : "<none>";
        });
    for (auto &t : threads)
        t.join();
    for (size_t i = 0; i < lookups.size(); i++)
        EXPECT_EQ(seen[i], lookups[i].second);
}

struct LookupCase {
    uint16_t tag;
    uint16_t type;
    int index; // position in the table, -1 for no entry
    const char *name;
    uint16_t bit;
    uint16_t ok_to_change;
};

TEST(TagTable, FindFieldInfoFindsTheFirstMatchingEntry) {
    const LookupCase cases[] = {
        {254, TIFF_NOTYPE, 0, "SubfileType", FIELD_SUBFILE_TYPE, 1},
        {254, TIFF_SHORT, 1, "SubfileType", FIELD_SUBFILE_TYPE, 0},
        {256, TIFF_NOTYPE, 3, "ImageWidth", FIELD_IMAGE_DIMENSIONS, 0},
        {256, TIFF_LONG, 4, "ImageWidth", FIELD_IMAGE_DIMENSIONS, 0},
        {258, TIFF_LONG, -1, nullptr, 0, 0},
        {263, TIFF_NOTYPE, 10, "Threshholding", FIELD_THRESHHOLDING, 1},
        {264, TIFF_NOTYPE, 11, "TIFFTAG_CELLWIDTH", FIELD_IGNORE, 1},
        {278, TIFF_SHORT, 23, "RowsPerStrip", FIELD_ROWS_PER_STRIP, 0},
        {320, TIFF_SHORT, 51, "ColorMap", FIELD_COLOR_MAP, 1},
        {32995, TIFF_NOTYPE, 57, "Matteing", FIELD_MATTEING, 0},
        {330, TIFF_NOTYPE, -1, nullptr, 0, 0},
        {0, TIFF_NOTYPE, -1, nullptr, 0, 0},
    };
    ReportCollector reports;
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << " type " << c.type);
        const TIFFFieldInfo *fip = FindFieldInfo(c.tag, c.type);
        if (c.index < 0) {
            EXPECT_EQ(fip, nullptr);
            continue;
        }
        ASSERT_EQ(fip, &FieldInfoTable[c.index]);
        EXPECT_STREQ(fip->field_name, c.name);
        EXPECT_EQ(fip->field_bit, c.bit);
        EXPECT_EQ(fip->field_ok_to_change, c.ok_to_change);
    }
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

TEST(TagTable, FieldWithTagReportsOnlyAnUnknownTag) {
    ReportCollector reports;
    EXPECT_EQ(FieldWithTag(1), nullptr);
    ASSERT_EQ(reports.all().size(), 1u) << reports.dump();
    EXPECT_TRUE(reports.has("FieldWithTag", "Internal error, unknown tag 0x1"));
    reports.clear();
    const TIFFFieldInfo *fip = FieldWithTag(TIFFTAG_PAGENUMBER);
    ASSERT_NE(fip, nullptr);
    EXPECT_STREQ(fip->field_name, "PageNumber");
    EXPECT_EQ(fip->field_count, 2);
    EXPECT_TRUE(reports.all().empty()) << reports.dump();
}

// The table is typed in by hand: these are the rules its rows must keep for
// the directory reader's single walk and the writer's bit bookkeeping.  The
// tile rows come after the sorted ones, sorted among themselves, with bits
// of their own above the others.
TEST(TagTable, RowsAreSortedNamedAndUseOnlyKnownBits) {
    BindFieldNames();
    for (int i = 0; i < FIELD_INFO_COUNT; i++) {
        const TIFFFieldInfo &row = FieldInfoTable[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " tag " << row.field_tag);
        ASSERT_NE(row.field_name, nullptr);
        EXPECT_GE(row.field_type, TIFF_BYTE);
        EXPECT_LE(row.field_type, TIFF_RATIONAL);
        const bool tile_row = i >= FIELD_INFO_SORTED_COUNT;
        if (row.field_bit != FIELD_IGNORE) {
            EXPECT_LE(row.field_bit, tile_row ? 45 : 41);
            if (tile_row) {
                EXPECT_GE(row.field_bit, 42);
            }
            EXPECT_NE(row.field_bit, 1);
            EXPECT_NE(row.field_bit, 30);
        }
        if (i == 0 || i == FIELD_INFO_SORTED_COUNT) continue;
        const TIFFFieldInfo &prev = FieldInfoTable[i - 1];
        ASSERT_GE(row.field_tag, prev.field_tag);
        if (row.field_tag == prev.field_tag) {
            // A second type of the same tag: same field, another type.
            EXPECT_NE(row.field_type, prev.field_type);
            EXPECT_EQ(row.field_count, prev.field_count);
            EXPECT_EQ(row.field_bit, prev.field_bit);
            EXPECT_EQ(row.field_name, prev.field_name);
        }
    }
}

} // namespace
