// The main job's settings demonstration: path and values, first run and later runs.
#include "SettingsFolderTest.h"

#include "SettingsDemo.h"
#include "VeltoUsbCantorPrefAppName.h"

#include <stdlib.h>

namespace {

class SettingsDemoTest : public SettingsFolderTest {
protected:
    int Run(std::string *text) {
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        // Runs the demonstration into a memory stream. The buffer is complete only after the
        // stream is closed, and it is freed once its text has been copied.
        int status = CantorSettingsDemo(out);
        fclose(out);
        *text = buffer;
        free(buffer);
        return status;
    }
};

TEST_F(SettingsDemoTest, FirstRunWritesTheDefaultsAndShowsThem) {
    std::string text;
    EXPECT_EQ(Run(&text), 0);
    EXPECT_NE(text.find("Settings file: " + SettingsPath(kPrefAppName) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("There is no settings file yet."), std::string::npos) << text;
    EXPECT_NE(text.find("wrote its defaults"), std::string::npos) << text;
    EXPECT_NE(text.find("input gain         16\n"), std::string::npos) << text;
    EXPECT_NE(text.find("output volume       0   (the pane shows 0.0)"), std::string::npos) << text;
    // The stored number is sixteen times the one shown: -656 / 16 = -41.0.
    EXPECT_NE(text.find("monitor mix      -656   (the pane shows -41.0)"), std::string::npos) << text;
    EXPECT_NE(text.find("loads the same three values"), std::string::npos) << text;
    EXPECT_TRUE(Exists(SettingsPath(kPrefAppName)));
}

TEST_F(SettingsDemoTest, LaterRunShowsTheSavedValues) {
    std::string text;
    ASSERT_EQ(Run(&text), 0);
    // The second run replaces text, so the checks below look only at what a run with an existing
    // file printed.
    ASSERT_EQ(Run(&text), 0);
    EXPECT_NE(text.find("The file exists."), std::string::npos) << text;
    EXPECT_NE(text.find("loaded these values"), std::string::npos) << text;
}

TEST_F(SettingsDemoTest, UnwritableFileIsReportedPlainly) {
    // Asking for the parent folders of a path below the settings file makes a folder with the
    // file's own name. Unlike a permission bit, that also stops a test run as root from writing
    // the file.
    MakeParentFolders(SettingsPath(kPrefAppName) + "/x");
    std::string text;
    EXPECT_EQ(Run(&text), 1);
    EXPECT_NE(text.find("could not load or write the file"), std::string::npos) << text;
}

}  // namespace
