// Debugger output with the platform's format conventions, and assertions.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel_state.h"
#include "platform/testing.h"

namespace platform {
namespace {

struct DebugLog {
    std::mutex mu;
    // The newest lines only: a driver that logs every connection would otherwise grow the process
    // for its whole life. Indices stay absolute, so a reader's mark survives the ring's wrap. The
    // slots are kept and the oldest one's text buffer takes the next line: a ring turning over
    // allocates nothing, so a burst of lines cannot pin fresh heap pages for as long as they stay.
    std::vector<std::string> ring;  // line i at ring[i % capacity] once full
    uint64_t first = 0;             // index of the oldest line
    size_t count = 0;               // lines held
    size_t capacity = testing::kDebugLogLines;
    const std::string& line(uint64_t i) const { return ring[(size_t)(i % capacity)]; }
    std::string partial;
    std::vector<testing::AssertionRecord> asserts;
    std::vector<std::string> expected_asserts;
    std::function<void(const std::string&)> sink;
    bool echo = getenv("MIRLTS_DEBUG_ECHO") != nullptr;
};

// Created on first use and not deleted, so code that prints from static destructors at exit still
// finds a live log.
DebugLog& L() {
    static DebugLog* l = new DebugLog;
    return *l;
}

struct Conversion {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    // -1 means not given. For precision this differs from 0: "%d" prints 0 as "0", while "%.0d"
    // prints nothing for it.
    int width = -1, precision = -1;
};

// The sign or 0x comes in as prefix, apart from the digits, because zero fill must go between
// them: "%05d" of -42 has prefix "-" and body "42", so fill is 5 - 3 = 2 and the result is
// "-0042". Left alignment is tested first and so wins over zero fill. A width smaller than the
// text cuts nothing off.
void pad_out(std::string& out, const Conversion& sp, const std::string& prefix, const std::string& body) {
    size_t len = prefix.size() + body.size();
    size_t width = sp.width > 0 ? (size_t)sp.width : 0;
    size_t fill = width > len ? width - len : 0;
    if (sp.left) {
        out += prefix;
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero) {
        out += prefix;
        out.append(fill, '0');
        out += body;
    } else {
        out.append(fill, ' ');
        out += prefix;
        out += body;
    }
}

// Takes the magnitude and the sign separately, so one digit loop serves signed and unsigned
// conversions up to the full 64 bits.
void format_int(std::string& out, Conversion sp, char conv, unsigned long long mag, bool negative) {
    const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    unsigned base = (conv == 'x' || conv == 'X') ? 16 : conv == 'o' ? 8 : 10;
    // Digits are collected least significant first and turned round at the end; GCC 12 at -O3
    // warns falsely (restrict, stringop-overflow) about inserting at the front of a string.
    std::string body;
    // A magnitude of 0 leaves body empty here; the minimum digit count below then supplies the
    // "0".
    for (; mag; mag /= base) body.push_back(digits[mag % base]);
    // A precision is the least number of digits (".0" prints nothing for 0); without one, 0 is "0".
    size_t least = sp.precision >= 0 ? (size_t)sp.precision : 1;
    // As in C, a precision switches off the 0 flag: "%05.3d" of 7 gives two spaces and "007".
    if (sp.precision >= 0) sp.zero = false;
    if (body.size() < least) body.append(least - body.size(), '0');
    // The digits are still reversed, so back() is the leading one. "%#o" of 8 has collected "01",
    // gets another '0' and turns round to "010". A leading zero already supplied by the precision
    // is not doubled.
    if (sp.alt && base == 8 && (body.empty() || body.back() != '0')) body.push_back('0');
    std::reverse(body.begin(), body.end());
    std::string prefix;
    if (negative)
        prefix.push_back('-');
    else if ((conv == 'd' || conv == 'i') && sp.plus)
        prefix.push_back('+');
    else if ((conv == 'd' || conv == 'i') && sp.space)
        prefix.push_back(' ');
    // The marker goes into the prefix so that zero fill lands behind it: "%#06x" of 0x1f gives
    // "0x001f".
    if (sp.alt && base == 16 && body != "0") prefix.append(conv == 'X' ? "0X" : "0x");
    if (sp.left) sp.zero = false;
    pad_out(out, sp, prefix, body);
}

void format_str(std::string& out, Conversion sp, std::string s) {
    if (sp.precision >= 0 && s.size() > (size_t)sp.precision) s.resize((size_t)sp.precision);
    // Text is filled with spaces even when the 0 flag was given.
    sp.zero = false;
    pad_out(out, sp, "", s);
}

std::string narrow_units(const WCHAR* p, size_t n) { return narrow(std::u16string(p, n)); }

void append_line_locked(DebugLog& l, std::vector<std::string>* done, const std::string& text) {
    for (char c : text) {
        if (c == '\n') {
            if (l.ring.size() < l.capacity) l.ring.resize(l.capacity);
            std::string& slot = l.ring[(size_t)((l.first + l.count) % l.capacity)];
            // A buffer far bigger than the line is let go of, so one long line costs its slot once.
            if (slot.capacity() > 2 * l.partial.size() + 64) slot = std::string();
            slot.assign(l.partial);
            if (l.count == l.capacity) {
                ++l.first;
            } else {
                ++l.count;
            }
            done->push_back(std::move(l.partial));
            l.partial.clear();
        } else {
            l.partial += c;
        }
    }
}

}  // namespace

// Converts UTF-16 to UTF-8, one to four bytes per code point.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // A high surrogate followed by a low one forms a single code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The length test keeps a high surrogate at the
        // very end from looking past the string.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += (char)c;
        } else if (c < 0x800) {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += (char)(0xE0 | (c >> 12));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        } else {
            out += (char)(0xF0 | (c >> 18));
            out += (char)(0x80 | ((c >> 12) & 0x3F));
            out += (char)(0x80 | ((c >> 6) & 0x3F));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string to_u16(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes, not characters, and the buffer need not end in a zero.
    return std::u16string(s->Buffer, s->Length / 2);
}

// Follows the host C library's format rules, not those of format_debug.
std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[512];
    va_list ap2;
    // The first vsnprintf uses up ap, so a possible second pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::string out;
    // vsnprintf returns the full length without the terminator: 511 characters still fit in buf,
    // 512 need the second pass. A negative result, meaning an error, gives an empty string.
    if (n < (int)sizeof(buf)) {
        out.assign(buf, n > 0 ? (size_t)n : 0);
    } else {
        // One extra byte for the terminator vsnprintf writes, trimmed off again below.
        out.resize((size_t)n + 1);
        vsnprintf(out.data(), out.size(), fmt, ap2);
        out.resize((size_t)n);
    }
    va_end(ap2);
    return out;
}

