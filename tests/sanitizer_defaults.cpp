// Linked into every test: what the sanitizers, in a sanitizer build, leave
// out of their reports. The imaging library's own code leaks (its ICO writer
// loses 48 bytes per save, which the tests call to make their files); the
// tool's and the tests' own allocations are never suppressed.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfreeimage.so\n"; }
