// Prints the C library's text for the error number in argv[1]. Built like
// the programs, so the tests learn the wording of the programs' C library,
// which may not be theirs (programs linked against musl, tests against
// glibc).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    fputs(strerror(atoi(argv[1])), stdout);
    return 0;
}
