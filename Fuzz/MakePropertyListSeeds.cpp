// Writes the property-list fuzz targets' seed corpus: every hostile file of
// the readers' tests, XML ones to DIR/xml and binary ones to DIR/binary.
#include "HostilePropertyLists.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: MakePropertyListSeeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    int written = 0;
    for (const auto &file : hostile::Files()) {
        const bool binary = file.bytes.rfind("bplist00", 0) == 0;
        const std::filesystem::path folder = dir / (binary ? "binary" : "xml");
        std::filesystem::create_directories(folder);
        std::ofstream out(folder / file.name, std::ios::binary | std::ios::trunc);
        out << file.bytes;
        if (!out) {
            fprintf(stderr, "MakePropertyListSeeds: cannot write %s\n", (folder / file.name).c_str());
            return 1;
        }
        ++written;
    }
    printf("wrote %d seeds\n", written);
    return 0;
}
