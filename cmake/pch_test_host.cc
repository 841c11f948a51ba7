// The one source of the tests' precompiled-header host (cmake/Quorva.cmake): compiling it builds
// the header that every test executable reuses.
int main() { return 0; }
