// The domain files under tests/data/domain, one case a file. NAME.xml is
// exactly what the writer writes for the record the reader takes from it;
// NAME-invalid.xml is refused by the reader.
#include "VpsXmlCnf.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {
using tesslib::mgt::cfg::libvirt_xml_cnf;
using tesslib::mgt::cfg::VpsXmlCnf;

const std::string CASES = TESS_SOURCE_DIR "/tests/data/domain";
const std::string INVALID_SUFFIX = "-invalid.xml";

bool isInvalidCase(const std::string& path) {
    // The size check comes first, since the subtraction would wrap around for a path shorter than
    // the suffix.
    return path.size() >= INVALID_SUFFIX.size() &&
           path.compare(path.size() - INVALID_SUFFIX.size(), INVALID_SUFFIX.size(), INVALID_SUFFIX) == 0;
}

std::vector<std::string> caseFiles() {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(CASES)) {
        if (entry.path().extension() == ".xml") paths.push_back(entry.path().string());
    }
    // A directory is iterated in no set order; sorting keeps failures in the same order from run
    // to run.
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(VpsXmlFiles, WrittenAsReadOrRefusedWhenInvalid) {
    const std::vector<std::string> paths = caseFiles();
    // Without any file the loop below would pass having checked nothing.
    ASSERT_FALSE(paths.empty()) << "no domain files in " << CASES;
    for (const std::string& path : paths) {
        libvirt_xml_cnf cnf;
        VpsXmlCnf reader(path, cnf);
        const bool loaded = reader.load();
        // The file name alone decides what is expected. A refused file must also leave an error
        // text, and its record is not written out.
        if (isInvalidCase(path)) {
            EXPECT_FALSE(loaded) << path;
            EXPECT_NE(reader.getLastErr(), "") << path;
            continue;
        }
        ASSERT_TRUE(loaded) << path << ": " << reader.getLastErr();
        tesstest::TempDir dir;
        VpsXmlCnf writer(dir / "domain.xml", cnf);
        ASSERT_TRUE(writer.save()) << path << ": " << writer.getLastErr();
        // Compared as whole text, so spacing, quotes and the order of attributes in the domain
        // files count too.
        EXPECT_EQ(tesstest::readFile(dir / "domain.xml"), tesstest::readFixture(path)) << path;
    }
}

}  // namespace
