// built_file.h - a test fixture that writes a file a TiffBuilder describes, opens it, and checks
// at the end that the handle left no far-heap block behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pavrot.h"
#include "temp_files.h"
#include "tif_libframe.h"
#include "tiff_builder.h"

// Open writes the file into the test's scratch folder and opens it there.
// TearDown closes whatever tif_ holds then (a test that closed it itself
// sets it to null, or opens the next file into it), clears the fault seams
// and expects every block released.
class BuiltFileTest : public ::testing::Test {
  protected:
    TIFF *Open(const TiffBuilder &b, const char *mode = "r", const char *name = "t.tif") {
        path_ = dir_.path(name);
        b.write(path_);
        tif_ = TIFFOpen(path_.c_str(), mode);
        return tif_;
    }
    void TearDown() override {
        TIFFClose(tif_);
        ClearFaults();
        EXPECT_EQ(FarBlocksInUse(), 0) << "a block was not released";
    }
    TempDir dir_;
    std::string path_;
    TIFF *tif_ = nullptr;
};
