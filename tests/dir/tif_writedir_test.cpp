// tif_writedir_test.cpp - directory writing: entry encoding, placement, the chain, faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_core.h"
#include "tif_dir.h"
#include "tif_dirio.h"
#include "tif_libframe.h"
#include "tif_record.h"
#include "tif_strip.h"
#include "tif_tags.h"
#include "tiff_builder.h"
#include "write_fixture.h"
#include "written_file.h"

namespace {

// Fixture for tests that write a file, close it and then look at its bytes. WriteFixture supplies
// path(), the collected reports_ and blocks_before_; this class adds a shortcut that produces a
// file with a single directory, so a case has to state nothing but the fields it is about.
class WriteDirTest : public WriteFixture {
  protected:
    // A new file holding one directory with these fields besides the size.
    std::vector<uint8_t> WriteFields(const std::function<void(TIFF *)> &set) {
        // EXPECT and an empty return stand in for ASSERT here, because gtest's fatal assertions
        // return void and cannot be used in a function with a result. A caller sees a failed open
        // as an empty vector, so it should check the size or the chain before indexing into it.
        TIFF *tif = TIFFOpen(path().c_str(), "w");
        EXPECT_NE(tif, nullptr);
        if (tif == nullptr) return {};
        // No rows: ImageLength stays 0, so that the directory needs no strips.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100);
        set(tif);
        // The close is what writes the directory: setting the fields leaves the record dirty, and
        // nothing here calls TIFFWriteDirectory. The bytes are read after it, once the file is
        // complete.
        TIFFClose(tif);
        return ReadWholeFile(path());
    }
};

// Two images, each with one strip, as another writer would have made them.
TiffBuilder TwoImages(bool big_endian = false) {
    // Several tests depend on this exact layout. Each directory has five entries, the three given
    // and the strip offsets and byte counts that strips() adds, so its link field lies at
    // directory offset + 2 + 12 * 5. There is no RowsPerStrip, and both images are told apart by
    // width (4 and 2) and by first sample (1 and 9).
    TiffBuilder b(big_endian);
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .strips({{1, 2, 3, 4, 5, 6, 7, 8}})
        .next_directory()
        .entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .strips({{9, 10}});
    return b;
}

TEST_F(WriteDirTest, SizeOnlyDirectoryIsFiftyBytesWithThreeEntries) {
    auto bytes = WriteFields([](TIFF *) {});
    // The size is the header's 8 bytes, a 2-byte entry count, three entries of 12 bytes and the
    // 4-byte link: 8 + 2 + 36 + 4 = 50. A change that adds a default field to new directories
    // breaks this number first.
    ASSERT_EQ(bytes.size(), 50u);
    EXPECT_EQ(LongAt(bytes, 4), 8u);
    auto d = DirectoryAt(bytes, 8);
    // Tags 256, 257 and 259 are ImageWidth, ImageLength and Compression. ImageLength is written
    // with the value 0 although the caller did not set it, and Compression comes from the defaults
    // of a fresh record with the value 1.
    EXPECT_EQ(d.tags(), (std::vector<uint16_t>{256, 257, 259}));
    for (const auto &e : d.entries) {
        EXPECT_EQ(e.type, TIFF_SHORT);
        EXPECT_EQ(e.count, 1u);
    }
    EXPECT_EQ(d.entries[0].value, 100u);
    EXPECT_EQ(d.entries[1].value, 0u);
    EXPECT_EQ(d.entries[2].value, 1u);
    EXPECT_EQ(d.link, 0u);
}

// One row of the encoding table: set fills the record before the close, and check examines the
// written bytes and the single directory parsed from them. A failing ASSERT inside check returns
// from that lambda alone, so the loop still goes on to the next case.
struct Encoding {
    const char *name;
    std::function<void(TIFF *)> set;
    std::function<void(const std::vector<uint8_t> &, const WrittenDirectory &)> check;
};

// Collects n 16-bit values starting at byte at, two bytes apart. The caller must have made sure
// that the range lies within the file, since no length is checked here.
std::vector<uint16_t> ShortsAt(const std::vector<uint8_t> &bytes, uint32_t at, uint32_t n) {
    std::vector<uint16_t> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back(ShortAt(bytes, at + 2 * i));
    return out;
}

TEST_F(WriteDirTest, FieldsAreEncodedInEntriesOrDataAreas) {
    // These are static so that the lambdas in the table can use them without a capture.
    static const char *make4 = "abcd";
    static std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; i++) {
        // The three ramps differ at every index where a mix-up could matter: at 0 they hold 0, 1
        // and 65535. Channels written in the wrong order, or one channel written three times,
        // therefore fail the comparison. Values above 255 also show a map that was cut down to
        // bytes.
        red[i] = (uint16_t)(i * 3);
        green[i] = (uint16_t)(i * 5 + 1);
        blue[i] = (uint16_t)(65535 - i);
    }
    const Encoding cases[] = {
        {"short string held in the entry", [](TIFF *t) { TIFFSetField(t, TIFFTAG_MAKE, "abc"); },
         [](const std::vector<uint8_t> &, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_MAKE);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->type, TIFF_ASCII);
             EXPECT_EQ(e->count, 4u);
             // The three letters and the terminating NUL are exactly 4 bytes, the most the value
             // field of an entry can hold. Comparing 4 bytes includes the NUL, which the count of
             // 4 covers too.
             EXPECT_EQ(std::memcmp(&e->value, "abc", 4), 0);
         }},
        {"longer strings in even data areas",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_MAKE, make4);
             TIFFSetField(t, TIFFTAG_MODEL, "model");
         },
         [](const std::vector<uint8_t> &b, const WrittenDirectory &d) {
             const WrittenEntry *make = d.find(TIFFTAG_MAKE);
             const WrittenEntry *model = d.find(TIFFTAG_MODEL);
             ASSERT_TRUE(make && model);
             EXPECT_EQ(make->count, 5u);
             // With its NUL the string takes 5 bytes and no longer fits in the entry, so the value
             // becomes an offset. The first data area starts directly behind the directory: after
             // the 2-byte count, 12 bytes per entry and the 4-byte link.
             EXPECT_EQ(make->value, d.offset + 2 + 12 * d.entries.size() + 4);
             EXPECT_EQ(BytesAt(b, make->value, 5), std::vector<uint8_t>({'a', 'b', 'c', 'd', 0}));
             // The 5 bytes of the first string are padded to 6, which keeps the next data area on
             // an even offset as TIFF requires. Without the padding this would be make->value + 5.
             EXPECT_EQ(model->value, make->value + 6);
         }},
        {"bits per sample for three samples",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
         },
         [](const std::vector<uint8_t> &b, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_BITSPERSAMPLE);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->type, TIFF_SHORT);
             // One value was set, but the field is written once per sample. Three SHORTs take 6
             // bytes, more than an entry holds, so they are read from the data area the entry
             // points to.
             EXPECT_EQ(e->count, 3u);
             EXPECT_EQ(ShortsAt(b, e->value, 3), std::vector<uint16_t>({8, 8, 8}));
         }},
        {"bits per sample for two samples held",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 2);
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
         },
         [](const std::vector<uint8_t> &, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_BITSPERSAMPLE);
             ASSERT_NE(e, nullptr);
             // Two SHORTs take exactly 4 bytes and so stay in the entry. Together with the case of
             // three samples this pins both sides of the 4-byte limit.
             EXPECT_EQ(e->count, 2u);
             EXPECT_EQ(e->short_in_entry(0), 8);
             EXPECT_EQ(e->short_in_entry(1), 8);
         }},
        {"resolutions as rationals over 10000",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
             TIFFSetField(t, TIFFTAG_YRESOLUTION, -0.5);
         },
         [](const std::vector<uint8_t> &b, const WrittenDirectory &d) {
             const WrittenEntry *x = d.find(TIFFTAG_XRESOLUTION);
             const WrittenEntry *y = d.find(TIFFTAG_YRESOLUTION);
             ASSERT_TRUE(x && y);
             EXPECT_EQ(x->type, TIFF_RATIONAL);
             EXPECT_EQ(x->count, 1u);
             // The numerator is the value times 10000 and is not reduced: 300.0 becomes 3000000 /
             // 10000.
             EXPECT_EQ(LongAt(b, x->value), 3000000u);
             EXPECT_EQ(LongAt(b, x->value + 4), 10000u);
             // A rational is two LONGs, 8 bytes, so it does not fit in an entry and the second
             // area follows the first by 8. The negative value -0.5 gives the numerator -5000,
             // stored in the unsigned field as its two's complement, 4294962296.
             EXPECT_EQ(y->value, x->value + 8);
             EXPECT_EQ(LongAt(b, y->value), (uint32_t)-5000);
         }},
        {"page number halves", [](TIFF *t) { TIFFSetField(t, TIFFTAG_PAGENUMBER, 1, 5); },
         [](const std::vector<uint8_t> &, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_PAGENUMBER);
             ASSERT_NE(e, nullptr);
             // Two arguments of one call become a single entry with two SHORTs, packed side by
             // side in the 4-byte value field.
             EXPECT_EQ(e->count, 2u);
             EXPECT_EQ(e->short_in_entry(0), 1);
             EXPECT_EQ(e->short_in_entry(1), 5);
         }},
        {"colour map in one area",
         [](TIFF *t) {
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
             TIFFSetField(t, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
         },
         [](const std::vector<uint8_t> &b, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_COLORMAP);
             ASSERT_NE(e, nullptr);
             // A map for 8 bits has 2^8 = 256 entries per colour, and the three colours form one
             // field of 768 SHORTs. Each colour takes 512 bytes, which is why green starts at 512
             // and blue at 1024 behind the entry's offset.
             EXPECT_EQ(e->count, 768u);
             EXPECT_EQ(ShortsAt(b, e->value, 256), red);
             EXPECT_EQ(ShortsAt(b, e->value + 512, 256), green);
             EXPECT_EQ(ShortsAt(b, e->value + 1024, 256), blue);
         }},
        {"subfile type as LONG, never the old tag",
         [](TIFF *t) { TIFFSetField(t, TIFFTAG_SUBFILETYPE, 1); },
         [](const std::vector<uint8_t> &, const WrittenDirectory &d) {
             const WrittenEntry *e = d.find(TIFFTAG_SUBFILETYPE);
             ASSERT_NE(e, nullptr);
             EXPECT_EQ(e->type, TIFF_LONG);
             EXPECT_EQ(e->value, 1u);
             EXPECT_EQ(d.find(TIFFTAG_OLDSUBFILETYPE), nullptr);
         }},
        {"a string whose copy failed is left out",
         [](TIFF *t) { TIFFSetField(t, TIFFTAG_ARTIST, (const char *)nullptr); },
         [](const std::vector<uint8_t> &, const WrittenDirectory &d) {
             EXPECT_EQ(d.find(TIFFTAG_ARTIST), nullptr);
             // The three entries left are width, length and compression, the same as for a
             // directory with no other field set. A missing string thus costs its own entry and
             // leaves the rest of the directory intact.
             EXPECT_EQ(d.entries.size(), 3u);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        auto bytes = WriteFields(c.set);
        auto chain = ReadChain(bytes);
        ASSERT_EQ(chain.size(), 1u);
        const WrittenDirectory &d = chain[0];
        // TIFF wants the entries in ascending tag order, and the strict comparison rules out
        // duplicate tags as well. The loop starts at 1 because it looks back at the previous
        // entry.
        for (size_t i = 1; i < d.entries.size(); i++)
            EXPECT_LT(d.entries[i - 1].tag, d.entries[i].tag) << "entries out of order";
        // Checks that values too large for the entry start at an even offset. The width is 2 for
        // SHORT, 8 for RATIONAL and 1 otherwise, which is right for the ASCII strings and harmless
        // for the single LONG among these cases: its value sits in the entry and is not an offset.
        for (const auto &e : d.entries)
            if (e.count * (e.type == TIFF_SHORT ? 2 : e.type == TIFF_RATIONAL ? 8 : 1) > 4) {
                EXPECT_EQ(e.value % 2, 0u) << "odd data area for tag " << e.tag;
            }
        c.check(bytes, d);
        EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
    }
}

