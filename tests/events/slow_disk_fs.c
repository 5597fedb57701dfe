// A FUSE file system holding one file, disk.img, kept in memory and served with a settable
// service time: the backing file of a loop device that behaves like a slow disk, or like one
// that stops answering.
//
//   qn-slow-disk-fs --size-mib=N --delay-us=N --control=FIFO [FUSE options] MOUNTPOINT
//
// Every read and write of disk.img waits the service time, then, while the disk is hung, until
// it is resumed; reads and writes are answered in parallel (run it multi-threaded, with room
// for as many threads as requests that may wait). The file is opened for direct I/O, so that
// nothing is answered from the page cache. Commands, one a line, written to the named pipe
// FIFO (created if absent):
//
//   delay N   service time N microseconds       -> "delay N"
//   hang      stop answering                    -> "hung"
//   resume    answer again, the waiting at once -> "resumed"
//
// Each command is acknowledged on standard error with the text after the arrow, once it holds.
#define FUSE_USE_VERSION 312

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kImage[] = "/disk.img";

static struct options {
  unsigned size_mib;
  unsigned delay_us;
  const char* control;
} opts = {.size_mib = 64, .delay_us = 0, .control = NULL};

static const struct fuse_opt kOptSpec[] = {
    {"--size-mib=%u", offsetof(struct options, size_mib), 0},
    {"--delay-us=%u", offsetof(struct options, delay_us), 0},
    {"--control=%s", offsetof(struct options, control), 0},
    FUSE_OPT_END,
};

static char* data;
static size_t size;
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t resumed = PTHREAD_COND_INITIALIZER;
static int hung;           // guarded by mu
static unsigned delay_us;  // guarded by mu

// The service time of one request, then the wait of a hung disk.
static void serve(void) {
  pthread_mutex_lock(&mu);
  const unsigned us = delay_us;
  pthread_mutex_unlock(&mu);
  if (us > 0) {
    struct timespec d = {.tv_sec = us / 1000000, .tv_nsec = (long)(us % 1000000) * 1000};
    while (nanosleep(&d, &d) != 0 && errno == EINTR) {
    }
  }
  pthread_mutex_lock(&mu);
  while (hung) pthread_cond_wait(&resumed, &mu);
  pthread_mutex_unlock(&mu);
}

static void say(const char* line) {
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

static void* control_loop(void* arg) {
  (void)arg;
  // Opened for writing as well, so that the loop never sees an end of file between writers.
  FILE* f = fopen(opts.control, "r+");
  if (f == NULL) {
    perror(opts.control);
    return NULL;
  }
  char line[128];
  while (fgets(line, sizeof line, f) != NULL) {
    unsigned us = 0;
    if (strcmp(line, "hang\n") == 0) {
      pthread_mutex_lock(&mu);
      hung = 1;
      pthread_mutex_unlock(&mu);
      say("hung");
    } else if (strcmp(line, "resume\n") == 0) {
      pthread_mutex_lock(&mu);
      hung = 0;
      pthread_cond_broadcast(&resumed);
      pthread_mutex_unlock(&mu);
      say("resumed");
    } else if (sscanf(line, "delay %u", &us) == 1) {
      pthread_mutex_lock(&mu);
      delay_us = us;
      pthread_mutex_unlock(&mu);
      char ack[64];
      snprintf(ack, sizeof ack, "delay %u", us);
      say(ack);
    } else {
      fprintf(stderr, "unknown command: %s", line);
    }
  }
  fclose(f);
  return NULL;
}

static void* slow_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  // Direct I/O from the loop device is sent as background requests: let many of them wait at
  // once, as a disk queue does.
  conn->max_background = 128;
  conn->congestion_threshold = 96;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 3600;
  pthread_t t;
  if (opts.control != NULL && pthread_create(&t, NULL, control_loop, NULL) == 0) {
    pthread_detach(t);
  }
  return NULL;
}

static int slow_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kImage) == 0) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)size;
    st->st_blocks = (blkcnt_t)(size / 512);
    return 0;
  }
  return -ENOENT;
}

static int slow_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kImage + 1, NULL, 0, 0);
  return 0;
}

static int slow_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kImage) != 0) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

static int slow_read(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  if (off < 0 || (size_t)off >= size) return 0;
  if (n > size - (size_t)off) n = size - (size_t)off;
  serve();
  memcpy(buf, data + off, n);
  return (int)n;
}

static int slow_write(const char* path, const char* buf, size_t n, off_t off,
                      struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  if (off < 0 || (size_t)off >= size) return -ENOSPC;
  if (n > size - (size_t)off) n = size - (size_t)off;
  serve();
  memcpy(data + off, buf, n);
  return (int)n;
}

static int slow_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  (void)datasync;
  (void)fi;
  return 0;
}

int main(int argc, char* argv[]) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &opts, kOptSpec, NULL) != 0) return 1;
  size = (size_t)opts.size_mib << 20;
  delay_us = opts.delay_us;
  data =
      mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  if (opts.control != NULL && mkfifo(opts.control, 0600) != 0 && errno != EEXIST) {
    perror(opts.control);
    return 1;
  }
  static const struct fuse_operations ops = {
      .init = slow_init,
      .getattr = slow_getattr,
      .readdir = slow_readdir,
      .open = slow_open,
      .read = slow_read,
      .write = slow_write,
      .fsync = slow_fsync,
  };
  // The loop is set up here rather than by fuse_main, which does not pass the thread limit on.
  struct fuse_cmdline_opts cmd;
  if (fuse_parse_cmdline(&args, &cmd) != 0 || cmd.mountpoint == NULL) {
    fprintf(stderr, "usage: %s --size-mib=N --delay-us=N --control=FIFO [options] MOUNTPOINT\n",
            argv[0]);
    return 1;
  }
  int rc = 1;
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, NULL);
  if (fuse != NULL && fuse_mount(fuse, cmd.mountpoint) == 0) {
    if (fuse_set_signal_handlers(fuse_get_session(fuse)) == 0) {
      struct fuse_loop_config* loop = fuse_loop_cfg_create();
      // A thread for every request that may wait on a hung disk, kept when idle.
      fuse_loop_cfg_set_max_threads(loop, 256);
      fuse_loop_cfg_set_idle_threads(loop, 256);
      rc = fuse_loop_mt(fuse, loop) == 0 ? 0 : 1;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(fuse_get_session(fuse));
    }
    fuse_unmount(fuse);
  }
  if (fuse != NULL) fuse_destroy(fuse);
  free(cmd.mountpoint);
  fuse_opt_free_args(&args);
  return rc;
}
