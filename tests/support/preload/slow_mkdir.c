/* Preloaded into a program under test (LD_PRELOAD) to hold one of its
 * system calls: the first mkdir of a path that holds $RUX_SLOW_MKDIR_MATCH
 * first writes the file $RUX_SLOW_MKDIR_REACHED (so that the test knows the
 * program is there), then waits until the file $RUX_SLOW_MKDIR_RELEASE is
 * there (120 s at most; signals that come meanwhile do not cut it short)
 * before it makes the folder. Every other call, and every program that
 * names no match, goes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int held_once = 0;

int mkdir(const char* path, mode_t mode) {
  static int (*real)(const char*, mode_t) = NULL;
  if (real == NULL) real = (int (*)(const char*, mode_t))dlsym(RTLD_NEXT, "mkdir");
  const char* match = getenv("RUX_SLOW_MKDIR_MATCH");
  if (!held_once && match != NULL && *match != '\0' && path != NULL && strstr(path, match) != NULL) {
    held_once = 1;
    const int saved = errno;
    const char* reached = getenv("RUX_SLOW_MKDIR_REACHED");
    if (reached != NULL && *reached != '\0') {
      const int fd = open(reached, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    const char* release = getenv("RUX_SLOW_MKDIR_RELEASE");
    for (int i = 0; i < 6000 && release != NULL && access(release, F_OK) != 0; ++i) {
      struct timespec left = {0, 20 * 1000 * 1000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
    errno = saved;
  }
  return real(path, mode);
}
