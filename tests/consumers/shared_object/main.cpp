// A program of its own (its own main, no orveklib): calls into the shared object.
#include <stdio.h>

extern "C" int reverseWords(const char* text, char* out, int size);

int main(int argc, char** argv) {
    char line[256];
    for (int i = 1; i < argc; i++) {
        if (reverseWords(argv[i], line, sizeof line) < 0) return 1;
        puts(line);
    }
    return 0;
}
