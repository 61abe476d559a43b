/* The floor a line-answering bridge cannot beat: read lines in blocks, write
 * one fixed 155-byte answer per line, one write per answer. */
#include <string.h>
#include <unistd.h>

int main(void) {
  static char in[1 << 16];
  static char answer[155];
  memset(answer, 'x', sizeof answer - 1);
  answer[sizeof answer - 1] = '\n';
  ssize_t n;
  while ((n = read(0, in, sizeof in)) > 0) {
    for (char *p = in, *end = in + n; (p = memchr(p, '\n', (size_t)(end - p))) != NULL; ++p) {
      if (write(1, answer, sizeof answer) != (ssize_t)sizeof answer) return 1;
    }
  }
  return 0;
}
