// A tiny FUSE file system whose server stops answering on SIGUSR1, like a network or FUSE mount
// whose server is gone: the request it is reading then never gets an answer, and every later
// one waits behind it. Its root is an empty directory of 1000 blocks of 4 KiB.
//
//   qn-hang-fs [--delay-ms=N] -f [-s] -o fsname=NAME MOUNTPOINT
//
// With --delay-ms every request is answered N milliseconds after it came, like a slow but
// healthy server (run it without -s so that requests of other programs do not queue before
// those of the program under test). Once frozen it writes "frozen request" on standard error
// when a request reaches it; SIGKILL ends it, and the kernel then fails the requests in flight.
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t frozen = 0;
static long delay_ms = 0;

static void freeze(int sig) {
  (void)sig;
  frozen = 1;
}

static void wait_before_answering(void) {
  if (delay_ms > 0) {
    struct timespec left = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  if (!frozen) return;
  static const char kLine[] = "frozen request\n";
  (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
  for (;;) pause();
}

static int hang_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  wait_before_answering();
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") != 0) return -ENOENT;
  st->st_mode = S_IFDIR | 0755;
  st->st_nlink = 2;
  return 0;
}

static int hang_statfs(const char* path, struct statvfs* sv) {
  (void)path;
  wait_before_answering();
  memset(sv, 0, sizeof *sv);
  sv->f_bsize = sv->f_frsize = 4096;
  sv->f_blocks = 1000;
  sv->f_bfree = sv->f_bavail = 600;
  sv->f_files = 100;
  sv->f_ffree = 50;
  sv->f_namemax = 255;
  return 0;
}

static int hang_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  wait_before_answering();
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  return 0;
}

int main(int argc, char* argv[]) {
  static const char kDelay[] = "--delay-ms=";
  if (argc > 1 && strncmp(argv[1], kDelay, sizeof kDelay - 1) == 0) {
    char* end = NULL;
    delay_ms = strtol(argv[1] + sizeof kDelay - 1, &end, 10);
    if (*end != '\0' || delay_ms < 0 || delay_ms > 3600 * 1000) {
      static const char kBad[] = "qn-hang-fs: --delay-ms takes milliseconds\n";
      (void)!write(STDERR_FILENO, kBad, sizeof kBad - 1);
      return 2;
    }
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = freeze;
  sigaction(SIGUSR1, &sa, NULL);
  static const struct fuse_operations ops = {
      .getattr = hang_getattr,
      .statfs = hang_statfs,
      .readdir = hang_readdir,
  };
  return fuse_main(argc, argv, &ops, NULL);
}
