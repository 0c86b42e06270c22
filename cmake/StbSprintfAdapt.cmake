# The adaptation of the system's stb_sprintf.h for orveklib: a list of edits,
# each an anchor (text of the library that must occur exactly once) and what
# replaces it, applied in order. An anchor that is missing or not unique stops
# the build with the edit's name, so no edit is ever skipped silently; the
# test StbAdaptation.EveryAnchorIsRequired proves that for each one.
#
# Included by StbSprintf.cmake, or run as a script:
#   cmake -DORVEK_STB_SOURCE=stb_sprintf.h -DORVEK_STB_OUTPUT=out.h -P StbSprintfAdapt.cmake
# Also used by the test, which includes it for ORVEK_STB_EDITS and the
# ORVEK_STB_EDIT_<name>_ANCHOR variables.

set(ORVEK_STB_EDITS "")

# Records one edit: `anchor` becomes `with`.
function(orvek_stb_edit name anchor with)
    set(_edits ${ORVEK_STB_EDITS} ${name})
    set(ORVEK_STB_EDITS ${_edits} PARENT_SCOPE)
    set(ORVEK_STB_EDIT_${name}_ANCHOR "${anchor}" PARENT_SCOPE)
    set(ORVEK_STB_EDIT_${name}_WITH "${with}" PARENT_SCOPE)
endfunction()

# Sanitizers. The library reads and writes four bytes at a time at unaligned
# addresses on purpose (fine on x86-64 and aarch64) and reads the format and
# %s strings up to three bytes past their NUL within an aligned word; it keeps
# AddressSanitizer out of its functions through STBSP__ASAN. UBSan's alignment
# check is kept out the same way, so the sanitizer build reports only the
# project's own faults (without it, every format reports a misaligned load).
orvek_stb_edit(sanitizer-attribute
[=[
#ifndef STBSP__ASAN
#define STBSP__ASAN
#endif
]=] [=[
#ifndef STBSP__ASAN
#define STBSP__ASAN
#endif
#undef STBSP__ASAN
#define STBSP__ASAN __attribute__((no_sanitize("address", "alignment")))
]=])

# Literal widths and precisions: the library accumulates the digits in an int,
# which overflows from 2^31 on (undefined; "%.2147483648d" printed "1").
# Saturate at INT32_MAX instead: such a field is too long to make (below) and
# such a precision limits a %s or %g no differently.
orvek_stb_edit(width-digits
    [=[fw = fw * 10 + f[0] - '0';]=]
    [=[fw = (fw > (0x7fffffff - (f[0] - '0')) / 10) ? 0x7fffffff : fw * 10 + (f[0] - '0');]=])
orvek_stb_edit(precision-digits
    [=[pr = pr * 10 + f[0] - '0';]=]
    [=[pr = (pr > (0x7fffffff - (f[0] - '0')) / 10) ? 0x7fffffff : pr * 10 + (f[0] - '0');]=])

# A negative '*' precision counts as none, as printf defines it. The library
# takes -1 to mean none and every other negative value as a count: with the
# floating-point conversions that shifted by a negative amount (%a) or wrote
# zeros without end over the stack (%f, %e, %g).
orvek_stb_edit(star-precision
[=[
            pr = va_arg(va, stbsp__uint32);
]=] [=[
            pr = (stbsp__int32)va_arg(va, stbsp__uint32);
            if (pr < 0)
               pr = -1;
]=])

# State of one call that the edits below share: where the directive being read
# began, and whether the text turned out too long to count in an int.
orvek_stb_edit(call-state
[=[
   int tlen = 0;
]=] [=[
   int tlen = 0;
   char const *orvek_directive = fmt;
   int orvek_too_long = 0;
]=])
orvek_stb_edit(directive-start
[=[
   scandd:

      ++f;
]=] [=[
   scandd:
      orvek_directive = f;
      ++f;
]=])

