/* Recompresses one file in memory with the first library that takes it,
   restores it, checks the bytes and prints the sizes:
     recompress_memory photo.jpg
     Velmar: 8312 -> 6010 bytes, restored exactly */
#include <orrisk/orrisk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Offers a file held in memory to four converters in turn until one does not refuse it. One
   function type serves both directions: the compressed output goes back into the same converter,
   and the result is compared with the original bytes. Only a matching round trip gives exit status
   0; wrong usage gives 2 and other failures 1. */
typedef int (*convert_fn)(const unsigned char*, size_t, unsigned char**, size_t*, unsigned, orrisk_status*, char*);

/* The caller frees the returned buffer. NULL means failure and leaves size unset; an empty file
   gives a non-NULL buffer and size 0. */
static unsigned char* read_whole_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char* data = NULL;
  size_t length = 0, capacity = 0, got;
  do {
    /* A file of exactly 65536 bytes fills the first buffer, so it grows to 131072 and the next
       fread returns 0. If realloc fails, length still equals capacity, which marks the read as
       incomplete. */
    if (length == capacity) {
      size_t wanted = capacity ? capacity * 2 : 65536;
      unsigned char* grown = realloc(data, wanted);
      if (grown == NULL) break;
      data = grown;
      capacity = wanted;
    }
    got = fread(data + length, 1, capacity - length, f);
    length += got;
  } while (got > 0);
  /* Half a file would be recompressed as if it were the whole. */
  const int complete = data != NULL && length < capacity && !ferror(f);
  fclose(f);
  if (!complete) {
    free(data);
    return NULL;
  }
  *size = length;
  return data;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  unsigned char* original = read_whole_file(argv[1], &size);
  if (original == NULL) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  const struct {
    const char* word;
    convert_fn convert;
  } libraries[] = {{"Velmar", velmar_convert_memory_ex},
                   {"Sondrel", sondrel_convert_memory_ex},
                   {"Glimmet", glimmet_convert_memory_ex},
                   {"Ambrix", ambrix_convert_memory_ex}};
  printf("liborrisk %s (built against %s)\n", orrisk_version_string(), ORRISK_VERSION_STRING);
  int result = 1;
  for (size_t i = 0; i < sizeof libraries / sizeof libraries[0]; ++i) {
    unsigned char *packed = NULL, *restored = NULL;
    size_t packed_size = 0, restored_size = 0;
    orrisk_status status;
    char message[256];
    if (!libraries[i].convert(original, size, &packed, &packed_size, 0, &status, message)) {
      /* Not this library's kind of file: the next one may take it. */
      if (status == ORRISK_REFUSED) continue;
      fprintf(stderr, "%s: %s (%s)\n", libraries[i].word, message, orrisk_status_text(status));
      break;
    }
    /* The sizes are compared first so that memcmp cannot read past a shorter restored buffer. */
    if (libraries[i].convert(packed, packed_size, &restored, &restored_size, 0, &status, message) &&
        restored_size == size && memcmp(restored, original, size) == 0) {
      printf("%s: %zu -> %zu bytes, restored exactly\n", libraries[i].word, size, packed_size);
      result = 0;
    } else {
      fprintf(stderr, "%s: the restored file differs\n", libraries[i].word);
    }
    /* Buffers from the converter go to orrisk_free; original came from realloc and goes to free. */
    orrisk_free(packed);
    orrisk_free(restored);
    break;
  }
  if (result != 0) fprintf(stderr, "%s: no library took the file\n", argv[1]);
  free(original);
  return result;
}
