// The checkout's and the build's folders for the main-road benchmark: named by this file
// alone (bench/CMakeLists.txt), which compiles apart, so that the benchmark's own compile is
// the same in every checkout and the compiler cache serves another checkout's.
extern const char* const kMainRoadSourceDir = KV_BENCH_SOURCE_DIR;
extern const char* const kMainRoadBinaryDir = KV_BENCH_BINARY_DIR;