# Running total: the library adds each piece to an int. Stop while it still
# fits: a text of ORVEK_STB_TEXT_LIMIT bytes or more is too long, and the call
# returns -1 (the callback never sees the rest).
orvek_stb_edit(running-total
[=[
               tlen += len;                                    \
]=] [=[
               tlen += len;                                    \
               if (tlen >= ORVEK_STB_TEXT_LIMIT) {             \
                  orvek_too_long = 1;                          \
                  goto done;                                   \
               }                                               \
]=])
orvek_stb_edit(too-long-result
    [=[return tlen + (int)(bf - buf);]=]
    [=[return orvek_too_long ? -1 : tlen + (int)(bf - buf);]=])
# stb_vsnprintf returns its own count; make it report a too-long text as well.
orvek_stb_edit(measure-result
    [=[STB_SPRINTF_DECORATE( vsprintfcb )( stbsp__count_clamp_callback, &c, c.tmp, fmt, va );]=]
    [=[if (STB_SPRINTF_DECORATE( vsprintfcb )( stbsp__count_clamp_callback, &c, c.tmp, fmt, va ) < 0)
         c.length = -1;]=])
orvek_stb_edit(write-result
    [=[STB_SPRINTF_DECORATE( vsprintfcb )( stbsp__clamp_callback, &c, stbsp__clamp_callback(0,&c,0), fmt, va );]=]
    [=[if (STB_SPRINTF_DECORATE( vsprintfcb )( stbsp__clamp_callback, &c, stbsp__clamp_callback(0,&c,0), fmt, va ) < 0)
         c.length = -1;]=])

# %x, %o and %b make the digits their precision asks for in a 512-byte buffer,
# with no bound: "%.600x" wrote below it, over the stack. Make at most
# ORVEK_STB_RADIX_DIGITS there; the fill-and-copy step adds the other zeros,
# as it does for %d. (With the "'" flag, the separators among those added
# zeros are placed by that step's rule.)
orvek_stb_edit(radix-digits
    [=[((stbsp__int32)((num + STBSP__NUMSZ) - s) < pr)]=]
    [=[((stbsp__int32)((num + STBSP__NUMSZ) - s) < (pr < ORVEK_STB_RADIX_DIGITS ? pr : ORVEK_STB_RADIX_DIGITS))]=])

# Field sizes: the fill-and-copy step adds the precision, sign, prefix, suffix
# and zeros in int arithmetic, which overflows for precisions and zero counts
# near INT32_MAX ("%+.*d" with INT32_MAX). A field of ORVEK_STB_TEXT_LIMIT bytes
# or more makes the text too long: stop there, counted in 64 bits. The first
# test passes every field whose counts are all below 2^30 (no sum of them can
# reach the limit) at the cost of one compare; the exact test is for the rest.
orvek_stb_edit(field-limit
[=[
      scopy:
]=] [=[
      scopy:
         if (((stbsp__uint32)fw | ((stbsp__uint32)pr + 1u) | (stbsp__uint32)tz | l) >= 0x40000000u &&
             (l >= ORVEK_STB_TEXT_LIMIT || fw >= ORVEK_STB_TEXT_LIMIT ||
              (stbsp__int64)(pr > (stbsp__int32)l ? pr : (stbsp__int32)l) + lead[0] + tail[0] + tz >=
                 ORVEK_STB_TEXT_LIMIT)) {
            orvek_too_long = 1;
            goto done;
         }
]=])

# A format that ends inside a directive ("50%", "50%-", "50%.", "50%ll"): the
# library took the NUL for an unknown conversion, printed it and read on past
# the end of the format. Write the directive as it stands instead, and stop at
# the NUL. A '*' in it has taken its int, as in a whole directive.
orvek_stb_edit(trailing-directive
[=[
      default: // unknown, just copy code
]=] [=[
      case 0:
         s = (char *)orvek_directive;
         l = (stbsp__uint32)(f - orvek_directive);
         fw = fl = 0;
         lead[0] = 0;
         tail[0] = 0;
         pr = 0;
         dp = 0;
         cs = 0;
         tz = 0;
         --f; // the ++f after the switch lands on the NUL again, which ends the format
         goto scopy;

      default: // unknown, just copy code
]=])

