/*
 * libkelintl: message catalogue files, the positional message formatter and
 * conversions between code pages, UCS-2 and UTF-8.
 *
 * A catalogue file (.xlf) is a small XML document that names its module,
 * language, country and version and maps message numbers to UTF-8 texts:
 *
 *   <catalogue module="common" language="en" country="" version="2.0">
 *     <message id="1">Text of message 1</message>
 *   </catalogue>
 *
 * A file with a document type declaration, an entity declaration, an unknown
 * element or attribute, a duplicate or malformed message number, or text that
 * is not well-formed XML is refused as a whole.
 *
 * UCS-2 text is 16-bit little-endian units ending with a 16-bit zero. The code
 * page name "UNICODE-1-1" means UCS-2; every other name is handed to iconv.
 *
 * Buffers: every function that writes text takes the capacity of its output
 * (bytes, or 16-bit units where the output is UCS-2) including the
 * terminator, and reports the count written without the terminator. When the
 * output does not fit the result is KI_ERR_BUFFER_TOO_SMALL and the count
 * holds what the text needs (without terminator). On every failure the
 * output, when it has room for a terminator, holds an empty text.
 *
 * Thread safety: every function may be called from any thread at the same
 * time. A loaded catalogue is never changed after loading, so any number of
 * threads may read it; the caller must not free it while others use it.
 * Conversions keep their iconv state per thread, never shared.
 */
#ifndef KELINTL_KELINTL_H
#define KELINTL_KELINTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KI_API __attribute__((visibility("default")))
#else
#define KI_API
#endif

/* Result codes. 0 is success. */
enum {
  KI_SUCCESS = 0,
  KI_ERR_BAD_PARAMETER = -7960,     /* null pointer, bad size or bad argument */
  KI_ERR_NO_MEMORY = -7961,
  KI_ERR_FILE_ACCESS = -7962,       /* the catalogue file cannot be opened or read */
  KI_ERR_BAD_CATALOGUE = -7963,     /* the catalogue file is malformed */
  KI_ERR_NO_MESSAGE = -7964,        /* the catalogue holds no text for that number */
  KI_ERR_UNKNOWN_CHARSET = -7965,   /* the code page is not known */
  KI_ERR_ILLEGAL_INPUT = -7966,     /* the input is not valid in its own encoding */
  KI_ERR_ARG_INDEX = -7967,         /* a placeholder names no argument (0 or beyond the count) */
  KI_ERR_ARG_TYPE = -7968,          /* a placeholder's argument has another type, or no value */
  KI_ERR_BUFFER_TOO_SMALL = -7991   /* the output does not fit; the needed count is reported */
};

typedef uint16_t KIUnit; /* one UCS-2 unit */

/* Library start and end. Counted: each KIInit needs one KIClean. KIInit
 * reads the process's locale settings once; the other functions work
 * without it. */
KI_API int KIInit(void);
KI_API void KIClean(void);

/* The system code page name (for example "UTF-8") and locale (for example
 * "en_US"), taken from LC_ALL, LC_CTYPE or LANG at KIInit. A "C" or "POSIX"
 * setting, or none, gives the locale "en_US". */
KI_API int KIGetSystemCharSet(char* out, size_t capacity);
KI_API int KIGetSystemLocale(char* out, size_t capacity);

/* ---- Catalogues ---- */

typedef struct KICatalogue KICatalogue;

/* Reads only the version attribute of a catalogue file. */
KI_API int KIGetMsgFileVer(const char* path, char* version, size_t capacity);

/* Loads a whole catalogue file. On success *out is a catalogue that stays
 * valid until KIFreeMessages; on failure *out is null. */
KI_API int KILoadMessages(const char* path, KICatalogue** out);

/* The stored UTF-8 text of message `number`; the pointer stays valid until
 * the catalogue is freed. KI_ERR_NO_MESSAGE when the catalogue has none. */
KI_API int KIGetMessage(const KICatalogue* catalogue, uint32_t number, const char** text);

/* What the catalogue says of itself; the texts live as long as the catalogue. */
typedef struct KICatalogueInfo {
  const char* module;
  const char* language;
  const char* country; /* empty when the file names none */
  const char* version;
  uint32_t count;      /* number of messages */
} KICatalogueInfo;
KI_API int KIGetCatalogueInfo(const KICatalogue* catalogue, KICatalogueInfo* info);

KI_API void KIFreeMessages(KICatalogue* catalogue);