namespace {

// Flags of a conversion, from just after its '%'; returns where they end.
const char* parse_flags(const char* p, Conversion& sp) {
    for (;; ++p) {
        if (*p == '-')
            sp.left = true;
        else if (*p == '+')
            sp.plus = true;
        else if (*p == ' ')
            sp.space = true;
        else if (*p == '0')
            sp.zero = true;
        else if (*p == '#')
            sp.alt = true;
        else
            return p;
    }
}

// Width and precision, either of them '*' (taken from the arguments).
const char* parse_width_precision(const char* p, Conversion& sp, va_list* ap) {
    if (*p == '*') {
        sp.width = va_arg(*ap, int);
        if (sp.width < 0) {
            sp.left = true;
            sp.width = -sp.width;
        }
        ++p;
    } else {
        while (*p >= '0' && *p <= '9') sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (*p++ - '0');
    }
    if (*p == '.') {
        ++p;
        sp.precision = 0;
        if (*p == '*') {
            sp.precision = va_arg(*ap, int);
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') sp.precision = sp.precision * 10 + (*p++ - '0');
        }
    }
    return p;
}

// The size prefix: bytes of an integer argument (long is 32 bits), and whether text is wide.
const char* parse_size(const char* p, int& size, bool& wide) {
    size = 4;
    wide = false;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
        size = 8;
        return p + 3;
    }
    if (p[0] == 'I' && p[1] == '3' && p[2] == '2') return p + 3;
    if (p[0] == 'I') {
        size = (int)sizeof(void*);
        return p + 1;
    }
    if (p[0] == 'l' && p[1] == 'l') {
        size = 8;
        return p + 2;
    }
    if (p[0] == 'h' && p[1] == 'h') {
        size = 1;
        return p + 2;
    }
    if (*p == 'h') {
        size = 2;
        return p + 1;
    }
    if (*p == 'l') {
        wide = true;  // %ls, %lc are wide
        return p + 1;
    }
    if (*p == 'z' || *p == 'j' || *p == 't') {
        size = 8;
        return p + 1;
    }
    if (*p == 'w') {
        wide = true;
        return p + 1;
    }
    return p;
}

void format_signed(std::string& out, const Conversion& sp, char conv, int size, va_list* ap) {
    long long v = size == 8 ? va_arg(*ap, long long) : (long long)va_arg(*ap, int);
    if (size == 4) v = (int32_t)v;
    if (size == 2) v = (int16_t)v;
    if (size == 1) v = (int8_t)v;
    bool neg = v < 0;
    format_int(out, sp, conv, neg ? 0ULL - (unsigned long long)v : (unsigned long long)v, neg);
}

