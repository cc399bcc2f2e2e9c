/* sorvik-view on Linux: holds the stop signals (SIGINT, SIGTERM) as the
 * process's first step, then runs the program proper, sorvik-view-program
 * beside this file, in the same process. Loading the program proper (some
 * sixty libraries and their relocations) takes milliseconds, during which a
 * stop signal would end the process unlogged; this file is linked
 * statically (dynamically with the C library alone under the sanitizers).
 * Held signals stay held and pending across the exec, and the program takes
 * them up once its handler is in place. */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void hold_stop_signals(int argc, char** argv, char** envp) {
    (void)argc;
    (void)argv;
    (void)envp;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, NULL);
}

/* Runs before the C library's initialisers and main. */
__attribute__((used, section(".preinit_array"))) static void (*const hold_first)(int, char**,
                                                                                 char**) = hold_stop_signals;

int main(int argc, char** argv) {
    static const char program[] = SORVIK_VIEW_PROGRAM;
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || (size_t)length >= sizeof path) {
        fprintf(stderr, "%s: cannot find its own folder: %s\n", argc > 0 ? argv[0] : "sorvik-view",
                length < 0 ? strerror(errno) : "path too long");
        return 127;
    }
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    const size_t folder = slash == NULL ? 0 : (size_t)(slash - path) + 1;
    if (folder + sizeof program > sizeof path) {
        fprintf(stderr, "%s: path too long\n", argc > 0 ? argv[0] : "sorvik-view");
        return 127;
    }
    memcpy(path + folder, program, sizeof program);
    /* argv as given: the program names its log after argv[0]. */
    execv(path, argv);
    fprintf(stderr, "%s: cannot run %s: %s\n", argc > 0 ? argv[0] : "sorvik-view", path, strerror(errno));
    return 127;
}
