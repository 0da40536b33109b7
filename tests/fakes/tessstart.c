/* Stands in for the host's start command (and, through a link of another
 * name, for any command whose argument vector a test wants to see).
 * Appends one record per run to the file named by TESS_FAKE_ARGV_FILE: the
 * argument count after the program name as decimal text and a NUL, then each
 * argument followed by a NUL, so that no byte of an argument is ambiguous.
 * Exits with the status in TESS_FAKE_EXIT (0 when unset). */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const char* path = getenv("TESS_FAKE_ARGV_FILE");
    const char* status = getenv("TESS_FAKE_EXIT");
    if (path != NULL) {
        FILE* out = fopen(path, "ab");
        if (out == NULL) return 125;
        fprintf(out, "%d%c", argc - 1, '\0');
        for (int i = 1; i < argc; ++i) fprintf(out, "%s%c", argv[i], '\0');
        fclose(out);
    }
    return status != NULL ? atoi(status) : 0;
}
