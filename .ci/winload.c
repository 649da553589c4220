/* Loads each module named on the command line as CPython's Windows
 * interpreter loads an extension: LoadLibraryExW with the default directories
 * and the module's own (those of the interpreter's DLL and the module's
 * neighbours), then GetProcAddress of PyInit_<name>, where <name> is the file
 * name up to its first dot. Paths may be Unix paths (Wine's Z: drive). Prints
 * a line per module; the exit status is 1 if any failed. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        char name[MAX_PATH];
        wchar_t path[MAX_PATH];
        snprintf(name, sizeof name, "%s%s", argv[i][0] == '/' ? "Z:" : "", argv[i]);
        for (char* c = name; *c; ++c)
            if (*c == '/') *c = '\\';
        if (!MultiByteToWideChar(CP_UTF8, 0, name, -1, path, MAX_PATH)) {
            printf("%s: not a path\n", name);
            failed = 1;
            continue;
        }
        HMODULE module = LoadLibraryExW(path, NULL, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
        if (!module) {
            printf("%s: LoadLibraryExW failed, error %lu\n", name, GetLastError());
            failed = 1;
            continue;
        }
        const char* base = strrchr(name, '\\') ? strrchr(name, '\\') + 1 : name;
        char init[MAX_PATH + 8];
        snprintf(init, sizeof init, "PyInit_%.*s", (int)strcspn(base, "."), base);
        if (!GetProcAddress(module, init)) {
            printf("%s: loaded, but no %s (error %lu)\n", name, init, GetLastError());
            failed = 1;
            continue;
        }
        printf("%s: loaded, %s found\n", name, init);
    }
    return failed;
}
