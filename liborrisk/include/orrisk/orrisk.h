/* The Orrisk recompressors as a C library: Velmar (JPEG <-> VLX), Sondrel
   (MP3 <-> SNQ), Glimmet (PNM, BMP, Radiance HDR <-> GMV) and Ambrix (any
   file <-> AXR). Every conversion is lossless: decompressing gives back the
   original bytes exactly.

   Threads: no call keeps state between calls or shares mutable state with
   another call, so any calls may run at the same time on different threads.
   Each call uses its own input, output and message buffers.

   Sizes: inputs and outputs are limited to 2 GB - 1 byte.

   Link with `pkg-config --cflags --libs orrisk`, or in CMake with
   find_package(Orrisk CONFIG REQUIRED) and the target Orrisk::orrisk. */
#ifndef ORRISK_ORRISK_H_
#define ORRISK_ORRISK_H_

#include <stddef.h>

#if defined(_WIN32)
#define ORRISK_API
#elif defined(__GNUC__)
#define ORRISK_API __attribute__((visibility("default")))
#else
#define ORRISK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version this header belongs to; orrisk_version_number() gives the one
   of the library actually linked, as MAJOR * 10000 + MINOR * 100 + PATCH. */
#define ORRISK_VERSION_MAJOR 0
#define ORRISK_VERSION_MINOR 7
#define ORRISK_VERSION_PATCH 0
#define ORRISK_VERSION_STRING "0.7.0"
#define ORRISK_VERSION_NUMBER (ORRISK_VERSION_MAJOR * 10000 + ORRISK_VERSION_MINOR * 100 + ORRISK_VERSION_PATCH)

ORRISK_API unsigned orrisk_version_number(void);
/* The version of the linked library as text, e.g. "0.7.0". */
ORRISK_API const char* orrisk_version_string(void);

/* Why a conversion failed, so that a caller can branch on it (the message
   is the human channel beside it). */
typedef enum orrisk_status {
  ORRISK_OK = 0,
  /* Not this library's kind of file, or a file of that kind coded in a way
     the library does not reproduce bit for bit; the file itself may well be
     fine (try another library, or store it). */
  ORRISK_REFUSED = 1,
  /* The library's own compressed format, but truncated, damaged or written
     by another version: the original cannot be rebuilt from it. The
     formats hold no checksum of the original, so a body cut or changed
     near its end may also decode, to wrong bytes: keep a checksum beside
     the compressed data where that matters (the archive tool does). */
  ORRISK_DAMAGED = 2,
  /* Memory ran out, or the output would reach 2 GB. */
  ORRISK_OUT_OF_MEMORY = 3,
  /* A file call could not open, read or write one of its files. */
  ORRISK_IO_ERROR = 4,
  /* A null pointer where a buffer is needed, an input of 2 GB or more, a
     flag this library does not know, or a file call whose output names its
     input file. */
  ORRISK_INVALID_ARGUMENT = 5
} orrisk_status;

/* A short fixed text naming a status, e.g. "damaged input". */
ORRISK_API const char* orrisk_status_text(orrisk_status status);

/* Releases an output buffer returned by a *_convert_memory call; NULL is
   allowed. Use it, not free(), for every buffer the library hands out. */
ORRISK_API void orrisk_free(void* buffer);

/* Flags of the *_ex calls. */
/* Velmar, decompression only: rebuild the JPEG with only its frame,
   Huffman and quantisation tables, restart interval and scans (APPn and COM
   segments left out); the result is then not the original file. */
#define ORRISK_DISCARD_METADATA 1u

/* The calls below exist for each library word W in velmar, sondrel,
   glimmet and ambrix.

   int W_convert_memory(const unsigned char* in, size_t in_size,
                        unsigned char** out, size_t* out_size, char* message);
     Compresses an original or decompresses a compressed input, chosen from
     its first bytes like W_convert_file. Returns 1 on success with *out (free
     it with orrisk_free) and *out_size set; returns 0 on failure with
     *out = NULL, *out_size = 0 and, when message is not NULL, the reason in
     it (at most 255 bytes and a NUL; empty on success). Memory used: the
     output and the library's working set; the input is read in place.

   int W_convert_file(const char* in_path, const char* out_path, char* message);
     The same from one named file into another; out_path is created or
     truncated, and removed again when the call fails. On success message
     (when not NULL, 256 bytes) gets "Compressed to ..." or
     "Decompressed to ..." with the ratio and time. The input is never changed.

   int W_convert_memory_ex(..., unsigned flags, orrisk_status* status, char* message);
   int W_convert_file_ex(in_path, out_path, unsigned flags, orrisk_status* status, char* message);
     As above with flags (0 or the ORRISK_ flags the library takes) and, when
     status is not NULL, the reason of a failure in *status (ORRISK_OK on
     success).

   const char* W_library_name(void);
     The library's name and version, e.g. "Velmar v2.5j"; a static text. */

/* Velmar: JPEG (baseline, extended sequential, progressive) <-> VLX. */
ORRISK_API int velmar_convert_memory(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                     char* message);
ORRISK_API int velmar_convert_memory_ex(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                        unsigned flags, orrisk_status* status, char* message);
ORRISK_API int velmar_convert_file(const char* in_path, const char* out_path, char* message);
ORRISK_API int velmar_convert_file_ex(const char* in_path, const char* out_path, unsigned flags, orrisk_status* status,
                                      char* message);
ORRISK_API const char* velmar_library_name(void);

/* Sondrel: MPEG-1 Layer III with its tags <-> SNQ. */
ORRISK_API int sondrel_convert_memory(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                      char* message);
ORRISK_API int sondrel_convert_memory_ex(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                         unsigned flags, orrisk_status* status, char* message);
ORRISK_API int sondrel_convert_file(const char* in_path, const char* out_path, char* message);
ORRISK_API int sondrel_convert_file_ex(const char* in_path, const char* out_path, unsigned flags, orrisk_status* status,
                                       char* message);
ORRISK_API const char* sondrel_library_name(void);

/* Glimmet: binary PNM, BMP and Radiance HDR images <-> GMV. */
ORRISK_API int glimmet_convert_memory(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                      char* message);
ORRISK_API int glimmet_convert_memory_ex(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                         unsigned flags, orrisk_status* status, char* message);
ORRISK_API int glimmet_convert_file(const char* in_path, const char* out_path, char* message);
ORRISK_API int glimmet_convert_file_ex(const char* in_path, const char* out_path, unsigned flags, orrisk_status* status,
                                       char* message);
ORRISK_API const char* glimmet_library_name(void);

/* Ambrix: any file <-> AXR (order-0 to order-3 context model). */
ORRISK_API int ambrix_convert_memory(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                     char* message);
ORRISK_API int ambrix_convert_memory_ex(const unsigned char* in, size_t in_size, unsigned char** out, size_t* out_size,
                                        unsigned flags, orrisk_status* status, char* message);
ORRISK_API int ambrix_convert_file(const char* in_path, const char* out_path, char* message);
ORRISK_API int ambrix_convert_file_ex(const char* in_path, const char* out_path, unsigned flags, orrisk_status* status,
                                      char* message);
ORRISK_API const char* ambrix_library_name(void);

#ifdef __cplusplus
}
#endif

#endif /* ORRISK_ORRISK_H_ */
