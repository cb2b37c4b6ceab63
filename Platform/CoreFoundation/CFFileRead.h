// Private to the platform layer: reading a whole file that was handed to a
// library (a bundle's information list, a resource file, a document).
#pragma once
#include <cstddef>
#include <string>

namespace cf {

// Reads the regular file at path whole into out. False, with out left
// alone, when it cannot be opened, is no regular file (a FIFO or device
// never blocks the caller), is larger than limit bytes, or a read fails.
bool ReadRegularFile(const std::string &path, std::string &out, size_t limit);

}  // namespace cf