# The magnitude of a negative %d/%i argument was taken as -i, which overflows
# for the smallest int and int64 (undefined; g++ -O2 printed INT_MIN as
# -18446744071562067968). Negate in unsigned arithmetic.
orvek_stb_edit(int32-magnitude
    [=[n64 = (stbsp__uint32)-i;]=]
    [=[n64 = 0u - (stbsp__uint32)i;]=])
orvek_stb_edit(int64-magnitude
    [=[n64 = (stbsp__uint64)-i64;]=]
    [=[n64 = 0u - (stbsp__uint64)i64;]=])

# %S: one by-value `string`, printed whole, as a case of the conversion switch
# beside %s, so every entry point accepts it. It ends in the common
# fill-and-copy step `scopy` as %s does: width and the '-' and '0' flags act
# as for %s; the precision was parsed (a '*' took its int) and is ignored.
# Lengths from 2^31 - 1 on are capped there, which the field limit refuses.
orvek_stb_edit(string-conversion
[=[
      case 's':
         // get the string
         s = va_arg(va, char *);
]=] [=[
      case 'S': {
         orvek::string orvek_str = va_arg(va, orvek::string);
         s = orvek_str.str;
         l = orvek_str.length > 0x7fffffffu ? 0x7fffffffu : (stbsp__uint32)orvek_str.length;
         lead[0] = 0;
         tail[0] = 0;
         pr = 0;
         dp = 0;
         cs = 0;
         goto scopy;
      }

      case 's':
         // get the string
         s = va_arg(va, char *);
]=])

