// tests/support/scratch_dir.h — a test's own folder under the temporary folder, removed with
// everything in it at the end; and the source tree, as the build hands it to the tests.
#pragma once
#include <string>

class ScratchDir {
public:
    ScratchDir();                        // fails the test if the folder cannot be made
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The source folder, given by the build: never found from __FILE__, which packagers' flags remap.
std::string source_dir();
