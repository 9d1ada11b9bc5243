/* Runs the armhf sysroot's Python 3.11 under qemu-user, for a host without
 * binfmt support. Installed as <sysroot>/usr/local/bin/python3-emulated by
 * cmake/make-armhf-sysroot.sh.
 *
 * The emulated interpreter sees this launcher as its sys.executable, so a
 * child interpreter that a program starts with sys.executable comes back
 * here and is emulated too (an emulated process cannot start an ARM program
 * by itself). Being a static program, the launcher passes an LD_PRELOAD
 * meant for the armhf processes on untouched, and the host's dynamic loader
 * never sees it.
 *
 *   RTS_QEMU_ARM   the emulator to run; default: qemu-arm-static on PATH.
 */
#define _GNU_SOURCE
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char launcherSuffix[] = "/usr/local/bin/python3-emulated";

int main(int argc, char** argv)
{
    char self[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len < 0) {
        perror("python3-emulated: cannot read /proc/self/exe");
        return 127;
    }
    self[len] = '\0';

    size_t suffixLen = strlen(launcherSuffix);
    if ((size_t)len <= suffixLen || strcmp(self + len - suffixLen, launcherSuffix) != 0) {
        fprintf(stderr, "python3-emulated: %s is not <sysroot>%s; "
                        "make the sysroot with cmake/make-armhf-sysroot.sh\n",
                self, launcherSuffix);
        return 127;
    }
    char root[PATH_MAX];
    snprintf(root, sizeof root, "%.*s", (int)(len - suffixLen), self);
    char interpreter[PATH_MAX + 32];
    snprintf(interpreter, sizeof interpreter, "%s/usr/bin/python3.11", root);

    const char* qemu = getenv("RTS_QEMU_ARM");
    if (!qemu || !*qemu)
        qemu = "qemu-arm-static";

    /* qemu -L ROOT -0 SELF INTERPRETER ARGS... */
    char** args = calloc((size_t)argc + 6, sizeof *args);
    if (!args) {
        perror("python3-emulated");
        return 127;
    }
    int n = 0;
    args[n++] = (char*)qemu;
    args[n++] = "-L";
    args[n++] = root;
    args[n++] = "-0";
    args[n++] = self;
    args[n++] = interpreter;
    for (int i = 1; i < argc; ++i)
        args[n++] = argv[i];
    args[n] = NULL;

    execvp(qemu, args);
    fprintf(stderr, "python3-emulated: cannot run %s: ", qemu);
    perror(NULL);
    fprintf(stderr, "install qemu-user-static or set RTS_QEMU_ARM\n");
    return 127;
}