// Produces a chain in three ways: an explicit TIFFWriteDirectory, a close with pending fields, and
// a close after reopening with "a". The widths 10, 20 and 30 identify the directories when the
// chain is read back.
TEST_F(WriteDirTest, DirectoriesChainInTheOrderWrittenAndAppendedLater) {
    TIFF *tif = TIFFOpen(path().c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 10);
    TIFFSetField(tif, TIFFTAG_MAKE, "first");
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    // A fresh default directory for the next image.
    EXPECT_EQ(tif->dir_offset, 0u);
    // After a write the record is back to its defaults, with Compression as the sole field marked
    // as set and no dirty flag. If Make or the old width leaked through, the second directory
    // would carry fields of the first.
    EXPECT_EQ(tif->dir.fields_set[0], 1u << FIELD_COMPRESSION);
    EXPECT_EQ(tif->dir.fields_set[1], 0u);
    EXPECT_FALSE(tif->flags & TIFF_DIRTY_DIR);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 20);
    // Setting the width made the fresh record dirty again, so this close writes a second directory
    // without an explicit call.
    TIFFClose(tif);

    tif = TIFFOpen(path().c_str(), "a");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 30);
    TIFFClose(tif);

    auto bytes = ReadWholeFile(path());
    auto chain = ReadChain(bytes);
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].offset, 8u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(chain[i].offset % 2, 0u);
        EXPECT_EQ(chain[i].value(TIFFTAG_IMAGEWIDTH), 10u * (i + 1));
    }
    // Each directory went to the end of the file as it was then.
    EXPECT_GT(chain[1].offset, chain[0].value(TIFFTAG_MAKE));
    EXPECT_GT(chain[2].offset, chain[1].offset);
    EXPECT_EQ(chain[2].link, 0u);
    // The last directory has no data area behind it, so its link field ends the file. Anything
    // beyond that would be a stray write.
    EXPECT_EQ(bytes.size(), chain[2].offset + 2 + 12 * chain[2].entries.size() + 4);

    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // Directory numbers start at 0, so 2 is the third one. Going back to 0 afterwards shows that
    // the search starts from the header and not from the current position.
    EXPECT_EQ(TIFFSetDirectory(tif, 2), 1);
    EXPECT_EQ(tif->dir.image_width, 30);
    EXPECT_EQ(TIFFSetDirectory(tif, 0), 1);
    EXPECT_EQ(tif->dir.image_width, 10);
    reports_.clear();
    // A number past the end of the chain gives 0 but no error report, which lets a caller probe
    // for the end. The reports are cleared first so that the check covers this call alone.
    EXPECT_EQ(TIFFSetDirectory(tif, 5), 0);
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
    EXPECT_EQ(TIFFWriteDirectory(tif), 1); // read-only: nothing to do
    TIFFClose(tif);
    EXPECT_EQ(ReadWholeFile(path()), bytes);
}

TEST_F(WriteDirTest, ChainThatLeadsBackIsRefusedAndTheFileKeepsItsChain) {
    // The two shapes of a loop: a directory whose link leads to itself, and a pair whose second
    // links back to the first. Recognising a mere self-link would not be enough to pass both.
    struct Loop {
        const char *name;
        bool two;
    };
    for (const Loop &loop : {Loop{"self", false}, Loop{"pair", true}}) {
        SCOPED_TRACE(loop.name);
        reports_.clear();
        TiffBuilder b = loop.two ? TwoImages() : TiffBuilder();
        if (!loop.two) b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4});
        uint32_t first = b.directory_offset(0);
        b.link(first); // the last directory links back to the first
        b.write(path());
        auto before = ReadWholeFile(path());

        TIFF *tif = TIFFOpen(path().c_str(), "a");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 7);
        // To append, the writer has to find the last link of the chain, and here there is none.
        // The walk must stop and fail rather than run on forever, and it must do so before the old
        // link is altered.
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        EXPECT_TRUE(reports_.has("(null)", "Error fetching directory link")) << reports_.dump();
        TIFFClose(tif);
        auto after = ReadWholeFile(path());
        // The size is compared first so that the prefix taken below lies within the file. Growth
        // at the end is allowed; what counts is that the old bytes, and with them the old chain,
        // are unchanged.
        ASSERT_GE(after.size(), before.size());
        EXPECT_EQ(BytesAt(after, 0, (uint32_t)before.size()), before);
    }
}

// An update cannot grow a directory in place, so the changed one is written at the end and the
// link that led to it is redirected. The loop covers both places such a link can be: the header
// for the first directory, and the previous directory's link field for the second.
TEST_F(WriteDirTest, ChangedDirectoryOfAnUpdatedFileMovesToTheEnd) {
    for (int which : {0, 1}) {
        SCOPED_TRACE(which);
        TiffBuilder b = TwoImages();
        b.write(path());
        auto before = ReadWholeFile(path());

        TIFF *tif = TIFFOpen(path().c_str(), "r+");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        if (which == 1) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
        }
        TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
        TIFFClose(tif);
        EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();

        auto after = ReadWholeFile(path());
        auto chain = ReadChain(after);
        ASSERT_EQ(chain.size(), 2u);
        const WrittenDirectory &moved = chain[which];
        // The moved directory lies behind everything the file held, yet it takes over the old
        // one's place in the chain: it keeps the old link to its successor and still points to the
        // strip at its old offset. Image data is not copied.
        EXPECT_GE(moved.offset, before.size());
        ASSERT_NE(moved.find(TIFFTAG_ARTIST), nullptr);
        EXPECT_EQ(moved.link, which == 0 ? b.directory_offset(1) : 0u);
        EXPECT_EQ(moved.value(TIFFTAG_STRIPOFFSETS), b.strip_offset(which, 0));
        // Nothing of the old file changed but the one link that now points
        // at the moved directory.
        uint32_t link_at = which == 0 ? 4 : b.directory_offset(0) + 2 + 12 * 5;
        EXPECT_EQ(LongAt(after, link_at), moved.offset);
        // Compares the old part of the file byte by byte, leaving out the 4 bytes of the
        // redirected link. For the first directory that is bytes 4 to 7 of the header; for the
        // second it is the link after the five entries of the first.
        for (uint32_t i = 0; i < before.size(); i++)
            if (i < link_at || i >= link_at + 4) {
                ASSERT_EQ(after[i], before[i]) << "byte " << i;
            }

        tif = TIFFOpen(path().c_str(), "r");
        ASSERT_NE(tif, nullptr);
        if (which == 1) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
        }
        ASSERT_NE(tif->dir.artist, nullptr);
        EXPECT_STREQ(tif->dir.artist, "someone");
        uint8_t row[4];
        EXPECT_EQ(TIFFReadScanline(tif, row, 0, 0), 1);
        // Reading a sample proves that the moved directory still leads to its own image: the first
        // image starts with 1 and the second with 9.
        EXPECT_EQ(row[0], which == 0 ? 1 : 9);
        TIFFClose(tif);
    }
}

