/* The stand-in's costs against a C hello-world, measured in one run: each command is timed
 * right after the hello-world, over and over, and the median of the paired ratios is shown, so
 * that the machine's load at any moment weighs on both alike. Then the cost of one driver call
 * and the CPU share of MUSIC's wait.
 *
 * Usage: bench BIN_DIR HELLO [ROUNDS] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static const char* bin_dir;
static char folder[] = "/tmp/nimba-bench-XXXXXX";

struct Run {
  double wall_ms;
  double cpu_ms;
  int status;
};

static double now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

/* Runs `argv` in the bench's folder with output to /dev/null and input from /dev/null. */
static struct Run run(char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  struct Run result = {0, 0, -1};
  double start = now_ms();
  pid_t child;
  if (posix_spawn(&child, argv[0], &actions, NULL, argv, environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  int status;
  struct rusage usage;
  while (wait4(child, &status, 0, &usage) < 0) {
  }
  result.wall_ms = now_ms() - start;
  result.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

/* The instructions that `argv` executes in user space, program loader included, as callgrind
 * counts them; 0 when valgrind is not there. Unlike times, the counts repeat from run to run. */
static double instructions(char* const argv[]) {
  char* counted[20] = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  int count = 3;
  for (int i = 0; argv[i] != NULL && count < 19; i++) {
    counted[count++] = argv[i];
  }
  counted[count] = NULL;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "callgrind.log", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t child;
  int status = -1;
  if (posix_spawnp(&child, "valgrind", &actions, NULL, counted, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  waitpid(child, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  FILE* log = fopen("callgrind.log", "r");
  double collected = 0;
  char line[512];
  while (log != NULL && fgets(line, sizeof line, log) != NULL) {
    char* at = strstr(line, "Collected : ");
    if (at != NULL) {
      collected = atof(at + strlen("Collected : "));
    }
  }
  if (log != NULL) {
    fclose(log);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? collected : 0;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* values, int count) {
  qsort(values, count, sizeof *values, compare);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

/* A program of BIN_DIR with its words, as an argv. */
static char** command(const char* program, const char* words) {
  static char storage[8][512];
  static char* argv[8][16];
  static int used = 0;
  int slot = used++;
  snprintf(storage[slot], sizeof storage[slot], "%s/%s %s", bin_dir, program, words);
  int count = 0;
  for (char* word = strtok(storage[slot], " "); word != NULL && count < 15;
       word = strtok(NULL, " ")) {
    argv[slot][count++] = word;
  }
  argv[slot][count] = NULL;
  return argv[slot];
}

static void must_succeed(char** argv) {
  struct Run result = run(argv);
  if (result.status != 0) {
    fprintf(stderr, "bench: %s ended with status %d\n", argv[0], result.status);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: bench BIN_DIR HELLO [ROUNDS]\n");
    return 2;
  }
  static char bin_path[4096], hello_path[4096];
  if (realpath(argv[1], bin_path) == NULL || realpath(argv[2], hello_path) == NULL) {
    perror("bench");
    return 2;
  }
  bin_dir = bin_path;
  char* hello[] = {hello_path, NULL};
  int rounds = argc > 3 ? atoi(argv[3]) : 41;
  if (rounds < 1 || rounds > 10000) {
    rounds = 41;
  }
  if (mkdtemp(folder) == NULL || chdir(folder) != 0) {
    perror("bench: temporary folder");
    return 1;
  }
  char state[64];
  snprintf(state, sizeof state, "%s/state", folder);
  setenv("NIMBA_STATE", state, 1);
  must_succeed(command("nimba", "load"));
  /* A tune that passes marker 1 after 3 s, for the wait. */
  must_succeed(command("nimba", "make-sqx WAIT.SQX 100 300:1 100:end"));

  struct {
    const char* label;
    char** argv;
  } cases[] = {
      {"mixctl GET", command("mixctl", "GET")},
      {"mixctl SETVOL MUSIC 100,100", command("mixctl", "SETVOL MUSIC 100,100")},
      {"music /STOP", command("music", "/STOP")},
      {"nimba status", command("nimba", "status")},
  };
  const int CASES = sizeof cases / sizeof cases[0];
  char** usage_only = command("mixctl", "/?");
  double* ratios = calloc((size_t)rounds * CASES, sizeof *ratios);
  double* get_ms = calloc(rounds, sizeof *get_ms);
  double* usage_ms = calloc(rounds, sizeof *usage_ms);
  double* hello_ms = calloc(rounds, sizeof *hello_ms);
  for (int round = 0; round < rounds; round++) {
    for (int c = 0; c < CASES; c++) {
      struct Run base = run(hello);
      struct Run measured = run(cases[c].argv);
      if (measured.status != 0) {
        fprintf(stderr, "bench: %s ended with status %d\n", cases[c].label, measured.status);
        return 1;
      }
      ratios[c * rounds + round] = measured.wall_ms / base.wall_ms;
      if (c == 0) {
        get_ms[round] = measured.wall_ms;
        hello_ms[round] = base.wall_ms;
      }
    }
    usage_ms[round] = run(usage_only).wall_ms;
  }
  printf("%d paired runs: the median of each command's time over a C hello-world's\n", rounds);
  for (int c = 0; c < CASES; c++) {
    printf("  %-28s %5.2f\n", cases[c].label, median(ratios + c * rounds, rounds));
  }
  double calls_ms = median(get_ms, rounds) - median(usage_ms, rounds);
  printf(
      "hello-world: %.3f ms; cost per driver call: %.1f us (mixctl GET less mixctl /?, "
      "over its 12 calls)\n",
      median(hello_ms, rounds), calls_ms * 1000 / 12);

  double hello_instructions = instructions(hello);
  if (hello_instructions > 0) {
    printf("instructions in user space (callgrind): hello-world %.0f\n", hello_instructions);
    for (int c = 0; c < CASES; c++) {
      double counted = instructions(cases[c].argv);
      printf("  %-28s %9.0f  %5.2f\n", cases[c].label, counted, counted / hello_instructions);
    }
  }

  must_succeed(command("music", "/START:WAIT"));
  struct Run wait = run(command("music", "/WAIT:1"));
  printf("music /WAIT of %.2f s: %.2f %% of one core (%.1f ms CPU)\n", wait.wall_ms / 1000,
         100 * wait.cpu_ms / wait.wall_ms, wait.cpu_ms);

  char cleanup[128];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", folder);
  return system(cleanup) == 0 ? 0 : 1;
}
