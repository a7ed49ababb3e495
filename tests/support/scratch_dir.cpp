// tests/support/scratch_dir.cpp — per-test folders and the source folder.
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#ifndef ZANTCOMM_SOURCE_DIR
#error "the build hands the tests the source folder as ZANTCOMM_SOURCE_DIR"
#endif

ScratchDir::ScratchDir() {
    std::string pattern = testing::TempDir() + "zantcomm-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a folder from " << pattern;
        return;
    }
    // mkdtemp has replaced the six X's in place. On failure path_ stays empty, which tells the
    // destructor there is nothing to remove.
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string source_dir() { return ZANTCOMM_SOURCE_DIR; }