// Rows read on an update leave strip bytes not yet decoded in the raw
// buffer; they are no data to write, and the changed directory is written
// all the same.
TEST_F(WriteDirTest, UpdateThatReadRowsStillWritesItsDirectory) {
    TwoImages().write(path());
    TIFF *tif = TIFFOpen(path().c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    uint8_t row[4];
    ASSERT_EQ(TIFFReadScanline(tif, row, 0, 0), 1);
    // The strip holds two rows of 4 bytes and one has been read, so bytes remain in the raw
    // buffer. This precondition matters: without a positive count the flush below would not meet
    // the situation the test is about.
    ASSERT_GT(tif->raw_count, 0);
    TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
    // The flush has to tell bytes left from reading from bytes waiting to be written, and still
    // write the dirty directory. Confusing the two would fail here or put old strip bytes into the
    // file a second time.
    EXPECT_EQ(TIFFFlush(tif), 1) << reports_.dump();
    TIFFClose(tif);
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
    auto chain = ReadChain(ReadWholeFile(path()), 10);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_NE(chain[0].find(TIFFTAG_ARTIST), nullptr);
}

// A single uncompressed strip is cut into pieces when read; the moved copy
// of its directory must say how many rows each piece holds.
TEST_F(WriteDirTest, MovedDirectoryOfACutStripStillReadsBack) {
    // 20 rows of 1000 bytes in a single strip, with no RowsPerStrip in the file. The pattern
    // differs from one row to the next, so a piece read from the wrong offset shows up in the
    // comparison.
    std::vector<uint8_t> strip(20000);
    for (size_t i = 0; i < strip.size(); i++)
        strip[i] = (uint8_t)(i * 7 / 3);
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {1000})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {20})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
        .strips({strip});
    b.write(path());
    TIFF *tif = TIFFOpen(path().c_str(), "r+");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    // The file has one strip, but the opened record already holds several. The test would say
    // nothing about cutting if the strip had been kept whole.
    ASSERT_GT(tif->dir.strip_count, 1u);
    TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
    TIFFClose(tif);

    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    EXPECT_STREQ(tif->dir.artist, "someone");
    std::vector<uint8_t> row(1000);
    // Reads the image through the rewritten directory and compares each row with its 1000 bytes of
    // the source strip. Had the new directory listed the pieces without their row count, the later
    // rows would be looked for in the wrong piece.
    for (int r = 0; r < 20; r++) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), (uint16_t)r, 0), 1) << "row " << r;
        ASSERT_TRUE(std::equal(row.begin(), row.end(), strip.begin() + r * 1000)) << "row " << r;
    }
    TIFFClose(tif);
    EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
}

// The first write replaces directory 0 and leaves the writer with a fresh record. The directory
// that follows must go behind the last of the chain, not behind the one just replaced, or the
// second image would drop out of the chain.
TEST_F(WriteDirTest, NewDirectoryAfterRevisitingAnOldOneEndsTheChain) {
    TwoImages().write(path());
    TIFF *tif = TIFFOpen(path().c_str(), "a");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
    ASSERT_EQ(TIFFWriteDirectory(tif), 1) << reports_.dump();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 3);
    TIFFClose(tif);
    auto chain = ReadChain(ReadWholeFile(path()), 10);
    ASSERT_EQ(chain.size(), 3u);
    // The order expected is the replaced first directory, the untouched second one and then the
    // new one with width 3, which ends the chain.
    EXPECT_NE(chain[0].find(TIFFTAG_ARTIST), nullptr);
    EXPECT_EQ(chain[2].value(TIFFTAG_IMAGEWIDTH), 3u);
    EXPECT_EQ(chain[2].link, 0u);
}

// Reading a file's chain to its end leaves dir_offset 0, and the record
// still holds the last directory read: it stays that directory of the file.
// An update replaces it instead of adding a copy, and its strips, which are
// in the file already, get no image data.
TEST_F(WriteDirTest, DirectoryReadToTheEndOfTheChainIsReplacedNotAdded) {
    TwoImages().write(path());
    TIFF *tif = TIFFOpen(path().c_str(), "a");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFSetDirectory(tif, 0), 1);
    ASSERT_EQ(TIFFReadDirectory(tif), 1);
    // The failed read marks the end of the chain. It leaves the width of the last directory, 2, in
    // the record while dir_offset is 0, the same offset a brand-new directory has, so the offset
    // alone cannot tell the two apart.
    EXPECT_EQ(TIFFReadDirectory(tif), 0);
    EXPECT_EQ(tif->dir_offset, 0u);
    EXPECT_EQ(tif->dir.image_width, 2);
    uint8_t row[2] = {7, 7};
    // The record describes strips already stored in the file, so a row is refused with -1 and a
    // report. The field set afterwards is still accepted and is written by the close.
    EXPECT_EQ(TIFFWriteScanline(tif, row, 0, 0), -1);
    EXPECT_TRUE(
        reports_.has(path() + ": Cannot write image data for a directory already in the file"))
        << reports_.dump();
    TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
    TIFFClose(tif);

    auto chain = ReadChain(ReadWholeFile(path()), 10);
    ASSERT_EQ(chain.size(), 2u);
    // Artist must appear in the second directory alone, and the chain must still have two. A third
    // directory would mean that the record had been taken for a new image.
    EXPECT_EQ(chain[0].find(TIFFTAG_ARTIST), nullptr);
    EXPECT_NE(chain[1].find(TIFFTAG_ARTIST), nullptr);
    EXPECT_EQ(chain[1].link, 0u);
    tif = TIFFOpen(path().c_str(), "r");
    ASSERT_NE(tif, nullptr);
    ASSERT_EQ(TIFFReadDirectory(tif), 1);
    // The refused row held 7, 7; reading back 9, 10 shows that none of it reached the stored
    // strip.
    ASSERT_EQ(TIFFReadScanline(tif, row, 0, 0), 1);
    EXPECT_EQ(row[0], 9);
    EXPECT_EQ(row[1], 10);
    TIFFClose(tif);
}

// A 4 x 2 image of 8-bit samples opened with mode, its rows still to come.
TIFF *OpenSmallImage(const std::string &path, const char *mode, int compression) {
    TIFF *tif = TIFFOpen(path.c_str(), mode);
    // A failed open is passed on as null; the callers assert on it before they write rows. On
    // success the caller owns the handle and has to close it.
    if (tif == nullptr) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    return tif;
}

// The header points past the end of the file, so a new directory cannot be
// hooked into the chain.  That is found before anything of the image is
// touched: the rows stay pending and the file stays as it was.
TEST_F(WriteDirTest, DirectoryThatCannotBeLinkedKeepsItsRowsPending) {
    // The codecs keep their pending data in different ways, so each is tried: uncompressed, LZW
    // and PackBits.
    for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS}) {
        SCOPED_TRACE(compression);
        reports_.clear();
        WriteWholeFile(path(), {'I', 'I', 42, 0, 0xE8, 0x03, 0, 0}); // directory at 1000
        TIFF *tif = OpenSmallImage(path(), "a", compression);
        ASSERT_NE(tif, nullptr);
        uint8_t row[4] = {1, 2, 3, 4};
        ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
        // How many bytes wait after one row depends on the codec, so the count is recorded here
        // and compared after the failed flush instead of being spelled out.
        const int32_t pending = tif->raw_count;
        EXPECT_EQ(TIFFFlush(tif), 0);
        EXPECT_TRUE(reports_.has("(null)", "Error fetching directory count")) << reports_.dump();
        // These four checks define "pending": the same number of raw bytes, a buffer that still
        // exists, the writing flag still set, and a strip byte count of 0 because nothing has gone
        // to the file.
        EXPECT_EQ(tif->raw_count, pending);
        EXPECT_NE(tif->raw_buffer, nullptr);
        EXPECT_TRUE(tif->flags & TIFF_BEEN_WRITING);
        EXPECT_EQ(tif->dir.strip_byte_counts[0], 0u);
        uint8_t back[4];
        // Reading is refused while the image is being written. The point is that the failed flush
        // did not quietly turn the handle into one that can be read.
        EXPECT_EQ(TIFFReadScanline(tif, back, 0, 0), -1);
        // The image goes on where it was.
        uint8_t next[4] = {5, 6, 7, 8};
        EXPECT_EQ(TIFFWriteScanline(tif, next, 1, 0), 1);
        TIFFClose(tif);
        // The close finds the same broken chain and fails as well, so the file is left with its
        // 8-byte header, without a strip or directory that nothing points to.
        EXPECT_EQ(ReadWholeFile(path()).size(), 8u);
    }
}

