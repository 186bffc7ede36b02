// write_fixture.h - a test fixture for tests that write files: a scratch folder, the library's
// reports, and a check at the end that the fault seams are clear and no far-heap block was left.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "reports.h"
#include "temp_files.h"
#include "tif_libframe.h"

class WriteFixture : public ::testing::Test {
  protected:
    void SetUp() override { blocks_before_ = FarBlocksInUse(); }
    void TearDown() override {
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), blocks_before_) << "blocks leaked";
    }
    std::string path(const char *name = "out.tif") const { return dir_.path(name); }

    TempDir dir_;
    ReportCollector reports_;
    int32_t blocks_before_ = 0;
};
