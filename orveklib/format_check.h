// orveklib format_check: formats checked by the compiler. Included by core.h
// (after `string`); not included on its own.
//
// Under C++20, unless ORVEK_NO_FORMAT_CHECKS is defined, a format written as
// a literal (a constant `const char` array) is read at compile time by the
// same grammar as the formatting library's, plus %S, and matched against the
// types of the arguments that follow it: a conversion given an argument of
// the wrong kind, a conversion without an argument, or an argument left over
// does not compile. The error is a call to a function whose name says what
// is wrong, e.g. orvek_format_error::percent_S_wants_a_string. A format that
// is not a constant (a pointer, an array filled at run time) is not checked.
//
// It works without macros at the call: the checked entry points are
// templates whose format parameter is a record with a consteval constructor.
// The functions that do the work are the C-linkage ones in orvek_unchecked,
// which a caller may also call directly to format without the check.
#pragma once

#if defined(__cplusplus) && __cplusplus >= 202002L && !defined(ORVEK_NO_FORMAT_CHECKS)
#define ORVEK_FORMAT_CHECKS 1
#endif

#include <stddef.h>

namespace orvek {
struct string;
}

#ifdef ORVEK_FORMAT_CHECKS
#include <type_traits>

// Declared, never defined: the compiler names the one a wrong format reaches.
#define ORVEK_FORMAT_ERRORS_OF(c)         \
    void percent_##c##_has_no_argument(); \
    void percent_##c##_star_wants_an_int();
#define ORVEK_FORMAT_ERRORS_OF_INTEGER(c)    \
    ORVEK_FORMAT_ERRORS_OF(c)                \
    void percent_##c##_wants_a_32_bit_int(); \
    void percent_##c##_with_a_64_bit_length_wants_a_64_bit_integer();
#define ORVEK_FORMAT_ERRORS_OF_REAL(c) \
    ORVEK_FORMAT_ERRORS_OF(c)          \
    void percent_##c##_wants_a_double();
namespace orvek_format_error {
ORVEK_FORMAT_ERRORS_OF_INTEGER(d)
ORVEK_FORMAT_ERRORS_OF_INTEGER(i)
ORVEK_FORMAT_ERRORS_OF_INTEGER(u)
ORVEK_FORMAT_ERRORS_OF_INTEGER(o)
ORVEK_FORMAT_ERRORS_OF_INTEGER(x)
ORVEK_FORMAT_ERRORS_OF_INTEGER(X)
ORVEK_FORMAT_ERRORS_OF_INTEGER(b)
ORVEK_FORMAT_ERRORS_OF_INTEGER(B)
ORVEK_FORMAT_ERRORS_OF_REAL(f)
ORVEK_FORMAT_ERRORS_OF_REAL(e)
ORVEK_FORMAT_ERRORS_OF_REAL(E)
ORVEK_FORMAT_ERRORS_OF_REAL(g)
ORVEK_FORMAT_ERRORS_OF_REAL(G)
ORVEK_FORMAT_ERRORS_OF_REAL(a)
ORVEK_FORMAT_ERRORS_OF_REAL(A)
ORVEK_FORMAT_ERRORS_OF(c)
ORVEK_FORMAT_ERRORS_OF(s)
ORVEK_FORMAT_ERRORS_OF(S)
ORVEK_FORMAT_ERRORS_OF(p)
ORVEK_FORMAT_ERRORS_OF(n)
void percent_c_wants_an_int();
void percent_s_wants_a_C_string();
void percent_S_wants_a_string();
void percent_p_wants_a_pointer();
void percent_n_wants_an_int_pointer();
void percent_percent_star_wants_an_int();
void percent_percent_star_has_no_argument();
void unknown_conversion_character();
void format_ends_inside_a_directive();
void more_arguments_than_the_format_uses();
}  // namespace orvek_format_error
#undef ORVEK_FORMAT_ERRORS_OF
#undef ORVEK_FORMAT_ERRORS_OF_INTEGER
#undef ORVEK_FORMAT_ERRORS_OF_REAL

