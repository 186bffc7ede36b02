// jpeg_read_fixture.h - the fixture of the JPEG codecs' read tests: a file built into a temporary
// folder and opened, the reports collected, and no far-heap block left behind by a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pavrot.h"
#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

class JpegReadFixture : public ::testing::Test {
  protected:
    explicit JpegReadFixture(const char *file_name) : file_name_(file_name) {}
    void SetUp() override { blocks_ = FarBlocksInUse(); }
    void TearDown() override {
        EXPECT_EQ(FarBlocksInUse(), blocks_) << "a block outlived its handle";
    }
    TIFF *Open(const TiffBuilder &b) {
        path_ = dir_.path(file_name_);
        b.write(path_);
        return TIFFOpen(path_.c_str(), "r");
    }
    const char *file_name_;
    TempDir dir_;
    std::string path_;
    ReportCollector reports_;
    int32_t blocks_ = 0;
};
