/* A library that exports a name besides the interface's: the export check
 * must name it (see CMakeLists.txt). */
__attribute__((visibility("default"))) int naro_leaked_helper(void) { return 1; }
