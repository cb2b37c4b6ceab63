// Without libFuzzer (a GCC build) the targets replay the files they are
// given, and every file of the folders they are given.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        // Only the folder's own regular files are taken; subfolders are not entered.
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            // Not checked here: a missing file is found when it is opened below, and ends the run.
            inputs.push_back(argv[i]);
        }
    }
    // Directory iteration has no specified order; sorting makes runs over the same paths
    // repeatable.
    std::sort(inputs.begin(), inputs.end());
    for (const auto &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput((const uint8_t *)bytes.data(), bytes.size());
    }
    printf("replayed %zu inputs\n", inputs.size());
    // With nothing to replay the exit status is 1, so an empty folder does not pass as success.
    return inputs.empty() ? 1 : 0;
}