// However a directory write fails once the write state is released, no
// strip counts as loaded from a buffer that is gone: a read loads the strip
// from the file if its bytes got there, and fails cleanly if not.
TEST_F(WriteDirTest, ReadAfterAFailedDirectoryWriteTakesTheStripFromTheFile) {
    for (int compression : {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS}) {
        bool read_back = false;
        // Moves the fault through the write one file operation at a time. The upper bound only has
        // to reach past the operations after the strip has landed; the check at the end of the
        // codec's round confirms that it did.
        for (int n = 1; n <= 16; n++) {
            SCOPED_TRACE("compression " + std::to_string(compression) + " fault " +
                         std::to_string(n));
            std::remove(path().c_str());
            TIFF *tif = OpenSmallImage(path(), "w", compression);
            ASSERT_NE(tif, nullptr);
            uint8_t rows[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
            for (uint16_t r = 0; r < 2; r++) {
                // The row is handed over as a copy, so rows keeps the expected samples whatever
                // the call does to its buffer. The first row is compared with them further down.
                uint8_t copy[4];
                std::memcpy(copy, rows[r], 4);
                ASSERT_EQ(TIFFWriteScanline(tif, copy, r, 0), 1);
            }
            SetFileFault(n, FILE_FAULT_ERROR);
            const int16_t written = TIFFWriteDirectory(tif);
            ClearFaults();
            if (written == 0) {
                // Decides from the record which outcome to expect. The strip counts as stored if
                // the writing state has been released and its byte count is above 0; otherwise the
                // read has to fail with -1. Either way no stale buffer may be used.
                const bool in_file =
                    !(tif->flags & TIFF_BEEN_WRITING) && tif->dir.strip_byte_counts[0] > 0;
                uint8_t back[4] = {};
                const int16_t got = TIFFReadScanline(tif, back, 0, 0);
                if (in_file) {
                    EXPECT_EQ(got, 1) << reports_.dump();
                    EXPECT_EQ(std::memcmp(back, rows[0], 4), 0);
                    read_back = true;
                } else {
                    EXPECT_EQ(got, -1);
                }
                // Without this the close would try to write the directory again, now with the
                // faults cleared.
                tif->flags &= static_cast<uint16_t>(~TIFF_DIRTY_DIR);
            }
            TIFFClose(tif);
        }
        EXPECT_TRUE(read_back) << "no fault fell after the strip reached the file";
    }
}

// Fields that decide the number of strips, changed on a directory read from
// the file, would leave it with strip arrays of another length and a file
// that no longer opens.  Such a directory is not written; the field itself
// is still set as asked.
TEST_F(WriteDirTest, DirectoryWhoseStripsNoLongerMatchItsGeometryIsNotWritten) {
    // Each case starts from a valid file and changes one field. With planes set the image has 2
    // samples in separate planes and 4 strips; otherwise it has 3 samples together and 2 strips.
    struct Case {
        const char *what;
        bool planes; // one plane per sample (2 samples), else 3 samples together
        uint16_t tag;
        uint32_t value;
        std::string message;
    };
    const std::string tail = " strips where the image's length, rows per strip, samples and "
                             "planar configuration make ";
    // The counts follow from 2 rows at 1 row per strip. Two rows per strip make 1 strip; a length
    // of 3 makes 3; separate planes for 3 samples make 2 * 3 = 6. In the planar image a third
    // sample turns 2 * 2 = 4 strips into 2 * 3 = 6.
    const Case cases[] = {
        {"rows per strip", false, TIFFTAG_ROWSPERSTRIP, 2,
         "Cannot write directory: \"StripOffsets\" holds 2" + tail + "1"},
        {"image length", false, TIFFTAG_IMAGELENGTH, 3,
         "Cannot write directory: \"StripOffsets\" holds 2" + tail + "3"},
        {"planar configuration", false, TIFFTAG_PLANARCONFIGURATION, 2,
         "Cannot write directory: \"StripOffsets\" holds 2" + tail + "6"},
        {"samples per pixel", true, TIFFTAG_SAMPLESPERPIXEL, 3,
         "Cannot write directory: \"StripOffsets\" holds 4" + tail + "6"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports_.clear();
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
            .entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {1});
        if (c.planes) {
            b.entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {2})
                .entry(TIFFTAG_PLANARCONFIGURATION, TIFF_SHORT, {2})
                .strips({{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {13, 14, 15, 16}});
        } else {
            // A row is 4 pixels of 3 samples, 12 bytes, and with one row per strip that is also
            // the size of each strip.
            b.entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3})
                .strips({std::vector<uint8_t>(12, 1), std::vector<uint8_t>(12, 2)});
        }
        b.write(path());
        auto before = ReadWholeFile(path());
        TIFF *tif = TIFFOpen(path().c_str(), "r+");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        // TIFFSetField takes variable arguments, which are not converted to a declared parameter
        // type. The value is therefore passed as uint32_t for RowsPerStrip and as int for the
        // other tags.
        const int16_t set = c.tag == TIFFTAG_ROWSPERSTRIP
                                ? TIFFSetField(tif, c.tag, c.value)
                                : TIFFSetField(tif, c.tag, static_cast<int>(c.value));
        EXPECT_EQ(set, 1);
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        EXPECT_TRUE(reports_.has(path(), c.message)) << reports_.dump();
        // The record is still dirty when it is closed, so the close has to refuse the directory as
        // well; the comparison that follows would show it if it did not.
        TIFFClose(tif);
        EXPECT_EQ(ReadWholeFile(path()), before);
    }
}

// Moving to another directory while the current one has changes not yet
// written (rows of an image being written, or a field set) is refused and
// keeps them: the close still writes them, and the file has them.
TEST_F(WriteDirTest, LeavingADirectoryWithChangesIsRefusedAndKeepsThem) {
    struct Case {
        const char *mode;
        bool rows; // an image of two rows written, or only Artist set
    };
    // "a" writes a third image behind the two, "w" replaces the file with one image, and "r+"
    // changes a field of the first directory. The first two have rows pending, the last has just
    // the field.
    const Case cases[] = {{"a", true}, {"w", true}, {"r+", false}};
    for (const Case &c : cases) {
        for (bool set_directory : {false, true}) {
            SCOPED_TRACE(std::string(c.mode) + (c.rows ? " rows" : " a field") +
                         (set_directory ? ", TIFFSetDirectory" : ", TIFFReadDirectory"));
            reports_.clear();
            TwoImages().write(path());
            TIFF *tif = TIFFOpen(path().c_str(), c.mode);
            ASSERT_NE(tif, nullptr);
            uint8_t row[4] = {9, 8, 7, 6};
            if (c.rows) {
                // ImageLength is left unset on purpose: the two rows written must make it 2, which
                // is checked after reopening.
                TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4);
                TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
                TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
                ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1);
                ASSERT_EQ(TIFFWriteScanline(tif, row, 1, 0), 1);
            }
            TIFFSetField(tif, TIFFTAG_ARTIST, "kept");
            // Both ways of moving on go through the same refusal. They return 0, the value that
            // also stands for the end of the chain, so the report is what tells a caller the
            // difference.
            EXPECT_EQ(set_directory ? TIFFSetDirectory(tif, 0) : TIFFReadDirectory(tif), 0);
            EXPECT_TRUE(reports_.has(path(), "Cannot go to another directory: the current one "
                                             "has changes not yet written (write it first)"))
                << reports_.dump();
            TIFFClose(tif);
            // One error in total means that the close added none: it wrote the pending rows and
            // fields normally after the refused move.
            EXPECT_EQ(reports_.errors().size(), 1u) << reports_.dump();

            // The changed or new directory is the last of the chain.
            tif = TIFFOpen(path().c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            int directories = 1;
            // Walks to the last directory, where "a" and "w" put the new image. When the loop ends
            // the record still holds that directory, so the checks below apply to it. For "r+" the
            // changed directory is the first one, which is already loaded.
            if (std::string(c.mode) != "r+") {
                while (TIFFReadDirectory(tif) == 1)
                    directories++;
            }
            // "a" gives the two old images and the new one, 3 in all. "w" gives 1 because opening
            // dropped the two images built before. "r+" does not walk the chain, so the count
            // stays at its starting value.
            EXPECT_EQ(directories, std::string(c.mode) == "w"   ? 1
                                   : std::string(c.mode) == "a" ? 3
                                                                : 1);
            char *artist = nullptr;
            EXPECT_EQ(TIFFGetField(tif, TIFFTAG_ARTIST, &artist), 1);
            EXPECT_STREQ(artist, "kept");
            if (c.rows) {
                uint8_t got[4] = {};
                EXPECT_EQ(tif->dir.image_length, 2);
                EXPECT_EQ(TIFFReadScanline(tif, got, 1, 0), 1);
                EXPECT_EQ(std::memcmp(got, row, 4), 0);
            }
            TIFFClose(tif);
        }
    }
}

// A directory that would not read back (an image given a length and no
// rows, so no strips; or no size at all) is not written: every call that
// would write it says so and fails, and the file keeps what it had (a new
// file, its header alone).
TEST_F(WriteDirTest, ADirectoryThatWouldNotReadBackIsNotWritten) {
    // The three calls that can write a directory. For kClose nothing is called beforehand, so the
    // report has to come from TIFFClose itself.
    enum Call { kWriteDirectory, kFlush, kClose };
    struct Sized {
        int width, length; // 0: not set
        const char *message;
    };
    // Without RowsPerStrip all 50 rows belong to one strip, hence "the 1 strips". The second case
    // sets neither width nor length and is refused for the missing length before strips are
    // considered.
    const Sized sizes[] = {
        {100, 50, "Cannot write directory: no image data for the 1 strips of its 50 rows"},
        {0, 0, "Cannot write directory: \"ImageLength\" is not set"},
    };
    for (const Sized &size : sizes)
        for (const char *mode : {"w", "a"}) {
            for (Call call : {kWriteDirectory, kFlush, kClose}) {
                SCOPED_TRACE(std::string(size.message) + ", " + mode + ", call " +
                             std::to_string(call));
                reports_.clear();
                if (std::string(mode) == "a") TwoImages().write(path());
                const auto before =
                    std::string(mode) == "a" ? ReadWholeFile(path()) : std::vector<uint8_t>{};
                TIFF *tif = TIFFOpen(path().c_str(), mode);
                ASSERT_NE(tif, nullptr);
                if (size.width) TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, size.width);
                if (size.length) TIFFSetField(tif, TIFFTAG_IMAGELENGTH, size.length);
                // In the case without a size this is the one field set. It gives the flush and the
                // close a changed directory to deal with.
                TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
                if (call == kWriteDirectory) {
                    EXPECT_EQ(TIFFWriteDirectory(tif), 0);
                } else if (call == kFlush) {
                    EXPECT_EQ(TIFFFlush(tif), 0);
                }
                TIFFClose(tif);
                EXPECT_TRUE(reports_.has(path(), size.message)) << reports_.dump();
                const auto after = ReadWholeFile(path());
                if (std::string(mode) == "a") {
                    EXPECT_EQ(after, before);
                } else {
                    // A new file is left with its 8-byte header. Opening that for reading fails
                    // with a message of its own, which shows that the header does not point at a
                    // half-written directory.
                    EXPECT_EQ(after.size(), 8u);
                    reports_.clear();
                    EXPECT_EQ(TIFFOpen(path().c_str(), "r"), nullptr);
                    EXPECT_TRUE(reports_.has(path(), "The file holds no directory"))
                        << reports_.dump();
                }
            }
        }
}

