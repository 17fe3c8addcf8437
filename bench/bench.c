/* The stand-in's costs against a C hello-world, measured in one run: each command is timed
 * right after the hello-world, over and over, and the median of the paired ratios is shown, so
 * that the machine's load at any moment weighs on both alike. Then the cost of one driver call
 * and the CPU share of MUSIC's wait.
 *
 * Usage: bench BIN_DIR HELLO [ROUNDS], or bench --dos for the DOS loop in DOSBox alone. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  static char storage[32][512];
  static char* argv[32][16];
  static int used = 0;
  if (used >= 32) {
    fprintf(stderr, "bench: too many commands\n");
    exit(2);
  }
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

/* A MIDI file of about `size` bytes: 16 tracks of notes (on, then off by running status), each
 * `delta` ticks after the one before at 96 ticks a quarter and 120 beats a minute; write_midi's
 * 29 make 130 KB play about 417 s with some 110 messages a second. */
static void write_midi_spaced(const char* name, long size, unsigned char delta) {
  const int tracks = 16;
  long pairs = (size - 14) / tracks / 6;
  if (pairs < 1) {
    pairs = 1;
  }
  FILE* out = fopen(name, "wb");
  if (out == NULL) {
    perror(name);
    exit(1);
  }
  static const unsigned char header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 16, 0, 96};
  fwrite(header, 1, sizeof header, out);
  for (int t = 0; t < tracks; t++) {
    unsigned long length = (unsigned long)pairs * 6 + 5;
    unsigned char chunk[8] = {'M',          'T',          'r',         'k',
                              length >> 24, length >> 16, length >> 8, length & 0xFF};
    fwrite(chunk, 1, sizeof chunk, out);
    for (long p = 0; p < pairs; p++) {
      unsigned char note = (unsigned char)(36 + (p + t) % 48);
      unsigned char on[] = {delta, 0x90 | t, note, 100};
      unsigned char off[] = {delta, note, 0};
      if (p == 0) {
        fwrite(on, 1, 4, out);
      } else {
        unsigned char running[] = {delta, note, 100};
        fwrite(running, 1, 3, out);
      }
      fwrite(off, 1, 3, out);
    }
    static const unsigned char end[] = {0, 0xFF, 0x2F, 0};
    fwrite(end, 1, sizeof end, out);
  }
  fclose(out);
}

static void write_midi(const char* name, long size) {
  write_midi_spaced(name, size, 29);
}

/* The median over `rounds` of `argv`'s time over the hello-world's, run side by side. */
static double paired_ratio(char** argv, char** yardstick, int rounds) {
  double* ratios = calloc(rounds, sizeof *ratios);
  for (int round = 0; round < rounds; round++) {
    struct Run base = run(yardstick);
    struct Run measured = run(argv);
    if (measured.status != 0) {
      fprintf(stderr, "bench: %s ended with status %d\n", argv[0], measured.status);
      exit(1);
    }
    ratios[round] = measured.wall_ms / base.wall_ms;
  }
  double result = median(ratios, rounds);
  free(ratios);
  return result;
}

static int copy_into(const char* from_dir, const char* name, const char* to_dir) {
  char from[4096], to[4096];
  snprintf(from, sizeof from, "%s/%s", from_dir, name);
  snprintf(to, sizeof to, "%s/%s", to_dir, name);
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to, "wb");
  int done = in != NULL && out != NULL;
  char buffer[65536];
  size_t got;
  while (done && (got = fread(buffer, 1, sizeof buffer, in)) > 0) {
    done = fwrite(buffer, 1, got, out) == got;
  }
  if (in != NULL) {
    fclose(in);
  }
  if (out != NULL && fclose(out) != 0) {
    done = 0;
  }
  return done;
}

static long spin_rounds(const char* folder, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* in = fopen(path, "r");
  long rounds = -1;
  char line[256];
  while (in != NULL && fgets(line, sizeof line, in) != NULL) {
    if (sscanf(line, "spin %ld", &rounds) == 1) {
      break;
    }
  }
  if (in != NULL) {
    fclose(in);
  }
  return rounds;
}

/* Writes one DOSBox session into `dos` (a folder holding the programs and the music): its
 * batch file and its configuration, whose [dos] section is `memory`. */
static void dos_session(const char* dos, const char* batch_text, const char* memory) {
  char path[4096];
  snprintf(path, sizeof path, "%s/RUN.BAT", dos);
  FILE* batch = fopen(path, "w");
  fputs(batch_text, batch);
  fclose(batch);
  snprintf(path, sizeof path, "%s/dosbox.conf", dos);
  FILE* conf = fopen(path, "w");
  fprintf(conf,
          "[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=fixed 20000\n%s"
          "[midi]\nmpu401=intelligent\nmididevice=none\n"
          "[autoexec]\nmount c \"%s\"\nc:\ncall RUN.BAT\nexit\n",
          memory, dos);
  fclose(conf);
}

