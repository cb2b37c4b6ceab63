// CantorPlatform: the platform layer's static libraries joined into one
// shared library (see CMakeLists.txt); this file only gives it a source.
extern "C" int CantorPlatformLibraryVersion(void) { return 1; }
