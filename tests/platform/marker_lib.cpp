// A library that says when it was loaded: its constructor appends a line to
// the file ZD_TEST_MARKER names. Tests plant it where the module must not
// load it from, and see whether anything of it ran.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void MarkLoaded()
{
    const char* path = std::getenv("ZD_TEST_MARKER");
    if (!path || !*path)
        return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs("loaded\n", f);
        std::fclose(f);
    }
}

}  // namespace