namespace orvek_format {

// What an argument can stand for, as bits: a char pointer is both a C string
// and a pointer.
enum Kind : unsigned {
    Kind_int32 = 1,        // an integer or enum of at most 32 bits (promoted to int)
    Kind_int64 = 2,        // an integer or enum of 64 bits
    Kind_double = 4,       // float (promoted) or double
    Kind_cString = 8,      // a pointer to char of any signedness, or nullptr
    Kind_string = 16,      // the `string` record
    Kind_pointer = 32,     // any pointer, or nullptr
    Kind_intPointer = 64,  // a pointer to a (non-const) int
};

// The kinds of an argument of type T, as passed by value (decayed).
template <typename T>
constexpr unsigned kindOf() {
    typedef typename std::remove_cv<T>::type U;
    if (std::is_same<U, ::orvek::string>::value) return Kind_string;
    if (std::is_same<U, decltype(nullptr)>::value) return Kind_cString | Kind_pointer | Kind_intPointer;
    if (std::is_integral<U>::value || std::is_enum<U>::value) {
        return sizeof(U) <= 4 ? (unsigned)Kind_int32 : sizeof(U) == 8 ? (unsigned)Kind_int64 : 0u;
    }
    if (std::is_same<U, float>::value || std::is_same<U, double>::value) return Kind_double;
    if (std::is_pointer<U>::value) {
        typedef typename std::remove_cv<typename std::remove_pointer<U>::type>::type Pointee;
        unsigned kinds = Kind_pointer;
        if (std::is_same<Pointee, char>::value || std::is_same<Pointee, signed char>::value ||
            std::is_same<Pointee, unsigned char>::value) {
            kinds |= Kind_cString;
        }
        if (std::is_same<typename std::remove_pointer<U>::type, int>::value) kinds |= Kind_intPointer;
        return kinds;
    }
    return 0;  // long double, records, arrays of records: nothing the library reads
}

// Reaching one of these during the compile-time reading is the error.
consteval void missingArgument(char conversion) {
    using namespace orvek_format_error;
    switch (conversion) {
        case 'd': percent_d_has_no_argument(); break;
        case 'i': percent_i_has_no_argument(); break;
        case 'u': percent_u_has_no_argument(); break;
        case 'o': percent_o_has_no_argument(); break;
        case 'x': percent_x_has_no_argument(); break;
        case 'X': percent_X_has_no_argument(); break;
        case 'b': percent_b_has_no_argument(); break;
        case 'B': percent_B_has_no_argument(); break;
        case 'f': percent_f_has_no_argument(); break;
        case 'e': percent_e_has_no_argument(); break;
        case 'E': percent_E_has_no_argument(); break;
        case 'g': percent_g_has_no_argument(); break;
        case 'G': percent_G_has_no_argument(); break;
        case 'a': percent_a_has_no_argument(); break;
        case 'A': percent_A_has_no_argument(); break;
        case 'c': percent_c_has_no_argument(); break;
        case 's': percent_s_has_no_argument(); break;
        case 'S': percent_S_has_no_argument(); break;
        case 'p': percent_p_has_no_argument(); break;
        case 'n': percent_n_has_no_argument(); break;
        default: percent_percent_star_has_no_argument(); break;
    }
}

consteval void wrongStar(char conversion) {
    using namespace orvek_format_error;
    switch (conversion) {
        case 'd': percent_d_star_wants_an_int(); break;
        case 'i': percent_i_star_wants_an_int(); break;
        case 'u': percent_u_star_wants_an_int(); break;
        case 'o': percent_o_star_wants_an_int(); break;
        case 'x': percent_x_star_wants_an_int(); break;
        case 'X': percent_X_star_wants_an_int(); break;
        case 'b': percent_b_star_wants_an_int(); break;
        case 'B': percent_B_star_wants_an_int(); break;
        case 'f': percent_f_star_wants_an_int(); break;
        case 'e': percent_e_star_wants_an_int(); break;
        case 'E': percent_E_star_wants_an_int(); break;
        case 'g': percent_g_star_wants_an_int(); break;
        case 'G': percent_G_star_wants_an_int(); break;
        case 'a': percent_a_star_wants_an_int(); break;
        case 'A': percent_A_star_wants_an_int(); break;
        case 'c': percent_c_star_wants_an_int(); break;
        case 's': percent_s_star_wants_an_int(); break;
        case 'S': percent_S_star_wants_an_int(); break;
        case 'p': percent_p_star_wants_an_int(); break;
        case 'n': percent_n_star_wants_an_int(); break;
        default: percent_percent_star_wants_an_int(); break;
    }
}

consteval void wrongArgument(char conversion, bool wide) {
    using namespace orvek_format_error;
    switch (conversion) {
        case 'd':
            wide ? percent_d_with_a_64_bit_length_wants_a_64_bit_integer() : percent_d_wants_a_32_bit_int();
            break;
        case 'i':
            wide ? percent_i_with_a_64_bit_length_wants_a_64_bit_integer() : percent_i_wants_a_32_bit_int();
            break;
        case 'u':
            wide ? percent_u_with_a_64_bit_length_wants_a_64_bit_integer() : percent_u_wants_a_32_bit_int();
            break;
        case 'o':
            wide ? percent_o_with_a_64_bit_length_wants_a_64_bit_integer() : percent_o_wants_a_32_bit_int();
            break;
        case 'x':
            wide ? percent_x_with_a_64_bit_length_wants_a_64_bit_integer() : percent_x_wants_a_32_bit_int();
            break;
        case 'X':
            wide ? percent_X_with_a_64_bit_length_wants_a_64_bit_integer() : percent_X_wants_a_32_bit_int();
            break;
        case 'b':
            wide ? percent_b_with_a_64_bit_length_wants_a_64_bit_integer() : percent_b_wants_a_32_bit_int();
            break;
        case 'B':
            wide ? percent_B_with_a_64_bit_length_wants_a_64_bit_integer() : percent_B_wants_a_32_bit_int();
            break;
        case 'f': percent_f_wants_a_double(); break;
        case 'e': percent_e_wants_a_double(); break;
        case 'E': percent_E_wants_a_double(); break;
        case 'g': percent_g_wants_a_double(); break;
        case 'G': percent_G_wants_a_double(); break;
        case 'a': percent_a_wants_a_double(); break;
        case 'A': percent_A_wants_a_double(); break;
        case 'c': percent_c_wants_an_int(); break;
        case 's': percent_s_wants_a_C_string(); break;
        case 'S': percent_S_wants_a_string(); break;
        case 'p': percent_p_wants_a_pointer(); break;
        case 'n': percent_n_wants_an_int_pointer(); break;
        default: break;
    }
}

consteval bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads `fmt` as the formatting library does (flags, width, precision,
// length, conversion) and takes one kind from `kinds` for each argument a
// directive reads, in order.
consteval void checkFormat(const char* f, const unsigned* kinds, size_t count) {
    size_t next = 0;
    while (*f) {
        if (*f++ != '%') continue;
        // Flags, any number in any order; a '0' ends them.
        for (;;) {
            char c = *f;
            if (c == '-' || c == '+' || c == ' ' || c == '#' || c == '\'' || c == '$' || c == '_') {
                f++;
                continue;
            }
            if (c == '0') f++;
            break;
        }
        bool starWidth = false, starPrecision = false;
        if (*f == '*') {
            starWidth = true;
            f++;
        } else {
            while (isDigit(*f)) f++;
        }
        if (*f == '.') {
            f++;
            if (*f == '*') {
                starPrecision = true;
                f++;
            } else {
                while (isDigit(*f)) f++;
            }
        }
        // Integer sizes: 64 bits where the library takes the value as 64 bits.
        bool wide = false;
        switch (*f) {
            case 'h':
                f++;
                if (*f == 'h') f++;
                break;
            case 'l':
                wide = sizeof(long) == 8;
                f++;
                if (*f == 'l') {
                    wide = true;
                    f++;
                }
                break;
            case 'j':
                wide = sizeof(size_t) == 8;
                f++;
                break;
            case 'z':
            case 't':
                wide = sizeof(ptrdiff_t) == 8;
                f++;
                break;
            case 'I':
                if (f[1] == '6' && f[2] == '4') {
                    wide = true;
                    f += 3;
                } else if (f[1] == '3' && f[2] == '2') {
                    f += 3;
                } else {
                    wide = sizeof(void*) == 8;
                    f++;
                }
                break;
            default: break;
        }
        const char conversion = *f;
        for (int star = 0; star < (int)starWidth + (int)starPrecision; star++) {
            if (next == count) missingArgument(conversion);
            else if (!(kinds[next++] & Kind_int32)) wrongStar(conversion);
        }
        unsigned wanted = 0;
        switch (conversion) {
            case 0: orvek_format_error::format_ends_inside_a_directive(); return;
            case '%': break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'b':
            case 'B': wanted = wide ? Kind_int64 : Kind_int32; break;
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': wanted = Kind_double; break;
            case 'c': wanted = Kind_int32; break;
            case 's': wanted = Kind_cString; break;
            case 'S': wanted = Kind_string; break;
            case 'p': wanted = Kind_pointer; break;
            case 'n': wanted = Kind_intPointer; break;
            default: orvek_format_error::unknown_conversion_character(); break;
        }
        f++;
        if (!wanted) continue;
        if (next == count) missingArgument(conversion);
        else if (!(kinds[next++] & wanted)) wrongArgument(conversion, wide);
    }
    if (next < count) orvek_format_error::more_arguments_than_the_format_uses();
}

// A format checked against the argument types Args: made only from a
// constant char array, at compile time.
template <typename... Args>
struct Checked {
    const char* text;
    template <size_t N>
    consteval Checked(const char (&fmt)[N]) : text(fmt) {
        const unsigned kinds[] = {kindOf<Args>()..., 0u};
        checkFormat(fmt, kinds, sizeof...(Args));
    }
};

// Keeps Args from being deduced from the format.
template <typename T>
struct Identity {
    typedef T type;
};

// A format that is not checked: a pointer, nullptr, or an array that is not
// const (filled at run time). A const char array goes to Checked instead.
template <typename Reference>
struct IsRuntime {
    typedef typename std::remove_reference<Reference>::type F;
    static const bool value = std::is_pointer<F>::value || std::is_same<F, decltype(nullptr)>::value ||
                              (std::is_array<F>::value && !std::is_const<typename std::remove_extent<F>::type>::value);
};

template <typename Reference>
using IfRuntime = typename std::enable_if<IsRuntime<Reference>::value, int>::type;

}  // namespace orvek_format

// The checked entry points of the printf-like function `name`, whose first
// parameter is a `Leading` and whose work is done by orvek_unchecked::name:
// one for a literal format, one for any other.
#define ORVEK_CHECKED_FORMAT_FRONTS(Return, name, Leading)                                                             \
    template <typename... Args>                                                                                        \
    inline Return name(Leading leading, typename ::orvek_format::Identity<::orvek_format::Checked<Args...>>::type fmt, \
                       Args... args) {                                                                                 \
        return orvek_unchecked::name(leading, fmt.text, args...);                                                      \
    }                                                                                                                  \
    template <typename Format, typename... Args, ::orvek_format::IfRuntime<Format> = 0>                                \
    inline Return name(Leading leading, Format&& fmt, Args... args) {                                                  \
        return orvek_unchecked::name(leading, fmt, args...);                                                           \
    }
#else
#define ORVEK_CHECKED_FORMAT_FRONTS(Return, name, Leading) using orvek_unchecked::name;
#endif

// Declares the printf-like function `name`: `Return name(Leading, const char*
// fmt, ...)`, with C linkage in orvek_unchecked (its definition is
// `Return orvek_unchecked::name(...) {...}`), and under the name itself the
// checked fronts, or without the checks that same function. It works in any
// namespace: orvek_unchecked is then nested in it, and the symbol, of C
// linkage, is `name` wherever it is declared.
#define ORVEK_PRINTF_FUNCTION(Return, name, Leading)               \
    namespace orvek_unchecked {                                    \
    extern "C" Return name(Leading leading, const char* fmt, ...); \
    }                                                              \
    ORVEK_CHECKED_FORMAT_FRONTS(Return, name, Leading)

// ORVEK_PRINTF_FUNCTION for the library's own printf-like functions, written
// directly inside namespace orvek with `Return` and `Leading` spelled
// ::orvek::...: the C-linkage function goes to the global orvek_unchecked
// (where a caller's own ORVEK_PRINTF_FUNCTION puts its functions too, so that
// orvek_unchecked:: names one namespace in both modes), the fronts to orvek.
#define ORVEK_LIBRARY_PRINTF_FUNCTION(Return, name, Leading)       \
    }                                                              \
    namespace orvek_unchecked {                                    \
    extern "C" Return name(Leading leading, const char* fmt, ...); \
    }                                                              \
    namespace orvek {                                              \
    ORVEK_CHECKED_FORMAT_FRONTS(Return, name, Leading)
