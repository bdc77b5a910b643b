/* A site script for tests: prints OUTPUT and exits with STATUS. Built static, so it
   runs inside the site root without a shell or libraries there. */
#include <stdio.h>

#ifndef OUTPUT
#define OUTPUT ""
#endif
#ifndef STATUS
#define STATUS 0
#endif

int main(void) {
    fputs(OUTPUT, stdout);
    return STATUS;
}