void format_unsigned(std::string& out, const Conversion& sp, char conv, int size, va_list* ap) {
    unsigned long long v = size == 8 ? va_arg(*ap, unsigned long long) : (unsigned long long)va_arg(*ap, unsigned);
    if (size == 4) v = (uint32_t)v;
    if (size == 2) v = (uint16_t)v;
    if (size == 1) v = (uint8_t)v;
    format_int(out, sp, conv, v, false);
}

void format_text(std::string& out, const Conversion& sp, bool wide, va_list* ap) {
    if (wide) {
        const WCHAR* w = va_arg(*ap, const WCHAR*);
        if (!w) return format_str(out, sp, "(null)");
        size_t n = 0;
        while (w[n] && (sp.precision < 0 || n < (size_t)sp.precision)) ++n;
        return format_str(out, sp, narrow_units(w, n));
    }
    const char* s = va_arg(*ap, const char*);
    if (!s) return format_str(out, sp, "(null)");
    size_t n = sp.precision >= 0 ? strnlen(s, (size_t)sp.precision) : strlen(s);
    format_str(out, sp, std::string(s, n));
}

// One conversion character and its argument; false for a character the platform does not know.
bool format_conversion(std::string& out, const Conversion& sp, char conv, int size, bool wide, va_list* ap) {
    switch (conv) {
        case 'd':
        case 'i':
            format_signed(out, sp, conv, size, ap);
            return true;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            format_unsigned(out, sp, conv, size, ap);
            return true;
        case 'p': {
            Conversion ps;
            ps.precision = 16;
            format_int(out, ps, 'X', (unsigned long long)(uintptr_t)va_arg(*ap, void*), false);
            return true;
        }
        case 'c':
        case 'C': {
            int c = va_arg(*ap, int);
            if (wide || conv == 'C')
                format_str(out, sp, narrow(std::u16string(1, (char16_t)c)));
            else
                format_str(out, sp, std::string(1, (char)c));
            return true;
        }
        case 's':
        case 'S':
            format_text(out, sp, wide || conv == 'S', ap);
            return true;
        case 'Z':
            if (wide) {
                PCUNICODE_STRING u = va_arg(*ap, PCUNICODE_STRING);
                format_str(out, sp, u && u->Buffer ? narrow_units(u->Buffer, u->Length / 2) : "(null)");
            } else {
                (void)va_arg(*ap, void*);
                format_str(out, sp, "(null)");
            }
            return true;
        case 'n':
            (void)va_arg(*ap, void*);  // never written
            return true;
        case '%':
            out += '%';
            return true;
        default:
            return false;
    }
}

}  // namespace

// The platform's conventions: long is 32 bits, I64 and ll are 64, I is pointer sized, %p is 16
// uppercase hex digits, w selects wide strings and characters.
std::string format_debug(const char* fmt, va_list ap) {
    // The steps below take the arguments through a pointer to a list of our own: a va_list
    // parameter is an array's pointer on some targets, and its address not a va_list*.
    va_list args;
    va_copy(args, ap);
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        Conversion sp;
        p = parse_flags(p, sp);
        p = parse_width_precision(p, sp, &args);
        int size;
        bool wide;
        p = parse_size(p, size, wide);
        if (!format_conversion(out, sp, *p, size, wide, &args)) {
            // Unknown conversion: written as it stands, no argument consumed.
            out.append(start, (size_t)(p - start) + (*p ? 1 : 0));
            if (!*p) --p;
        }
    }
    va_end(args);
    return out;
}

// The log is updated under the lock, but echo and sink run after it is released, on copies. A sink
// may therefore call DbgPrint or read the log without deadlock. In exchange, lines from different
// threads can reach the sink at the same time, or in another order than they are stored.
void debug_write(const std::string& text) {
    std::vector<std::string> done;
    std::function<void(const std::string&)> sink;
    bool echo;
    {
        DebugLog& l = L();
        std::lock_guard<std::mutex> lk(l.mu);
        append_line_locked(l, &done, text);
        sink = l.sink;
        echo = l.echo;
    }
    for (const std::string& line : done) {
        if (echo) fprintf(stderr, "[dbg] %s\n", line.c_str());
        if (sink) sink(line);
    }
}

void reset_debug() {
    DebugLog& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    l.ring = {};
    l.first = 0;
    l.count = 0;
    l.capacity = testing::kDebugLogLines;
    l.partial.clear();
    l.asserts.clear();
    l.expected_asserts.clear();
}

}  // namespace platform

// Formatting is finished before the log is locked. Text without a newline stays pending until a
// later call completes the line.
ULONG DbgPrint(PCSTR Format, ...) {
    va_list ap;
    va_start(ap, Format);
    std::string text = platform::format_debug(Format, ap);
    va_end(ap);
    platform::debug_write(text);
    return STATUS_SUCCESS;
}