// A strip that claims bytes past the end of the file must not take in what
// an update writes there: setting a field on "r+" changes no row, which
// reads as it did before, with the same result.
TEST_F(WriteDirTest, AnUpdateNeverChangesWhatARowReads) {
    // Four PackBits rows of 8 bytes, each a literal run; the claim runs
    // past them and the directory behind them, 10 bytes beyond the end of
    // the file, which the update's new directory fills.
    std::vector<uint8_t> strip;
    // A PackBits literal run starts with its length minus one, so 7 announces 8 bytes. Each row
    // takes 9 bytes and holds 8 consecutive values, starting with 0, 8, 16 and 24.
    for (int r = 0; r < 4; ++r) {
        strip.push_back(7);
        for (int x = 0; x < 8; ++x)
            strip.push_back(static_cast<uint8_t>(r * 8 + x));
    }
    // The image claims 6 rows while the strip holds 4, so rows 4 and 5 are decoded from whatever
    // follows the strip within the claimed length. Those are the rows that would change if the
    // claim took in newly written bytes.
    auto build = [&](uint32_t claim) {
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {8})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {6})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
            .entry(TIFFTAG_COMPRESSION, TIFF_SHORT, {COMPRESSION_PACKBITS})
            .strips({strip}, 4, false)
            .entry(TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, {claim});
        b.write(path());
    };
    // Built twice, because the claim depends on the file size. The claim is a single LONG held in
    // its entry, so its value does not alter the layout; the assertion after the second build
    // confirms that the size stayed the same.
    build(0);
    const auto size = static_cast<uint32_t>(ReadWholeFile(path()).size());
    // Counted from offset 8, just behind the header, the claim ends at size + 10, which is 10
    // bytes past the end of the file.
    build(size - 8 + 10);
    ASSERT_EQ(ReadWholeFile(path()).size(), size);
    // Reads every row through a fresh handle and keeps its result together with its samples. A row
    // that fails is recorded with no samples, because the content of the buffer after a failure is
    // not part of what has to stay the same.
    auto rows = [&] {
        std::vector<std::pair<int16_t, std::vector<uint8_t>>> out;
        TIFF *tif = TIFFOpen(path().c_str(), "r");
        EXPECT_NE(tif, nullptr) << reports_.dump();
        if (tif == nullptr) return out;
        for (uint16_t y = 0; y < 6; ++y) {
            std::vector<uint8_t> row(8, 0xEE);
            const int16_t result = TIFFReadScanline(tif, row.data(), y, 0);
            out.emplace_back(result, result == 1 ? row : std::vector<uint8_t>{});
        }
        TIFFClose(tif);
        return out;
    };
    const auto before = rows();
    ASSERT_EQ(before.size(), 6u);
    // Row 3 is the last one actually stored. Its success shows that the excessive claim does not
    // make the file unreadable, so the comparison below is not one of failures alone.
    EXPECT_EQ(before[3].first, 1) << "the rows in the file read";
    TIFF *tif = TIFFOpen(path().c_str(), "r+");
    ASSERT_NE(tif, nullptr);
    // The string is longer than the 10 bytes claimed beyond the end, so the update writes well
    // into that range.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "someone who signs the image, at some length"), 1);
    EXPECT_EQ(TIFFFlush(tif), 1) << reports_.dump();
    TIFFClose(tif);
    EXPECT_EQ(rows(), before);
}

// On "r+", fields that give the rows another size keep the strip count of
// a contiguous image, and would have its strips read as other rows: the
// directory is not written, and the file stays as it was.
TEST_F(WriteDirTest, RowsOfAnotherSizeAreNotWrittenOverStoredStrips) {
    struct Change {
        const char *name;
        uint16_t tag;
        int value;
        const char *message;
    };
    // The stored rows are 4 pixels * 3 samples * 1 byte = 12 bytes. One sample gives 4, 16 bits
    // give 4 * 3 * 2 = 24, and a width of 5 gives 15. The number of strips is 1 in each case, so a
    // check of the count alone would let these through.
    const Change changes[] = {
        {"fewer samples", TIFFTAG_SAMPLESPERPIXEL, 1,
         "Cannot write directory: its strips hold rows of 12 bytes where its fields make rows "
         "of 4"},
        {"more bits", TIFFTAG_BITSPERSAMPLE, 16,
         "Cannot write directory: its strips hold rows of 12 bytes where its fields make rows "
         "of 24"},
        {"wider", TIFFTAG_IMAGEWIDTH, 5,
         "Cannot write directory: its strips hold rows of 12 bytes where its fields make rows "
         "of 15"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        TiffBuilder b;
        b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {4})
            .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {2})
            .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8, 8, 8})
            .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3})
            .strips({std::vector<uint8_t>(24, 5)});
        b.write(path());
        const auto before = ReadWholeFile(path());
        TIFF *tif = TIFFOpen(path().c_str(), "r+");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        // The field itself is accepted; the mismatch is found when the directory is about to be
        // written.
        EXPECT_EQ(TIFFSetField(tif, c.tag, c.value), 1);
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        EXPECT_TRUE(reports_.has(path(), c.message)) << reports_.dump();
        // Clears the dirty flag so that the close does not attempt the refused directory a second
        // time.
        tif->flags &= (uint16_t)~TIFF_DIRTY_DIR;
        TIFFClose(tif);
        EXPECT_EQ(ReadWholeFile(path()), before);
    }
}

// An image of no rows has no strips; made longer on "r+", its directory
// would need strips it does not have, and is not written.
TEST_F(WriteDirTest, EmptyImageMadeLongerIsNotWrittenWithoutStrips) {
    TiffBuilder b;
    b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {8})
        .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {0})
        .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {1});
    b.write(path());
    const auto before = ReadWholeFile(path());
    TIFF *tif = TIFFOpen(path().c_str(), "r+");
    ASSERT_NE(tif, nullptr) << reports_.dump();
    // Confirms the starting point: the file opens although it has no strips, because an image of 0
    // rows needs none.
    ASSERT_EQ(tif->dir.strip_count, 0u);
    // With no RowsPerStrip the 520 rows make a single strip, which is the 1 named in the message
    // below.
    EXPECT_EQ(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 520), 1);
    EXPECT_EQ(TIFFWriteDirectory(tif), 0);
    EXPECT_TRUE(reports_.has(
        path(), "Cannot write directory: no image data for the 1 strips of its 520 rows"))
        << reports_.dump();
    TIFFClose(tif);
    EXPECT_EQ(ReadWholeFile(path()), before);
    // The file must still open as the empty image it was. Had the longer length been written, the
    // directory would describe rows that have no strip.
    tif = TIFFOpen(path().c_str(), "r");
    EXPECT_NE(tif, nullptr) << reports_.dump();
    TIFFClose(tif);
}

// A directory read that fails part way leaves a record of defaults and
// some of the file's values.  However the update goes on, that record never
// takes the place of a directory in the file, and a record kept from before
// the failed read replaces only its own directory.
TEST_F(WriteDirTest, DirectoryWhoseReadFailedIsNeverWrittenBack) {
    // Set once a fault has really left a partly read record. Without it the test would pass even
    // if no fault ever hit the interesting part of the read.
    bool saw_half_read = false;
    for (int n = 1; n <= 12; n++) {
        SCOPED_TRACE("heap fault " + std::to_string(n));
        reports_.clear();
        TwoImages().write(path());
        auto before = ReadWholeFile(path());
        TIFF *tif = TIFFOpen(path().c_str(), "r+");
        ASSERT_NE(tif, nullptr);
        SetHeapFault(n);
        const int16_t moved = TIFFSetDirectory(tif, 1);
        ClearFaults();
        // Separates two ways to fail. If the move returned 0 and the strip byte counts are
        // missing, the record is half read. If it returned 0 with the counts present, the record
        // from before, directory 0, was kept and may still be written to its own place.
        const bool half_read = moved == 0 && tif->dir.strip_byte_counts == nullptr;
        saw_half_read |= half_read;
        // The fields are set whatever the outcome was, as a caller who ignores the result would
        // do. The close then has to decide whether the record may replace a directory.
        TIFFSetField(tif, TIFFTAG_ARTIST, "someone");
        TIFFSetField(tif, TIFFTAG_MAKE, "maker");
        TIFFClose(tif);

        auto after = ReadWholeFile(path());
        if (half_read) {
            EXPECT_EQ(after, before);
            EXPECT_TRUE(reports_.has(path(), "Cannot write a directory whose reading failed"))
                << reports_.dump();
        }
        auto chain = ReadChain(after, 10);
        // This holds for all outcomes: still two directories, the first with width 4 and sample 1,
        // the second with width 2 and sample 9. A record written to the wrong place would show one
        // image twice.
        ASSERT_EQ(chain.size(), 2u);
        tif = TIFFOpen(path().c_str(), "r");
        ASSERT_NE(tif, nullptr) << reports_.dump();
        uint8_t row[4] = {};
        ASSERT_EQ(TIFFReadScanline(tif, row, 0, 0), 1);
        EXPECT_EQ(tif->dir.image_width, 4);
        EXPECT_EQ(row[0], 1);
        ASSERT_EQ(TIFFReadDirectory(tif), 1);
        ASSERT_EQ(TIFFReadScanline(tif, row, 0, 0), 1);
        EXPECT_EQ(tif->dir.image_width, 2);
        EXPECT_EQ(row[0], 9);
        TIFFClose(tif);
    }
    EXPECT_TRUE(saw_half_read);
}

// Samples of a 16-bit image, host values.
std::vector<uint16_t> Samples16(size_t n, uint16_t seed) {
    // Each step adds 4099 = 0x1003, so both bytes change from sample to sample and swapped bytes
    // give another value. The sum may pass 65535; the cast wraps it to 16 bits.
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint16_t>(seed + i * 4099);
    return v;
}

// Bytes of 16-bit values in a byte order.
std::vector<uint8_t> FileOrder16(const std::vector<uint16_t> &v, bool big) {
    // The high byte comes first for big: 0x1234 becomes 12 34, and 34 12 otherwise. The casts keep
    // the low 8 bits.
    std::vector<uint8_t> out;
    for (uint16_t x : v) {
        out.push_back(static_cast<uint8_t>(big ? x >> 8 : x));
        out.push_back(static_cast<uint8_t>(big ? x : x >> 8));
    }
    return out;
}

// Reads an unsigned number of width bytes, at most 4, without using the library, so the test does
// not rely on the code it checks. Bytes are taken from the most significant down: forwards for
// big, backwards otherwise, so 2A 00 gives 42 in little-endian order. The caller must keep at +
// width within the file.
uint32_t Number(const std::vector<uint8_t> &f, size_t at, unsigned width, bool big) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = (v << 8) | f[at + (big ? i : width - 1 - i)];
    return v;
}