/* The programs and the music of the DOS loop in `dos`; 0 when they are not built. */
static int dos_folder(const char* dos, const char* dos_dir, const char* probe_dir) {
  mkdir(dos, 0777);
  if (!copy_into(dos_dir, "NIMBA.COM", dos) || !copy_into(dos_dir, "MUSIC.COM", dos) ||
      !copy_into(probe_dir, "SBPROBE.COM", dos)) {
    return 0;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/FM2000.SQX", dos);
  FILE* sqx = fopen(path, "wb");
  static const unsigned char header[16] = {'S', 'Q', 'X', 'D', 0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x07};
  fwrite(header, 1, sizeof header, sqx);
  for (int i = 0; i < 500; i++) {
    unsigned char write[8] = {32, 0, 0xFF, 0xFF, 0xA0 + i % 9, 0, i & 0xFF, 0};
    fwrite(write, 1, sizeof write, sqx);
  }
  static const unsigned char end[4] = {0, 0, 0, 0};
  fwrite(end, 1, sizeof end, sqx);
  fclose(sqx);
  /* A pair every 47 ticks on each of 16 tracks: 130.7 messages a second. */
  snprintf(path, sizeof path, "%s/MIDI130.MID", dos);
  write_midi_spaced(path, 64 * 1024, 23);
  return 1;
}

/* The DOS loop in DOSBox (core=normal, cycles=fixed 20000): a CPU-bound loop's rounds over 10 s
 * of BIOS ticks without NIMBA, with NIMBA idle, with FM music at 2000 Hz (an OPL write every 32
 * ticks) and with a MIDI file of 130 messages a second; the loss is the share of rounds gone.
 * The MIDI file plays in two sessions side by side: with DOSBox's memory set-up (upper memory,
 * XMS and EMS: its stream in XMS) and with none of them (the file played as it is, in
 * conventional memory); the other figures come from the second. */
static void dos_bench(const char* dos_dir, const char* probe_dir) {
  char bare[128], full[128];
  snprintf(bare, sizeof bare, "%s/dos", folder);
  snprintf(full, sizeof full, "%s/dos-memory", folder);
  if (!dos_folder(bare, dos_dir, probe_dir) || !dos_folder(full, dos_dir, probe_dir)) {
    printf("DOS: the programs are not built (configure with -DBUILD_DOS=ON -DBUILD_TESTING=ON)\n");
    return;
  }
  dos_session(bare,
              "@echo off\r\nSBPROBE spin:182 >S0.TXT\r\nNIMBA >N.TXT\r\n"
              "SBPROBE spin:182 >S1.TXT\r\nMUSIC /REPEAT:9 /START:FM2000 >M1.TXT\r\n"
              "SBPROBE spin:182 clock:3 >S2.TXT\r\nMUSIC /STOP >M2.TXT\r\n"
              "MUSIC /START:MIDI130.MID >M3.TXT\r\nSBPROBE spin:182 clock:3 >S3.TXT\r\n"
              "echo done>DONE.TXT\r\n",
              "[dos]\nxms=false\nems=false\numb=false\n");
  dos_session(full,
              "@echo off\r\nSBPROBE spin:182 >S0.TXT\r\nNIMBA >N.TXT\r\n"
              "MUSIC /START:MIDI130.MID >M3.TXT\r\nSBPROBE spin:182 clock:3 >S3.TXT\r\n"
              "echo done>DONE.TXT\r\n",
              "");
  char session[8192];
  snprintf(session, sizeof session,
           "for d in '%s' '%s'; do (cd \"$d\" && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy "
           "timeout -k 2 300 dosbox -conf dosbox.conf >dosbox.log 2>&1) & done; wait",
           bare, full);
  if (system(session) != 0 || spin_rounds(bare, "S0.TXT") <= 0 ||
      spin_rounds(full, "S0.TXT") <= 0) {
    printf("DOS: a DOSBox session failed (see %s/dosbox.log and %s/dosbox.log)\n", bare, full);
    return;
  }
  double plain = spin_rounds(bare, "S0.TXT");
  printf(
      "DOS (DOSBox, core=normal, cycles=fixed 20000): a CPU-bound loop loses, against %.0f "
      "rounds in 10 s without NIMBA:\n",
      plain);
  static const char* cases[][2] = {{"S1.TXT", "NIMBA idle"},
                                   {"S2.TXT", "FM music at 2000 Hz"},
                                   {"S3.TXT", "MIDI, 130 messages a second, no umb/xms/ems"}};
  for (int i = 0; i < 3; i++) {
    printf("  %-44s %6.3f %%\n", cases[i][1], 100 * (1 - spin_rounds(bare, cases[i][0]) / plain));
  }
  printf("  %-44s %6.3f %%\n", "MIDI, 130 messages a second, DOSBox's memory",
         100 * (1 - (double)spin_rounds(full, "S3.TXT") / spin_rounds(full, "S0.TXT")));
}

/* `bench --dos`: the DOS loop alone, with the programs named by DOS_DIR and PROBE_DIR. */
static int dos_only(void) {
  const char* dos_dir = getenv("DOS_DIR");
  const char* probe_dir = getenv("PROBE_DIR");
  if (dos_dir == NULL || probe_dir == NULL || access("/usr/bin/dosbox", X_OK) != 0) {
    fprintf(stderr, "bench --dos: needs DOS_DIR, PROBE_DIR and dosbox\n");
    return 2;
  }
  if (mkdtemp(folder) == NULL) {
    perror("bench: temporary folder");
    return 1;
  }
  dos_bench(dos_dir, probe_dir);
  char cleanup[128];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", folder);
  return system(cleanup) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--dos") == 0) {
    return dos_only();
  }
  if (argc < 3) {
    fprintf(stderr, "usage: bench BIN_DIR HELLO [ROUNDS] | bench --dos\n");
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

  /* A long MIDI play with nothing written: `nimba advance` moves the clock on (its write keeps
   * the music where it stood), then the looks run over and over. */
  write_midi("BIG.MID", 130 * 1024);
  printf("a 130 KB MIDI file playing, looked at after S seconds with nothing else written:\n");
  static const long points[] = {0, 60, 200, 400};
  long played = 0;
  char** get = cases[0].argv;
  char** status = cases[3].argv;
  must_succeed(command("music", "/STOP /START:BIG.MID"));
  for (unsigned p = 0; p < sizeof points / sizeof points[0]; p++) {
    char words[32];
    snprintf(words, sizeof words, "advance %ld", (points[p] - played) * 1000);
    must_succeed(command("nimba", words));
    played = points[p];
    struct Run first = run(get);
    double instructions_first = instructions(get);
    printf("  S = %3ld: first mixctl GET %6.2f ms;", points[p], first.wall_ms);
    printf(" then mixctl GET %5.2f, nimba status %5.2f", paired_ratio(get, hello, rounds),
           paired_ratio(status, hello, rounds));
    if (hello_instructions > 0) {
      printf(" (instructions of mixctl GET %.0f, then %.0f)", instructions_first,
             instructions(get));
    }
    printf("\n");
  }

  /* /WAIT while FM and MIDI music both play, after a minute of playing with nothing written. */
  must_succeed(command("nimba", "make-sqx LONG.SQX 100 6300:1 100:end"));
  must_succeed(command("music", "/STOP /START:BIG.MID"));
  must_succeed(command("music", "/START:LONG"));
  must_succeed(command("nimba", "advance 60000"));
  wait = run(command("music", "/WAIT:1"));
  printf(
      "music /WAIT of %.3f s (marker due after 3 s) with FM and MIDI playing for a minute: "
      "%.2f %% of one core (%.1f ms CPU)\n",
      wait.wall_ms / 1000, 100 * wait.cpu_ms / wait.wall_ms, wait.cpu_ms);

  printf("music /STOP /START: of a 130 KB MIDI file: %.2f hello-worlds\n",
         paired_ratio(command("music", "/STOP /START:BIG.MID"), hello, rounds));

  /* nimba render against Debian's midicsv, which reads the file and prints each event. */
  if (access("/usr/bin/midicsv", X_OK) == 0) {
    printf("nimba render over midicsv:");
    static const long sizes[] = {10 * 1024, 100 * 1024, 1024 * 1024, 10 * 1024 * 1024};
    static const char* names[] = {"10 KB", "100 KB", "1 MB", "10 MB"};
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
      char file[32];
      snprintf(file, sizeof file, "R%u.MID", i);
      write_midi(file, sizes[i]);
      char words[64];
      snprintf(words, sizeof words, "render %s", file);
      char* csv[] = {"/usr/bin/midicsv", file, NULL};
      int times = sizes[i] > 1024 * 1024 ? 5 : rounds;
      printf(" %s %.2f;", names[i], paired_ratio(command("nimba", words), csv, times));
      fflush(stdout);
    }
    printf("\n");
  }

  const char* dos_dir = getenv("DOS_DIR");
  const char* probe_dir = getenv("PROBE_DIR");
  if (dos_dir != NULL && probe_dir != NULL && access("/usr/bin/dosbox", X_OK) == 0) {
    dos_bench(dos_dir, probe_dir);
  }

  char cleanup[128];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", folder);
  return system(cleanup) == 0 ? 0 : 1;
}