VOID RtlAssert(PVOID VoidFailedAssertion, PVOID VoidFileName, ULONG LineNumber, PCHAR MutableMessage) {
    std::string expr = VoidFailedAssertion ? (const char*)VoidFailedAssertion : "";
    std::string file = VoidFileName ? (const char*)VoidFileName : "";
    // Keeps only the part after the last slash or backslash, so records don't depend on the build
    // directory.
    size_t slash = file.find_last_of("/\\");
    if (slash != std::string::npos) file = file.substr(slash + 1);
    std::string line = "Assertion failed: " + expr;
    if (MutableMessage) line += std::string(" (") + MutableMessage + ")";
    line += platform::strprintf(", file %s, line %u\n", file.c_str(), (unsigned)LineNumber);
    {
        // This scope must end before debug_write, which locks the same mutex. The record is stored
        // before the violation is reported, so it exists however that call ends.
        platform::DebugLog& l = platform::L();
        std::lock_guard<std::mutex> lk(l.mu);
        l.asserts.push_back({expr, file, (unsigned)LineNumber});
    }
    platform::debug_write(line);
    // The newline was needed to complete the log line; the violation text goes without it.
    line.pop_back();
    platform::violation(platform::Breach::Assertion, line);
}

namespace platform::testing {

DebugSlice DebugLinesFrom(uint64_t since, size_t limit) {
    DebugLog& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    DebugSlice out;
    uint64_t end = l.first + l.count;
    uint64_t start = std::min(std::max(since, l.first), end);
    out.dropped = since < l.first ? l.first - since : 0;
    size_t n = (size_t)std::min<uint64_t>(end - start, limit);
    out.lines.reserve(n);
    for (uint64_t i = start; i < start + n; ++i) out.lines.push_back(l.line(i));
    out.next = start + n;
    return out;
}

std::vector<std::string> DebugLines(size_t since) { return DebugLinesFrom(since, SIZE_MAX).lines; }

size_t DebugLineCount() {
    std::lock_guard<std::mutex> lk(L().mu);
    return (size_t)(L().first + L().count);
}

void SetDebugLogCapacity(size_t lines) {
    DebugLog& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    // The newest lines that fit move to a ring of the new size.
    size_t capacity = std::max<size_t>(lines, 1);
    size_t keep = std::min(l.count, capacity);
    std::vector<std::string> ring(capacity);
    uint64_t from = l.first + l.count - keep;
    for (uint64_t i = from; i < from + keep; ++i)
        ring[(size_t)(i % capacity)] = std::move(l.ring[(size_t)(i % l.capacity)]);
    l.ring = std::move(ring);
    l.capacity = capacity;
    l.first = from;
    l.count = keep;
}

// Shows output still waiting for its newline, which DebugLines leaves out.
std::string DebugPartialLine() {
    std::lock_guard<std::mutex> lk(L().mu);
    return L().partial;
}

void ClearDebugLog() { platform::reset_debug(); }

// An empty function removes the sink. A debug_write already under way works on its own copy, so
// the old sink may still be called shortly after this returns.
void SetDebugSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lk(L().mu);
    L().sink = std::move(sink);
}

void SetDebugEcho(bool on) {
    std::lock_guard<std::mutex> lk(L().mu);
    L().echo = on;
}

// May be called before or after the assertion fires, since matching happens only in
// UnexpectedAssertions.
void ExpectAssertion(const std::string& expr) {
    std::lock_guard<std::mutex> lk(L().mu);
    L().expected_asserts.push_back(expr);
}

// An expectation is not used up by a match: one entry covers every failure with exactly the same
// expression text, in whatever file. Expected assertions that did not occur are not reported.
std::vector<std::string> UnexpectedAssertions() {
    DebugLog& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    std::vector<std::string> out;
    for (const auto& a : l.asserts)
        if (std::find(l.expected_asserts.begin(), l.expected_asserts.end(), a.expr) == l.expected_asserts.end())
            out.push_back(strprintf("assertion failed: %s, file %s, line %u", a.expr.c_str(), a.file.c_str(), a.line));
    return out;
}

// Returns expected and unexpected failures alike, from index since onwards; an index at or past
// the end gives an empty list.
std::vector<AssertionRecord> Assertions(size_t since) {
    DebugLog& l = L();
    std::lock_guard<std::mutex> lk(l.mu);
    if (since >= l.asserts.size()) return {};
    return std::vector<AssertionRecord>(l.asserts.begin() + (ptrdiff_t)since, l.asserts.end());
}

}  // namespace platform::testing
