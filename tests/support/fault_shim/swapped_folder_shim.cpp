// Loaded with LD_PRELOAD into `corvane` to play another account at its quickest in a folder
// without the sticky bit: the instant mkdtemp has made a folder, before the program can look at
// it, the folder is renamed to "<name>.moved" and something else is put under its name:
//
//   CORVANE_SWAP=link    a symbolic link to CORVANE_SWAP_TARGET
//   CORVANE_SWAP=folder  a folder open to all (mode 0777)
//
// Unset, mkdtemp is left as it is.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" char* mkdtemp(char* pattern) {
    static const auto real = reinterpret_cast<char* (*)(char*)>(dlsym(RTLD_NEXT, "mkdtemp"));
    char* made = real(pattern);
    const char* swap = getenv("CORVANE_SWAP");
    if (made == nullptr || swap == nullptr) return made;

    char moved[4096];
    if (snprintf(moved, sizeof moved, "%s.moved", made) >= static_cast<int>(sizeof moved) ||
        rename(made, moved) != 0) {
        abort();
    }
    if (strcmp(swap, "link") == 0) {
        const char* target = getenv("CORVANE_SWAP_TARGET");
        if (target == nullptr || symlink(target, made) != 0) abort();
    } else if (mkdir(made, 0777) != 0 || chmod(made, 0777) != 0) {
        abort();
    }
    return made;
}