// Files of either byte order are updated ("r+") and appended to ("a") in
// their own order: the header, every directory, its data areas and the
// appended strips (16-bit samples, with and without differencing) come
// out as a reader of that order expects, checked here by reading the
// numbers straight from the file's bytes and by reading the file back.
TEST_F(WriteDirTest, FilesAreWrittenInTheirOwnByteOrder) {
    const uint16_t codecs[] = {COMPRESSION_NONE, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                               COMPRESSION_ADOBE_DEFLATE};
    // Each combination of byte order and codec takes the same path: build a file, update its first
    // directory with "r+", append an image with "a", then check the raw bytes and finally read
    // everything back.
    for (bool big : {false, true}) {
        for (uint16_t codec : codecs) {
            SCOPED_TRACE(std::to_string(codec) + (big ? " MM" : " II"));
            const std::vector<uint16_t> rgb = Samples16(5 * 3 * 3, 7);
            TiffBuilder b(big);
            b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {5})
                .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {3})
                .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {16, 16, 16})
                .entry(TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {3})
                .entry(TIFFTAG_PHOTOMETRICINTERPRETATION, TIFF_SHORT, {2})
                .entry(TIFFTAG_ORIENTATION, TIFF_SHORT, {4})
                .entry(TIFFTAG_PAGENUMBER, TIFF_SHORT, {1, 3})
                .rational(TIFFTAG_XRESOLUTION, 300, 1)
                .ascii(TIFFTAG_MAKE, "ab")
                .ascii(TIFFTAG_IMAGEDESCRIPTION, "a description held in the file")
                .strips({FileOrder16(rgb, big)})
                .next_directory()
                .entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {2})
                .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {1})
                .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {8})
                .strips({{9, 10}});
            b.write(path());

            // This step rewrites a directory that was read in the file's order. Its numbers,
            // inline SHORTs, rational and strings all have to go out in that order again, whatever
            // the order of the host is.
            TIFF *tif = TIFFOpen(path().c_str(), "r+");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "someone"), 1);
            TIFFClose(tif);

            const std::vector<uint16_t> gray = Samples16(6 * 4, 1000);
            tif = TIFFOpen(path().c_str(), "a");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 6);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 4);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRICINTERPRETATION, 1);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, codec);
            // Differencing works on 16-bit samples as numbers, so it must happen before the bytes
            // are put into file order; done the other way round, the sums read back would be wrong
            // in one of the two orders. It is used here with LZW and Deflate.
            if (codec != COMPRESSION_NONE && codec != COMPRESSION_PACKBITS)
                TIFFSetField(tif, TIFFTAG_PREDICTOR, 2);
            for (uint16_t r = 0; r < 4; ++r) {
                // Each row is passed as a fresh copy in host order. gray stays as the reference
                // for the comparison, whatever the call does to the buffer it is given.
                std::vector<uint16_t> row(gray.begin() + 6 * r, gray.begin() + 6 * (r + 1));
                ASSERT_EQ(TIFFWriteScanline(tif, reinterpret_cast<uint8_t *>(row.data()), r, 0), 1)
                    << reports_.dump();
            }
            TIFFClose(tif);
            ASSERT_TRUE(reports_.errors().empty()) << reports_.dump();

            // The numbers as the file holds them: the header, the updated
            // first directory (its entries in tag order, Artist among them)
            // and its link to the second.
            const std::vector<uint8_t> f = ReadWholeFile(path());
            ASSERT_EQ(f[0], big ? 'M' : 'I');
            ASSERT_EQ(Number(f, 2, 2, big), 42u);
            // The header's link leads to the moved first directory. The two assertions around the
            // count keep the reads within the file: first the count, then the entries and the
            // link.
            const uint32_t first = Number(f, 4, 4, big);
            ASSERT_LT(first + 2, f.size());
            const uint32_t n = Number(f, first, 2, big);
            ASSERT_LE(first + 2 + 12 * n + 4, f.size());
            uint32_t last_tag = 0;
            bool artist = false;
            // An entry holds the tag at 0, the type at 2, the count at 4 and the value at 8.
            // Starting last_tag at 0 lets the strict comparison hold for the first entry as well.
            for (uint32_t e = 0; e < n; ++e) {
                const size_t at = first + 2 + 12 * e;
                const uint32_t tag = Number(f, at, 2, big);
                EXPECT_GT(tag, last_tag);
                last_tag = tag;
                if (tag == TIFFTAG_ARTIST) {
                    artist = true;
                    EXPECT_EQ(Number(f, at + 2, 2, big), uint32_t{TIFF_ASCII});
                    // Seven letters and the NUL make 8 bytes, too many for the entry, so the value
                    // field is read as an offset and the text is looked up there.
                    EXPECT_EQ(Number(f, at + 4, 4, big), 8u);
                    const uint32_t value = Number(f, at + 8, 4, big);
                    EXPECT_EQ(std::string(f.begin() + value, f.begin() + value + 7), "someone");
                }
                if (tag == TIFFTAG_ORIENTATION) {
                    // A SHORT sits at the start of the 4-byte value field in either byte order, so
                    // 2 bytes are read at + 8. Reading all 4 as one number would give 4 in one
                    // order and 4 << 16 in the other.
                    EXPECT_EQ(Number(f, at + 8, 2, big), 4u);
                }
                if (tag == TIFFTAG_PAGENUMBER) {
                    EXPECT_EQ(Number(f, at + 8, 2, big), 1u);
                    EXPECT_EQ(Number(f, at + 10, 2, big), 3u);
                }
            }
            EXPECT_TRUE(artist);
            // The updated directory must still link to the second one, which has not moved from
            // where the builder put it.
            EXPECT_EQ(Number(f, first + 2 + 12 * n, 4, big), b.directory_offset(1));

            tif = TIFFOpen(path().c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            // A reference to the record inside the handle, so after each TIFFReadDirectory below
            // it shows the directory just read. Pointers taken from it earlier should not be
            // relied on after such a move.
            const TIFFDirectory &d = tif->dir;
            EXPECT_STREQ(d.artist, "someone");
            EXPECT_STREQ(d.make, "ab");
            EXPECT_STREQ(d.image_description, "a description held in the file");
            EXPECT_FLOAT_EQ(d.x_resolution, 300.0f);
            EXPECT_EQ(d.orientation, 4);
            EXPECT_EQ(d.page_number[1], 3);
            EXPECT_EQ(d.bits_per_sample, 16);
            EXPECT_EQ(d.samples_per_pixel, 3);
            std::vector<uint16_t> row(15);
            for (uint16_t r = 0; r < 3; ++r) {
                ASSERT_EQ(TIFFReadScanline(tif, reinterpret_cast<uint8_t *>(row.data()), r, 0), 1);
                EXPECT_TRUE(std::equal(row.begin(), row.end(), rgb.begin() + 15 * r)) << r;
            }
            // The first call goes to the untouched second image and the next to the appended one,
            // which is the one checked against codec and gray.
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports_.dump();
            EXPECT_EQ(d.compression, codec);
            EXPECT_EQ(d.image_width, 6);
            // row still has room for the 15 samples of the first image; the rows here have 6, so
            // only that part is compared.
            for (uint16_t r = 0; r < 4; ++r) {
                ASSERT_EQ(TIFFReadScanline(tif, reinterpret_cast<uint8_t *>(row.data()), r, 0), 1)
                    << reports_.dump();
                EXPECT_TRUE(std::equal(row.begin(), row.begin() + 6, gray.begin() + 6 * r)) << r;
            }
            if (codec == COMPRESSION_NONE) {
                // Uncompressed samples lie in the file in its own order.
                std::vector<uint8_t> raw(24);
                ASSERT_EQ(TIFFReadRawStrip(tif, 1, raw.data(), 24), 24);
                // Strip 1 holds rows 2 and 3: 2 rows * 6 samples * 2 bytes = 24 bytes, which are
                // the samples from index 12 on. The raw read returns them as stored, without
                // conversion to host order.
                const std::vector<uint16_t> strip1(gray.begin() + 12, gray.end());
                EXPECT_EQ(raw, FileOrder16(strip1, big));
            }
            EXPECT_EQ(TIFFReadDirectory(tif), 0);
            TIFFClose(tif);
            EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
        }
    }
}

// One directory entry as the file holds it: type, count and the value's
// bytes in file order, from the entry itself or from where it points.
struct FileEntry {
    uint32_t type, count;
    std::vector<uint8_t> value;
};

// Parses a directory into a map by tag without using the library, so that a file can be compared
// before and after an update even though offsets have moved. Were a tag to occur twice, the later
// entry would replace the earlier one.
std::map<uint32_t, FileEntry> EntriesInFile(const std::vector<uint8_t> &f, uint32_t at, bool big) {
    std::map<uint32_t, FileEntry> out;
    const uint32_t n = Number(f, at, 2, big);
    for (uint32_t e = 0; e < n; ++e) {
        const size_t p = at + 2 + 12 * e;
        FileEntry entry{Number(f, p + 2, 2, big), Number(f, p + 4, 4, big), {}};
        // The count is widened before the multiplication. Up to 4 bytes lie in the entry itself at
        // p + 8; more than that makes the same field an offset.
        const size_t bytes = size_t{entry.count} * TiffTypeWidth(static_cast<uint16_t>(entry.type));
        const size_t from = bytes <= 4 ? p + 8 : Number(f, p + 8, 4, big);
        // A value that would run past the end of the file is left empty while its type and count
        // are kept, so a comparison with the intact entry fails instead of reading out of bounds.
        if (from + bytes <= f.size())
            entry.value.assign(f.begin() + static_cast<std::ptrdiff_t>(from),
                               f.begin() + static_cast<std::ptrdiff_t>(from + bytes));
        out[Number(f, p, 2, big)] = entry;
    }
    return out;
}