# Copying a string's bytes: the library moves them four bytes at a time
# through volatile pointers (which the compiler may not merge or widen), about
# ten times slower than snprintf on a 2 KB %S or %s. Copy each piece (at most
# one callback buffer) in one block instead; the bytes are the same. A short
# piece (digits, mostly, just stored two at a time) goes in words and bytes,
# cheaper than the call.
orvek_stb_edit(string-copy
[=[
            STBSP__UNALIGNED(while (i >= 4) {
               *(stbsp__uint32 volatile *)bf = *(stbsp__uint32 volatile *)s;
               bf += 4;
               s += 4;
               i -= 4;
            })
            while (i) {
               *bf++ = *s++;
               --i;
            }
]=] [=[
            if (i >= 16) {
               memcpy(bf, s, (size_t)i);
               bf += i;
               s += i;
               i = 0;
            }
            while (i >= 8) {
               memcpy(bf, s, 8);
               bf += 8;
               s += 8;
               i -= 8;
            }
            while (i) {
               *bf++ = *s++;
               --i;
            }
]=])
# A long string in stb_vsnprintf (which strPrintf uses): rather than in
# pieces of one callback buffer (STB_SPRINTF_MIN bytes, a call each), its bytes
# go to the library's own callback as one piece, which copies them in one
# block. Only those two callbacks take a piece that is not in the buffer they
# handed out; any other callback gets its pieces as before.
orvek_stb_edit(own-callbacks
[=[
STBSP__PUBLICDEF int STB_SPRINTF_DECORATE(vsprintfcb)(STBSP_SPRINTFCB *callback, void *user, char *buf, char const *fmt, va_list va)
{
]=] [=[
static char *stbsp__clamp_callback(const char *buf, void *user, int len);
static char *stbsp__count_clamp_callback(const char *buf, void *user, int len);

STBSP__PUBLICDEF int STB_SPRINTF_DECORATE(vsprintfcb)(STBSP_SPRINTFCB *callback, void *user, char *buf, char const *fmt, va_list va)
{
]=])
orvek_stb_edit(long-string-piece
[=[
         // copy the string
         n = l;
]=] [=[
         // copy the string
         if (l >= STB_SPRINTF_MIN && (callback == stbsp__clamp_callback || callback == stbsp__count_clamp_callback)) {
            int len = (int)(bf - buf);
            if ((stbsp__int64)tlen + len + l >= ORVEK_STB_TEXT_LIMIT) {
               orvek_too_long = 1;
               goto done;
            }
            if (len) {
               tlen += len;
               if (0 == (bf = buf = callback(buf, user, len)))
                  goto done;
            }
            tlen += (int)l;
            if (0 == (bf = buf = callback(s, user, (int)l)))
               goto done;
            l = 0;
         }
         n = l;
]=])
orvek_stb_edit(callback-copy
[=[
         do {
            *d++ = *s++;
         } while (s < se);
]=] [=[
         if (s && se > s)
            memcpy(d, s, (size_t)(stbsp__uint32)(se - s));
]=])

# Measuring a %s: the library scans four bytes at a time; the C library's
# strnlen finds the same length (the NUL or the precision) a block at a time.
orvek_stb_edit(cstring-length
    [=[l = stbsp__strlen_limited(s, (pr >= 0) ? pr : ~0u);]=]
    [=[l = (stbsp__uint32)strnlen(s, (pr >= 0) ? (size_t)pr : (size_t)~0u);]=])

# The generated header starts with the name decoration and the two limits the
# edits use.
set(ORVEK_STB_PROLOGUE [=[// Generated by the orveklib build from the system's stb_sprintf.h: do not edit.
// Adds %S (a `string` passed by value) and the stb_ name decoration, and makes
// every width and precision safe (cmake/StbSprintfAdapt.cmake says how); every
// other setting is the library's default. Include after orveklib/core.h.
#ifndef ORVEK_STB_SPRINTF_H
#define ORVEK_STB_SPRINTF_H
#define STB_SPRINTF_DECORATE(name) stb_##name
#include <string.h>  // memcpy and strnlen, for the string edits
// A text, or one field of it, this long or longer is refused with -1: the
// library's int counts gain up to STB_SPRINTF_MIN bytes per piece.
#define ORVEK_STB_TEXT_LIMIT (0x7fffffff - 1 - STB_SPRINTF_MIN)
// The most digits %x, %o and %b make in the library's 512-byte buffer.
#define ORVEK_STB_RADIX_DIGITS 480
]=])

# Applies every edit to the text of `source` and writes the result to `output`
# (only when it changed, so dependants are not rebuilt for nothing).
function(orvek_stb_adapt source output)
    file(READ "${source}" text)
    foreach(name IN LISTS ORVEK_STB_EDITS)
        set(anchor "${ORVEK_STB_EDIT_${name}_ANCHOR}")
        string(FIND "${text}" "${anchor}" first)
        string(FIND "${text}" "${anchor}" last REVERSE)
        if(first EQUAL -1 OR NOT first EQUAL last)
            if(first EQUAL -1)
                set(why "is missing")
            else()
                set(why "occurs more than once")
            endif()
            message(FATAL_ERROR "orveklib's adaptation of ${source}: the anchor of edit '${name}' ${why}. "
                                "This stb_sprintf version is not supported (see cmake/StbSprintfAdapt.cmake).")
        endif()
        string(REPLACE "${anchor}" "${ORVEK_STB_EDIT_${name}_WITH}" text "${text}")
    endforeach()
    file(WRITE "${output}.tmp" "${ORVEK_STB_PROLOGUE}${text}\n#endif\n")
    file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
    file(REMOVE "${output}.tmp")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED ORVEK_STB_SOURCE)
    orvek_stb_adapt("${ORVEK_STB_SOURCE}" "${ORVEK_STB_OUTPUT}")
endif()