/* ---- Positional formatter ----
 *
 * The format is UTF-8 text with placeholders "%" [flags] [width] letter
 * "[" n "]", n counted from 1:
 *   %s[n]            text argument (type s, c, e or m: UTF-8 text)
 *   %U[n]            UCS-2 argument (type U)
 *   %d[n] %u[n]      signed / unsigned decimal (type d or l)
 *   %x[n] %X[n]      hexadecimal, lower / upper case (type d or l)
 *   %l[n]            64-bit signed decimal (type l or d)
 *   %f[n]            double with six decimals (type f)
 * flags: "-" pads on the right, "0" pads numbers with zeros; width counts
 * UCS-2 units (at most 4 digits). "%%" gives "%". A "%" that does not start
 * a complete placeholder is copied as it stands. A placeholder whose number
 * is 0 or beyond argCount gives KI_ERR_ARG_INDEX; one whose argument has
 * another type letter, or a null value, gives KI_ERR_ARG_TYPE. Nothing is
 * read beyond the argument vector.
 *
 * Arguments: argCount entries of `types` (one letter each) and `args` (one
 * pointer each): s/c/e/m a NUL-terminated UTF-8 text, U a UCS-2 text ending
 * in a 16-bit zero, d an int32_t, l an int64_t, f a double. Any other
 * letter marks a slot that no placeholder may use.
 *
 * addXMLTags: when non-zero each inserted argument is written as
 * <arg n="N">value</arg>, the value escaped for XML, so that a client can
 * tell the arguments from the text around them.
 *
 * localeTag: language "-" country of the text ("de-AT", "en-"); %f writes a
 * decimal comma for the languages that use one. Null means "en-".
 *
 * Output: UCS-2 into `output`, *units being the capacity in units on entry
 * and the count written (without the 16-bit zero) on return. Characters
 * outside UCS-2 and malformed UTF-8 in the format or in a text argument
 * become U+FFFD.
 */
KI_API int KIvpFormatString(const char* localeTag, int addXMLTags, uint64_t* units,
                            KIUnit* output, const char* format, int argCount,
                            const char* types, const void* const* args);

/* ---- Conversions ----
 *
 * "Local" text is in the named code page; it ends with a NUL of that code
 * page's width (one byte, or two for the 16-bit code pages). UTF-8 ends with
 * one NUL byte, UCS-2 with a 16-bit zero.
 *
 * noMap: written, in the output's encoding, for each character that the
 * output cannot represent; 0 selects U+FFFD for UCS-2 and UTF-8 output and
 * "?" for local output.
 * escape: a character in the input's encoding that stands in for each
 * malformed input unit (an invalid byte, or an unpaired 16-bit unit); 0 makes
 * malformed input fail with KI_ERR_ILLEGAL_INPUT.
 *
 * Sizes: *units (UCS-2 output) or *size (byte output) is the capacity on
 * entry and the count written on return, both without terminator on return;
 * too small gives KI_ERR_BUFFER_TOO_SMALL with the needed count, so the
 * caller can retry once with exactly enough room. KIGetMaxCharBytes gives
 * the worst case to size for in one go.
 */
KI_API int KIMultiByteToUCS2(const char* charset, KIUnit noMap, char escape,
                             const char* input, uint64_t* units, KIUnit* output);
KI_API int KIUCS2ToMultiByte(const char* charset, char noMap, KIUnit escape,
                             const KIUnit* input, uint64_t* size, char* output);
KI_API int KIMultiByteToUTF8(const char* charset, char noMap, char escape,
                             const char* input, uint64_t* size, char* output);
KI_API int KIUTF8ToMultiByte(const char* charset, char noMap, char escape,
                             const char* input, uint64_t* size, char* output);
/* Between UTF-8 and UCS-2: malformed input fails; a character beyond UCS-2
 * becomes U+FFFD. */
KI_API int KIUCS2ToUTF8(const KIUnit* input, uint64_t* size, char* output);
KI_API int KIUTF8ToUCS2(const char* input, uint64_t* units, KIUnit* output);

/* The most bytes that one UCS-2 unit can take in the code page: any text of
 * n units, with its terminator and any shift sequences, fits in
 * (n + 1) * maxBytes bytes. KI_ERR_UNKNOWN_CHARSET for a name that iconv
 * does not know. */
KI_API int KIGetMaxCharBytes(const char* charset, int* maxBytes);

/* ---- UCS-2 strings ---- */

KI_API size_t KIUCS2strlen(const KIUnit* s);
KI_API KIUnit* KIUCS2strcpy(KIUnit* dst, const KIUnit* src);
KI_API KIUnit* KIUCS2strcat(KIUnit* dst, const KIUnit* src);
KI_API int KIUCS2strcmp(const KIUnit* a, const KIUnit* b);
/* Copies a formatted UCS-2 text with its terminator; 0, or KI_ERR_BAD_PARAMETER. */
KI_API int KIMsgCpy(KIUnit* dst, const KIUnit* src);

#ifdef __cplusplus
}
#endif

#endif /* KELINTL_KELINTL_H */