// What GeoTIFF, colour-managed and private files carry besides the image:
// an update of one field keeps each of them, byte for byte in value, in
// striped and tiled files of either byte order; a host reads them by tag;
// a directory appended with fields known by name carries them.
TEST_F(WriteDirTest, UpdatesKeepEveryFieldTheyDoNotTouch) {
    // The profile is 524288 bytes, far more than the 65535 that a single data area of the colour
    // map or the strip arrays may have, so it tests that stored fields are carried over in pieces.
    // The element type is uint32_t because the builder takes its values that way.
    std::vector<uint32_t> icc(512 * 1024), xmp(3000);
    // i * 31 alone repeats every 256 bytes. Adding i / 4096 shifts the pattern by one in each
    // 4096-byte block, so a block copied twice or out of order no longer looks right.
    for (size_t i = 0; i < icc.size(); ++i)
        icc[i] = static_cast<uint32_t>((i * 31 + i / 4096) & 0xFF);
    for (size_t i = 0; i < xmp.size(); ++i)
        xmp[i] = "<x:xmpmeta/>"[i % 12];
    // 16 values: four at the head, the last of which says that three keys follow, and four for
    // each key. The 16-bit copy below has the form in which the library hands the field to a host.
    const std::vector<uint32_t> geokeys = {1,    1, 0, 3, 1024, 0, 1, 2,
                                           1025, 0, 1, 1, 2048, 0, 1, 4326};
    const std::vector<uint16_t> geokeys16(geokeys.begin(), geokeys.end());
    // Private and unknown tags in every kind of type; a tag the table knows
    // but the record skips (WhitePoint); SampleFormat, known by name.
    const std::map<uint32_t, bool> warned = {
        {65000, true}, {65001, true}, {65002, true}, {65003, true}};
    for (bool big : {false, true}) {
        for (bool tiled : {false, true}) {
            SCOPED_TRACE(std::string(tiled ? "tiled" : "striped") + (big ? " MM" : " II"));
            reports_.clear();
            TiffBuilder b(big);
            // Wide types are given as the builder takes them, for instance WhitePoint as two pairs
            // of numerator and denominator. The values include patterns that a detour through
            // another type could damage: 0xFFFFFFFF as a LONG, and 0xFFFE, which is -2 as a signed
            // 16-bit number.
            b.entry(TIFFTAG_IMAGEWIDTH, TIFF_SHORT, {32})
                .entry(TIFFTAG_IMAGELENGTH, TIFF_SHORT, {16})
                .entry(TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, {16})
                .entry(339 /* SampleFormat */, TIFF_SHORT, {2})
                .entry(TIFFTAG_WHITEPOINT, TIFF_RATIONAL, {3127, 10000, 3290, 10000})
                .entry(700, TIFF_BYTE, xmp)
                .entry(33550, 12 /* DOUBLE */, {1, 2, 0})
                .entry(33922, 12, {0, 0, 0, 500000, 4000000, 0})
                .entry(34675, 7 /* UNDEFINED */, icc)
                .entry(34735, TIFF_SHORT, geokeys)
                .ascii(34737, "WGS 84|")
                .entry(42113, TIFF_ASCII, {'0', 0})
                .entry(65000, TIFF_LONG, {7, 0xFFFFFFFF, 9})
                .entry(65001, 8 /* SSHORT */, {0xFFFE})
                .entry(65002, 11 /* FLOAT */, {0x3F800000})
                .entry(65003, 13 /* IFD */, {0});
            // 32 x 16 samples of 16 bits, so a row is 64 bytes and the image 1024. Both layouts
            // store the same samples.
            std::vector<uint8_t> image(32 * 16 * 2);
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = static_cast<uint8_t>(i * 5);
            if (tiled) {
                std::vector<uint8_t> left, right;
                // Splits each 64-byte row into its halves of 32 bytes, one for each of the two
                // tiles of 16 x 16 samples. In the other branch two strips of 8 rows take 512
                // bytes each.
                for (size_t y = 0; y < 16; ++y) {
                    left.insert(left.end(), image.begin() + y * 64, image.begin() + y * 64 + 32);
                    right.insert(right.end(), image.begin() + y * 64 + 32,
                                 image.begin() + y * 64 + 64);
                }
                b.entry(TIFFTAG_TILEWIDTH, TIFF_SHORT, {16})
                    .entry(TIFFTAG_TILELENGTH, TIFF_SHORT, {16})
                    .tiles({left, right});
            } else {
                b.entry(TIFFTAG_ROWSPERSTRIP, TIFF_SHORT, {8})
                    .strips(
                        {{image.begin(), image.begin() + 512}, {image.begin() + 512, image.end()}});
            }
            b.write(path());
            const std::vector<uint8_t> original = ReadWholeFile(path());
            // Taken from the file's own bytes at the place where the builder put the directory,
            // before the update moves it.
            const auto before = EntriesInFile(original, b.directory_offset(0), big);

            TIFF *tif = TIFFOpen(path().c_str(), "r+");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            // Only tags known neither to the table nor by name are warned about.
            for (const Report &r : reports_.all()) {
                // The open may give nothing but warnings about tags it does not know. sscanf takes
                // the tag out of the message, so the wording of that message is part of what is
                // tested.
                EXPECT_TRUE(r.warning) << r.message;
                unsigned tag = 0;
                ASSERT_EQ(
                    std::sscanf(r.message.c_str(), "ignoring unknown field with tag %u", &tag), 1)
                    << r.message;
                EXPECT_TRUE(warned.count(tag)) << tag;
            }
            EXPECT_EQ(reports_.all().size(), warned.size()) << reports_.dump();
            uint32_t count = 0;
            const void *values = nullptr;
            // Fields kept by tag are fetched with two out arguments, a count and a pointer to the
            // values. The values arrive in host order whatever the order of the file is, which is
            // why they are compared with a plain array of 16-bit numbers.
            ASSERT_EQ(TIFFGetField(tif, 34735, &count, &values), 1);
            ASSERT_EQ(count, geokeys.size());
            EXPECT_EQ(std::memcmp(values, geokeys16.data(), 2 * count), 0) << "host order";
            ASSERT_EQ(TIFFGetField(tif, 65000, &count, &values), 1);
            EXPECT_EQ(static_cast<const uint32_t *>(values)[1], 0xFFFFFFFFu);
            ASSERT_EQ(TIFFSetField(tif, TIFFTAG_ARTIST, "someone"), 1);
            TIFFClose(tif);
            ASSERT_TRUE(reports_.errors().empty()) << reports_.dump();

            const std::vector<uint8_t> updated = ReadWholeFile(path());
            // The header now leads to the moved directory, so its offset is read from the updated
            // file and not taken from the builder.
            const auto after = EntriesInFile(updated, Number(updated, 4, 4, big), big);
            ASSERT_TRUE(after.count(TIFFTAG_ARTIST));
            for (const auto &[tag, entry] : before) {
                SCOPED_TRACE(tag);
                ASSERT_TRUE(after.count(tag)) << "the update dropped a field";
                const TIFFFieldInfo *fi = FindFieldInfo(static_cast<uint16_t>(tag), TIFF_NOTYPE);
                // A field with a place of its own in the record is written anew from the record's
                // value, and its entry may look different. For such tags presence is enough; the
                // fields the library merely carries along must agree in type, count and value
                // bytes.
                if (fi != nullptr && fi->field_bit != FIELD_IGNORE) continue; // rewritten by value
                EXPECT_EQ(after.at(tag).type, entry.type);
                EXPECT_EQ(after.at(tag).count, entry.count);
                EXPECT_TRUE(after.at(tag).value == entry.value) << "value bytes differ";
            }

            // A directory appended with fields known by name carries them.
            tif = TIFFOpen(path().c_str(), "a");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
            TIFFSetField(tif, TIFFTAG_PLANARCONFIGURATION, 1);
            // These fields take a count and a pointer. The count is made a uint32_t explicitly
            // because variable arguments are not converted; for the string it is 8, the 7
            // characters and the NUL.
            ASSERT_EQ(TIFFSetField(tif, 34735, uint32_t{16}, geokeys16.data()), 1);
            ASSERT_EQ(TIFFSetField(tif, 34737, uint32_t{8}, "WGS 84|"), 1);
            uint8_t row[2] = {1, 2};
            ASSERT_EQ(TIFFWriteScanline(tif, row, 0, 0), 1) << reports_.dump();
            TIFFClose(tif);
            ASSERT_TRUE(reports_.errors().empty()) << reports_.dump();

            reports_.clear();
            tif = TIFFOpen(path().c_str(), "r");
            ASSERT_NE(tif, nullptr) << reports_.dump();
            const TIFFStoredField *f = FindStoredField(tif, 34675);
            ASSERT_NE(f, nullptr);
            // Copies the whole stored field out through CopyStoredBytes instead of reading it
            // through a pointer. The comparison is by value, as icc holds one byte per 32-bit
            // element.
            std::vector<uint8_t> held(f->bytes);
            CopyStoredBytes(f, 0, held.data(), f->bytes);
            EXPECT_TRUE(std::equal(held.begin(), held.end(), icc.begin()));
            std::vector<uint16_t> samples(32);
            // Reading the last row through the updated directory shows that its strips or tiles
            // can still be found and decoded.
            ASSERT_EQ(TIFFReadScanline(tif, reinterpret_cast<uint8_t *>(samples.data()), 15, 0), 1);
            // The appended image is the second directory. Its two fields were set by the host and
            // not read from a file, so this checks the other way into the same storage.
            ASSERT_EQ(TIFFReadDirectory(tif), 1) << reports_.dump();
            ASSERT_EQ(TIFFGetField(tif, 34735, &count, &values), 1);
            ASSERT_EQ(count, 16u);
            EXPECT_EQ(std::memcmp(values, geokeys16.data(), 32), 0);
            ASSERT_EQ(TIFFGetField(tif, 34737, &count, &values), 1);
            EXPECT_STREQ(static_cast<const char *>(values), "WGS 84|");
            EXPECT_TRUE(reports_.errors().empty()) << reports_.dump();
            TIFFClose(tif);
        }
    }
}

