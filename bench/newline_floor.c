/* The floor of a map scan: find every newline of the file with memchr, and
 * nothing else.  Prints the best of N runs in seconds and the line count. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 2;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* data = malloc((size_t)size);
  if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) return 2;
  fclose(f);
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  double best = 1e9;
  size_t lines = 0;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    const char* p = data;
    const char* end = data + size;
    lines = 0;
    while (p < end) {
      const char* nl = memchr(p, '\n', (size_t)(end - p));
      if (!nl) break;
      lines++;
      p = nl + 1;
    }
    double t = now() - t0;
    if (t < best) best = t;
  }
  printf("%.9f %zu\n", best, lines);
  free(data);
  return 0;
}
