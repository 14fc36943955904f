// Shows whether this machine's hypervisor takes vCPUs away (a developer's
// tool, not built by CMake): one SCHED_FIFO thread per CPU (two), pinned,
// wakes every millisecond and prints each wake more than 20 ms late, with the
// steal time /proc/stat has counted on its CPU so far.
//   gcc -O2 -pthread tests/usb/steal_probe.c -o /tmp/steal_probe
//   tests/usb/cpu_hog.sh /tmp/steal_probe 90      (or alone, for an idle machine)
// An RT thread is late only if the kernel or the hypervisor held its CPU; a
// late wake that steal grew by the same amount is the hypervisor's.
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double seconds = 30;

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Steal and total jiffies of `cpu` (USER_HZ, 10 ms each).
static void Jiffies(int cpu, unsigned long long* steal, unsigned long long* total) {
  char line[512], want[16];
  snprintf(want, sizeof want, "cpu%d ", cpu);
  *steal = *total = 0;
  FILE* f = fopen("/proc/stat", "r");
  if (f == NULL) return;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, want, strlen(want)) != 0) continue;
    unsigned long long v[8] = {0};
    sscanf(line + strlen(want), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
           &v[5], &v[6], &v[7]);
    *steal = v[7];
    for (int i = 0; i < 8; i++) *total += v[i];
  }
  fclose(f);
}

static void* Watch(void* arg) {
  const int cpu = (int)(long)arg;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  struct sched_param p = {.sched_priority = 10};
  const int rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  unsigned long long steal0, total0, steal, total;
  Jiffies(cpu, &steal0, &total0);
  const struct timespec oneMs = {0, 1000000};
  const double start = NowMs();
  double last = start, worst = 0, lost = 0;
  int late = 0;
  while (last - start < seconds * 1e3) {
    nanosleep(&oneMs, NULL);
    const double now = NowMs(), gap = now - last - 1;
    if (gap > 20) {
      Jiffies(cpu, &steal, &total);
      printf("cpu%d: woke %.1f ms late at %.0f ms; steal so far %llu jiffies\n", cpu, gap, now - start, steal - steal0);
      ++late;
      lost += gap;
      if (gap > worst) worst = gap;
    }
    last = NowMs();
  }
  Jiffies(cpu, &steal, &total);
  printf("cpu%d%s: %d wakes over 20 ms late, worst %.1f ms, %.0f ms in all; steal %llu of %llu jiffies in %.0f s\n",
         cpu, rt ? "" : " (not real-time)", late, worst, lost, steal - steal0, total - total0, seconds);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc > 1) seconds = atof(argv[1]);
  pthread_t threads[2];
  for (long i = 0; i < 2; i++) pthread_create(&threads[i], NULL, Watch, (void*)i);
  for (int i = 0; i < 2; i++) pthread_join(threads[i], NULL);
  return 0;
}