TEST_F(WriteDirTest, OversizedDataAreasAreRefusedBeforeAnythingIsWritten) {
    // make puts the record into a state whose data area would be one byte above the limit, and
    // message is the refusal expected for it, with the field's name.
    struct Case {
        const char *name;
        std::function<void(TIFF *)> make;
        const char *message;
    };
    const Case cases[] = {
        {"colour map of 15 bits per sample",
         [](TIFF *t) {
             // 15 bits need 2^15 = 32768 entries of 2 bytes per colour, 65536 bytes. The arrays
             // are allocated with just 2 bytes, so the refusal has to come from the computed size,
             // before the map is read. The field bit is set by hand because the arrays are put in
             // place directly.
             TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 15);
             for (auto &array : t->dir.color_map)
                 array = (uint16_t *)FarAlloc(2);
             TIFFSetFieldBit(&t->dir, FIELD_COLOR_MAP);
         },
         "Cannot write field \"ColorMap\": 65536 bytes of data, at most 65535"},
        {"strip arrays of 16384 strips",
         [](TIFF *t) {
             t->dir.strip_offsets = (uint32_t *)FarAlloc(4);
             t->dir.strip_byte_counts = (uint32_t *)FarAlloc(4);
             // 16384 strips with 4 bytes each also make 65536 bytes. As with the colour map, the
             // arrays are far smaller than the count says, so the size must be checked before they
             // are touched.
             t->dir.strip_count = 16384;
             TIFFSetFieldBit(&t->dir, FIELD_STRIP_OFFSETS);
             TIFFSetFieldBit(&t->dir, FIELD_STRIP_BYTE_COUNTS);
         },
         "Cannot write field \"StripOffsets\": 65536 bytes of data, at most 65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        TIFF *tif = TIFFOpen(path().c_str(), "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100);
        c.make(tif);
        EXPECT_EQ(TIFFWriteDirectory(tif), 0);
        EXPECT_TRUE(reports_.has(path(), c.message)) << reports_.dump();
        tif->flags &= (uint16_t)~TIFF_DIRTY_DIR;
        TIFFClose(tif);
        // The file holds its header and nothing else. The dirty flag was cleared before the close
        // so that this reflects the one refused write.
        EXPECT_EQ(ReadWholeFile(path()).size(), 8u);
    }
}

TEST_F(WriteDirTest, EmptyStripArraysWriteNoStripEntries) {
    // The field bits say that both arrays are present while the count is 0. The writer has to go
    // by the count, as an entry with no values would not be a valid one; the directory then has
    // its usual three tags.
    auto bytes = WriteFields([](TIFF *t) {
        TIFFSetFieldBit(&t->dir, FIELD_STRIP_OFFSETS);
        TIFFSetFieldBit(&t->dir, FIELD_STRIP_BYTE_COUNTS);
        t->dir.strip_count = 0;
    });
    auto chain = ReadChain(bytes);
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].tags(), (std::vector<uint16_t>{256, 257, 259}));
}

// One failing operation at a time, in the order a directory write makes
// them: each reports its own message and the write's result.  The chain is
// walked first, before anything is written, then the end of the file is
// taken, the data areas and the directory are written there, and the link
// to it (the header, or the last directory's link) comes last.
TEST_F(WriteDirTest, EachFailingStepReportsItsMessage) {
    // One row of the fault table. heap chooses which kind of operation fails, and n counts such
    // operations from the start of TIFFWriteDirectory, so the rows have to be renumbered when the
    // writer gains or loses a seek, read or write.
    struct Step {
        bool append; // a second directory, linked from the first
        bool heap;   // a failed allocation instead of a file operation
        int n;       // which operation of TIFFWriteDirectory fails
        int16_t result;
        const char *module; // "file": the file name
        const char *message;
    };
    // Operation 2 on a new file is the one row with result 1: the report is made, yet the
    // directory is still written. For an append, operations 1 to 5 belong to the walk along the
    // existing chain: the count and link of the first directory, then the count of the second.
    const Step steps[] = {
        {false, true, 1, 0, "file", "Cannot write directory, out of space"},
        {false, false, 1, 0, "file", "Cannot seek to the end of the file"},
        {false, false, 2, 1, "file", "Unexpected EOF while writing file"},
        {false, false, 3, 0, "file", "Error writing data for field \"XResolution\""},
        {false, false, 4, 0, "file", "Error writing data for field \"XResolution\""},
        {false, false, 7, 0, "file", "Error writing directory count"},
        {false, false, 9, 0, "file", "Error writing directory contents"},
        {false, false, 10, 0, "file", "Error writing directory link"},
        {false, false, 11, 0, "file", "Error writing TIFF header"},
        {false, false, 12, 0, "file", "Error writing TIFF header"},
        {true, false, 1, 0, "(null)", "Error fetching directory count"},
        {true, false, 2, 0, "(null)", "Error fetching directory count"},
        {true, false, 3, 0, "(null)", "Error fetching directory link"},
        {true, false, 4, 0, "(null)", "Error fetching directory link"},
        {true, false, 5, 0, "(null)", "Error fetching directory count"},
        {true, false, 9, 0, "file", "Cannot seek to the end of the file"},
        {true, false, 12, 0, "file", "Error writing data for field \"XResolution\""},
        {true, false, 16, 0, "file", "Error writing directory count"},
        {true, false, 18, 0, "file", "Error writing directory link"},
        // The link itself, last: a link written in part is put back.
        {true, false, 19, 0, "(null)", "Error writing directory link"},
        {true, false, 20, 0, "(null)", "Error writing directory link"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.message) + " at " + std::to_string(s.n));
        reports_.clear();
        if (s.append)
            TwoImages().write(path());
        else
            std::remove(path().c_str());
        auto before = s.append ? ReadWholeFile(path()) : std::vector<uint8_t>{};
        TIFF *tif = TIFFOpen(path().c_str(), s.append ? "a" : "w");
        ASSERT_NE(tif, nullptr);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0);
        // The fault is armed after the open and the fields, so that n counts the operations of the
        // directory write alone. It is cleared before the close and the reading of the file.
        if (s.heap)
            SetHeapFault(s.n);
        else
            SetFileFault(s.n, FILE_FAULT_SHORT);
        EXPECT_EQ(TIFFWriteDirectory(tif), s.result);
        ClearFaults();
        // The file name is not known when the table is built, so "file" stands for it. Errors from
        // the walk and from rewriting the link are reported under the module "(null)" instead.
        std::string module = std::string(s.module) == "file" ? path() : s.module;
        EXPECT_TRUE(reports_.has(module, s.message)) << reports_.dump();
        EXPECT_EQ(reports_.errors().size(), 1u) << reports_.dump();
        // The faults are cleared by now, so a close with the flag still set would write the
        // directory after all and change the file that is examined next.
        tif->flags &= (uint16_t)~TIFF_DIRTY_DIR;
        TIFFClose(tif);
        // A failed write leaves the chain the file had.
        auto after = ReadWholeFile(path());
        // After a failed append the chain still has its two directories and the old bytes are
        // unchanged, including the link, which a partial write may have touched. Bytes may remain
        // behind them, since data areas are written before the link.
        if (s.result == 0 && s.append) {
            EXPECT_EQ(ReadChain(after).size(), 2u);
            EXPECT_EQ(BytesAt(after, 0, (uint32_t)before.size()), before);
        }
    }
}

// Every allocation and file operation of an append, failed in turn: no
// leak, and the file's chain is either the old one or the old one plus a
// complete new directory.
TEST_F(WriteDirTest, EveryFaultLeavesAWholeChainAndNoLeak) {
    // One curve serves all three colours. At 4 bits per sample a colour has 2^4 = 16 entries, so
    // the map has 48 values.
    static std::vector<uint16_t> curve(16, 7);
    enum Seam { Heap, FileError, FileShort };
    for (Seam seam : {Heap, FileError, FileShort}) {
        // failed shows that the faults really hit something. last_clean holds the outcome of the
        // final round: if that one still fails, 40 rounds are too few to cover the operations and
        // the bound has to be raised.
        int failed = 0;
        bool last_clean = false;
        for (int n = 1; n <= 40; n++) {
            SCOPED_TRACE("seam " + std::to_string(seam) + " n " + std::to_string(n));
            reports_.clear();
            TwoImages().write(path());
            TIFF *tif = TIFFOpen(path().c_str(), "a");
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 100);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 4);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, "a description");
            TIFFSetField(tif, TIFFTAG_COLORMAP, curve.data(), curve.data(), curve.data());
            TIFFSetField(tif, TIFFTAG_XPOSITION, 1.5);
            TIFFSetField(tif, TIFFTAG_YPOSITION, 2.5);
            if (seam == Heap)
                SetHeapFault(n);
            else
                SetFileFault(n, seam == FileShort ? FILE_FAULT_SHORT : FILE_FAULT_ERROR);
            // The close does the writing here, so the fault falls into it. Since it returns no
            // result to this test, a failure can be seen only in the reports and in the file.
            TIFFClose(tif);
            ClearFaults();
            // Checked after the close, when the handle and its buffers have to be gone whichever
            // operation failed.
            EXPECT_EQ(FarBlocksInUse(), blocks_before_);

            auto chain = ReadChain(ReadWholeFile(path()), 10);
            bool reported = !reports_.errors().empty();
            // Two directories mean that the new one was not linked, three that it was. Another
            // number would mean that the chain had been cut or led astray by a partly written
            // link.
            ASSERT_TRUE(chain.size() == 2 || chain.size() == 3) << chain.size();
            if (chain.size() == 3) {
                // A linked directory has to be complete. The nine entries are the six fields set
                // here other than the colour map, the map itself, and the length and compression
                // that are written in any case.
                EXPECT_EQ(chain[2].entries.size(), 9u);
                EXPECT_EQ(chain[2].count(TIFFTAG_COLORMAP), 48u);
                EXPECT_EQ(chain[2].link, 0u);
            } else {
                // Losing the directory is acceptable only together with a report. The reverse is
                // not demanded: a fault may be reported and the directory be written nonetheless.
                EXPECT_TRUE(reported) << "directory missing with nothing reported";
            }
            failed += reported;
            last_clean = !reported;
        }
        EXPECT_GT(failed, 0);
        EXPECT_TRUE(last_clean);
    }
}

} // namespace
