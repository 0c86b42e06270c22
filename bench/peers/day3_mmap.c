/* The hand-tuned reference day3 is measured against: ./day3-input mapped
 * whole (populated at once), lines found with memchr, and each line's two
 * digits from 16-byte SSE2 maxima: the largest byte before the last place,
 * its first place (memchr again), the largest byte after it. It trusts its
 * input (digits only, "\n" or "\r\n" endings) and checks nothing else.
 *     cd DIR && day3_mmap   ->   the total on standard output */
#include <emmintrin.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The largest byte of [p, p + n), n >= 1. */
static unsigned largest(const unsigned char* p, size_t n) {
    if (n < 16) {
        unsigned best = 0;
        for (size_t i = 0; i < n; i++) best = p[i] > best ? p[i] : best;
        return best;
    }
    __m128i m = _mm_loadu_si128((const __m128i*)(p + n - 16));
    for (size_t i = 0; i + 16 < n; i += 16) m = _mm_max_epu8(m, _mm_loadu_si128((const __m128i*)(p + i)));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 8));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 4));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 2));
    m = _mm_max_epu8(m, _mm_srli_si128(m, 1));
    return (unsigned)_mm_cvtsi128_si32(m) & 0xFF;
}

static int joltage(const unsigned char* line, size_t n) {
    if (n == 1) return line[0] - '0';
    unsigned first = largest(line, n - 1);
    const unsigned char* at = memchr(line, (int)first, n - 1);
    return (int)(first - '0') * 10 + (int)(largest(at + 1, (size_t)(line + n - at - 1)) - '0');
}

int main(void) {
    int fd = open("./day3-input", O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror("day3_mmap");
        return 1;
    }
    long long total = 0;
    size_t size = (size_t)st.st_size;
    if (size > 0) {
        const unsigned char* text = mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (text == MAP_FAILED) {
            perror("day3_mmap");
            return 1;
        }
        const unsigned char* end = text + size;
        for (const unsigned char* line = text; line < end;) {
            const unsigned char* nl = memchr(line, '\n', (size_t)(end - line));
            if (!nl) nl = end;
            size_t n = (size_t)(nl - line);
            if (n && line[n - 1] == '\r') n--;
            if (n == 0) break;
            total += joltage(line, n);
            line = nl + 1;
        }
    }
    printf("%lld\n", total);
    return 0;
}
