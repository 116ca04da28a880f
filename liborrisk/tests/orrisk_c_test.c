/* The C interface as an embedding program sees it: orrisk/orrisk.h alone,
   compiled as C99, linked with the shared library. The argument is the
   testdata folder, whose golden pairs the calls must reproduce. */
#define _POSIX_C_SOURCE 200809L

#include <orrisk/orrisk.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* Drives the four libraries through one table of function pointers, so that each check is written
   once and run per library. The program loads a golden pair for each, runs the conversions under
   memory limits, then makes the one-thread round trips whose compressed results the later checks
   reuse as input or as the expected bytes. Those later checks cover refused and damaged input, an
   output naming its input, discarded metadata and concurrent calls. Failed checks are counted and
   reported rather than ending the run, and the count decides the exit code. */
typedef int (*convert_memory_fn)(const unsigned char*, size_t, unsigned char**, size_t*, unsigned, orrisk_status*,
                                 char*);
typedef int (*convert_file_fn)(const char*, const char*, unsigned, orrisk_status*, char*);

/* The word has two uses: it must be the start of the text that name returns, and it names the
   scratch files of check_round_trip. */
struct library {
  const char* word;
  const char* original; /* a golden pair in the testdata folder */
  const char* golden;
  convert_memory_fn convert_memory;
  convert_file_fn convert_file;
  const char* (*name)(void);
};

/* The order matters: check_failures, check_out_of_memory and main pick entries by index, with 0
   for Velmar, 1 for Sondrel, 2 for Glimmet and 3 for Ambrix. */
static const struct library kLibraries[] = {
    {"Velmar", "jpeg/real-summer1am-screenshot-progressive.jpg", "jpeg/real-summer1am-screenshot-progressive.vlx",
     velmar_convert_memory_ex, velmar_convert_file_ex, velmar_library_name},
    {"Sondrel", "mp3/real-emacspeak-cbr128-joint.mp3", "mp3/real-emacspeak-cbr128-joint.snq", sondrel_convert_memory_ex,
     sondrel_convert_file_ex, sondrel_library_name},
    {"Glimmet", "image/pgm8-320x240-crop.pgm", "image/pgm8-320x240-crop.gmv", glimmet_convert_memory_ex,
     glimmet_convert_file_ex, glimmet_library_name},
    {"Ambrix", "generic/english-licences.txt", "generic/english-licences.axr", ambrix_convert_memory_ex,
     ambrix_convert_file_ex, ambrix_library_name},
};
/* kLibraryCount must equal the number of table entries above, as it bounds the loops over them and
   sizes the sample array. */
enum { kLibraryCount = 4, kThreads = 8, kRounds = 3 };

/* One original per library with what the one-thread run made of it. */
struct sample {
  const struct library* library;
  unsigned char* original;
  size_t original_size;
  unsigned char* golden;
  size_t golden_size;
  /* Allocated by the library, unlike the two buffers above, which come from malloc. It stays NULL
     when compression failed, and later checks skip the sample then. */
  unsigned char* packed;
  size_t packed_size;
};

/* Changed only on the main thread: worker threads count into their own job and forked children
   report by exit code, so no lock is needed. */
static int failures = 0;

/* The condition is evaluated once, and the message arguments only after it has failed. A call
   inside the condition can therefore fill the very message buffer that is printed. The do-while
   makes the macro one statement, usable under an if without braces. */
#define CHECK(condition, ...)                                       \
  do {                                                              \
    if (!(condition)) {                                             \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                 \
      fputc('\n', stderr);                                          \
      ++failures;                                                   \
    }                                                               \
  } while (0)

/* Returns a malloc'd buffer the caller frees, or NULL with *size 0 when any step fails. An empty
   file is not a failure: it gives a non-null buffer and size 0. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* data = NULL;
  *size = 0;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0) {
    long length = ftell(f);
    if (length >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      /* The extra byte keeps the request above zero, since malloc(0) may return NULL and an empty
         file would then look like a read error. */
      data = malloc((size_t)length + 1);
      if (data != NULL && fread(data, 1, (size_t)length, f) == (size_t)length) {
        *size = (size_t)length;
      } else {
        free(data);
        data = NULL;
      }
    }
  }
  fclose(f);
  return data;
}

static int write_file(const char* path, const unsigned char* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return 0;
  int ok = fwrite(data, 1, size, f) == size;
  /* fclose stands first so that the file is closed even after a short write; its result counts
     because buffered bytes may fail to reach the disk only here. */
  return fclose(f) == 0 && ok;
}

/* Sizes are compared first, so a NULL buffer with size 0, as a failed read or conversion leaves
   it, is simply unequal to real data and never reaches memcmp. */
static int same_bytes(const unsigned char* a, size_t a_size, const unsigned char* b, size_t b_size) {
  return a_size == b_size && (a_size == 0 || memcmp(a, b, a_size) == 0);
}

static void check_names(void) {
  /* Compares the header compiled in with the library linked at run time; for 0.7.0 both sides are
     0 * 10000 + 7 * 100 + 0 = 700. */
  CHECK(orrisk_version_number() == ORRISK_VERSION_NUMBER, "runtime version %u", orrisk_version_number());
  CHECK(strcmp(orrisk_version_string(), ORRISK_VERSION_STRING) == 0, "version text %s", orrisk_version_string());
  for (int i = 0; i < kLibraryCount; ++i) {
    const char* name = kLibraries[i].name();
    /* Only the leading word is compared, because a version follows it: for "Velmar v2.5j" the
       first 6 characters count. */
    CHECK(strncmp(name, kLibraries[i].word, strlen(kLibraries[i].word)) == 0, "library name %s", name);
  }
  CHECK(strcmp(velmar_library_name(), "Velmar v2.5j") == 0, "%s", velmar_library_name());
  CHECK(strcmp(orrisk_status_text(ORRISK_DAMAGED), "damaged input") == 0, "%s", orrisk_status_text(ORRISK_DAMAGED));
}

/* Memory both ways, then the file calls on the same bytes: the memory
   calls must write exactly what the file calls write. */
static void check_round_trip(struct sample* s, const char* folder) {
  const struct library* lib = s->library;
  char message[256];
  /* Starts as a failure value, so the ORRISK_OK expected below must have been written by the call. */
  orrisk_status status = ORRISK_INVALID_ARGUMENT;
  s->packed = NULL;
  CHECK(lib->convert_memory(s->original, s->original_size, &s->packed, &s->packed_size, 0, &status, message),
        "%s compress: %s", lib->word, message);
  /* Without a compressed result nothing below can run. The failure is already counted, and packed
     stays NULL for the later checks to see. */
  if (s->packed == NULL) return;
  CHECK(status == ORRISK_OK && message[0] == '\0', "%s compress status %d", lib->word, (int)status);
  /* A round trip alone would not notice a changed format, as both directions could change
     together; the stored golden file does. */
  CHECK(same_bytes(s->packed, s->packed_size, s->golden, s->golden_size), "%s: %zu bytes, not the golden %s", lib->word,
        s->packed_size, lib->golden);

  unsigned char* restored = NULL;
  size_t restored_size = 0;
  CHECK(lib->convert_memory(s->packed, s->packed_size, &restored, &restored_size, 0, &status, message),
        "%s decompress: %s", lib->word, message);
  CHECK(same_bytes(restored, restored_size, s->original, s->original_size), "%s: restored bytes differ", lib->word);
  orrisk_free(restored);

  char original_path[512], packed_path[512], restored_path[512];
  snprintf(original_path, sizeof original_path, "%s/%s.original", folder, lib->word);
  snprintf(packed_path, sizeof packed_path, "%s/%s.packed", folder, lib->word);
  snprintf(restored_path, sizeof restored_path, "%s/%s.restored", folder, lib->word);
  CHECK(write_file(original_path, s->original, s->original_size), "cannot write %s", original_path);
  CHECK(lib->convert_file(original_path, packed_path, 0, &status, message), "%s file: %s", lib->word, message);
  CHECK(strncmp(message, "Compressed to ", 14) == 0, "%s file message: %s", lib->word, message);
  size_t file_size = 0;
  unsigned char* file_bytes = read_file(packed_path, &file_size);
  /* If the packed file could not be read, file_bytes is NULL with size 0 and this check fails
     without touching the pointer. */
  CHECK(same_bytes(file_bytes, file_size, s->packed, s->packed_size), "%s: memory and file outputs differ", lib->word);
  free(file_bytes);
  CHECK(lib->convert_file(packed_path, restored_path, 0, &status, message), "%s file back: %s", lib->word, message);
  file_bytes = read_file(restored_path, &file_size);
  CHECK(same_bytes(file_bytes, file_size, s->original, s->original_size), "%s: file restored bytes differ", lib->word);
  free(file_bytes);
  /* The scratch files must go, because main removes the folder with rmdir, which works only on an
     empty one. */
  unlink(original_path);
  unlink(packed_path);
  unlink(restored_path);
}

/* Every output starts with a value a failing call must not leave behind: a non-null pointer, size
   1, status ORRISK_OK and an empty message. A call that returns 0 but forgets one of them is
   caught. */
static void expect_failure(const struct library* lib, const unsigned char* in, size_t in_size, unsigned flags,
                           orrisk_status expected, const char* what) {
  unsigned char* out = (unsigned char*)&out; /* must come back NULL */
  size_t out_size = 1;
  char message[256] = "";
  orrisk_status status = ORRISK_OK;
  int ok = lib->convert_memory(in, in_size, &out, &out_size, flags, &status, message);
  CHECK(!ok && out == NULL && out_size == 0, "%s, %s: not refused", lib->word, what);
  CHECK(status == expected, "%s, %s: status %d (%s), message \"%s\"", lib->word, what, (int)status,
        orrisk_status_text(status), message);
  CHECK(message[0] != '\0' && strlen(message) < 256, "%s, %s: no message", lib->word, what);
}

static void expect_refused_file(const char* testdata, const struct library* lib, const char* name) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", testdata, name);
  size_t size = 0;
  unsigned char* data = read_file(path, &size);
  CHECK(data != NULL, "cannot read %s", path);
  /* The file name doubles as the label in the failure text. */
  if (data != NULL) expect_failure(lib, data, size, 0, ORRISK_REFUSED, name);
  free(data);
}

static void check_failures(const struct sample* samples, const char* testdata) {
  static const unsigned char kText[] = "plain text is no JPEG, MP3 or image";
  expect_refused_file(testdata, &kLibraries[0], "jpeg/refuse/arithmetic-sof9.jpg");
  expect_refused_file(testdata, &kLibraries[2], "image/refuse/ppm-ascii-p3-200x20-crop.ppm");
  /* Ambrix is left out of these three, since it accepts any file and would compress the text. */
  expect_failure(&kLibraries[0], kText, sizeof kText, 0, ORRISK_REFUSED, "text");
  expect_failure(&kLibraries[1], kText, sizeof kText, 0, ORRISK_REFUSED, "text");
  expect_failure(&kLibraries[2], kText, sizeof kText, 0, ORRISK_REFUSED, "text");
  /* A JPEG cut short before its scans. */
  expect_failure(&kLibraries[0], samples[0].original, 200, 0, ORRISK_REFUSED, "truncated JPEG");
  /* Ambrix would take this text without the flag, so the flag alone causes the failure; metadata
     can be discarded by Velmar only. */
  expect_failure(&kLibraries[3], kText, sizeof kText, ORRISK_DISCARD_METADATA, ORRISK_INVALID_ARGUMENT, "flag");
  /* The size is not zero, so the null pointer stands where a buffer is needed. */
  expect_failure(&kLibraries[3], NULL, 10, 0, ORRISK_INVALID_ARGUMENT, "no input");
  for (int i = 0; i < kLibraryCount; ++i) {
    const struct sample* s = &samples[i];
    if (s->packed == NULL) continue;
    /* Too short to hold what its header promises. */
    expect_failure(s->library, s->packed, s->packed_size / 2, 0, ORRISK_DAMAGED, "half the compressed file");
  }
  /* The version byte of each format changed to one no library reads. */
  unsigned char damaged[64];
  for (int i = 0; i < kLibraryCount; ++i) {
    const struct sample* s = &samples[i];
    /* The copy below reads a full 64 bytes, so shorter results are passed over. */
    if (s->packed == NULL || s->packed_size < sizeof damaged) continue;
    memcpy(damaged, s->packed, sizeof damaged);
    if (i == 1) continue; /* the SNQ version sits in its frame flags */
    /* Two magic bytes come first, which puts the version at offset 2. */
    size_t version_at = 2;
    /* GMV: the image header with its first byte changed, then the version. */
    if (i == 2) {
      /* Byte 0 differs on purpose, so the search starts at 1. The image header is the same in both
         files from there on, and the first difference marks the version. */
      version_at = 1;
      while (version_at < sizeof damaged && s->packed[version_at] == s->original[version_at]) ++version_at;
    }
    /* In a VLX file without explicit settings this replaces 25. As 99 is not below 20, decode_vlx
       gets past its unknown_header test and then reports the version as incompatible, "velmar
       v9.9". */
    damaged[version_at] = 99;
    expect_failure(s->library, damaged, sizeof damaged, 0, ORRISK_DAMAGED, "another version");
  }
  orrisk_free(NULL);

  unsigned char* out = NULL;
  size_t out_size = 0;
  /* The message pointer is null as well, which the interface allows, so the missing output pointer
     is the only fault in the call. */
  CHECK(!ambrix_convert_memory(NULL, 0, NULL, &out_size, NULL), "no output pointer accepted");
  orrisk_status status = ORRISK_OK;
  char message[256];
  /* Neither path can be opened; the exact text shows that the input is the one reported. */
  CHECK(!glimmet_convert_file_ex("/nonexistent/in.pgm", "/nonexistent/out.gmv", 0, &status, message) &&
            status == ORRISK_IO_ERROR && strcmp(message, "error opening input stream") == 0,
        "missing input: %d %s", (int)status, message);
  (void)out;
}

/* A file call whose output is its input, by the same name or another one,
   must fail before it truncates the input. */
static void check_output_is_input(const struct sample* ambrix, const char* folder) {
  char path[512], link_path[512];
  snprintf(path, sizeof path, "%s/same.txt", folder);
  snprintf(link_path, sizeof link_path, "%s/same-link.txt", folder);
  CHECK(write_file(path, ambrix->original, ambrix->original_size), "cannot write %s", path);
  /* A relative link target is resolved from the folder holding the link. The folder's own path is
     relative too, so repeating it in the target would point to a place that does not exist. */
  CHECK(symlink("same.txt", link_path) == 0, "cannot link %s", link_path);
  const char* outputs[] = {path, link_path};
  for (int i = 0; i < 2; ++i) {
    orrisk_status status = ORRISK_OK;
    char message[256] = "";
    CHECK(!ambrix_convert_file_ex(path, outputs[i], 0, &status, message) && status == ORRISK_INVALID_ARGUMENT,
          "output %s: status %d, \"%s\"", outputs[i], (int)status, message);
    size_t size = 0;
    unsigned char* kept = read_file(path, &size);
    /* The status alone would not show that the file was truncated before the call failed, so its
       bytes are read back after each attempt. */
    CHECK(same_bytes(kept, size, ambrix->original, ambrix->original_size), "input changed through %s", outputs[i]);
    free(kept);
  }
  unlink(link_path);
  unlink(path);
}

/* JPEG without its meta-information: smaller, still a JPEG. */
static void check_discard_metadata(const struct sample* jpeg) {
  if (jpeg->packed == NULL) return;
  unsigned char* stripped = NULL;
  size_t stripped_size = 0;
  orrisk_status status;
  char message[256];
  /* The flag applies to decompression only, hence the compressed sample as input. */
  CHECK(velmar_convert_memory_ex(jpeg->packed, jpeg->packed_size, &stripped, &stripped_size, ORRISK_DISCARD_METADATA,
                                 &status, message),
        "discard: %s", message);
  /* FF D8 is the start-of-image marker. Equal size is allowed, as a JPEG without APPn or COM
     segments has nothing to leave out. */
  CHECK(stripped != NULL && stripped_size >= 4 && stripped[0] == 0xFF && stripped[1] == 0xD8 &&
            stripped_size <= jpeg->original_size,
        "discard gave %zu bytes", stripped_size);
  orrisk_free(stripped);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* GCC announces its sanitizers by these macros, Clang by __has_feature. The latter is tested in a
   nested #if because a preprocessor without __has_feature could not parse the call, even behind a
   defined() test. */
#define ORRISK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ORRISK_TEST_SANITIZED 1
#endif
#endif

#ifndef ORRISK_TEST_SANITIZED
/* In a child whose address space may grow by only `extra` bytes: 0 when
   the conversion gave the expected bytes, 1 when it failed as out of
   memory with no output, 2 for any other outcome. */
static int convert_in_little_memory(const struct library* lib, const unsigned char* in, size_t in_size,
                                    const unsigned char* want, size_t want_size, size_t extra) {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == NULL) return 2;
  int read_ok = fscanf(statm, "%lu", &pages) == 1;
  fclose(statm);
  struct rlimit limit;
  /* The first number in statm is the whole address space in pages, the same quantity RLIMIT_AS
     limits. With 1,000 pages of 4,096 bytes and 262,144 extra, the limit is 4,358,144 bytes. The
     limit lasts for the process, so this must run in a child. */
  limit.rlim_cur = limit.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + extra;
  if (!read_ok || setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  unsigned char* out = (unsigned char*)&out;
  size_t out_size = 1;
  orrisk_status status = ORRISK_OK;
  /* The output is not freed, as the child exits right after this function returns. */
  if (lib->convert_memory(in, in_size, &out, &out_size, 0, &status, NULL)) {
    return same_bytes(out, out_size, want, want_size) ? 0 : 2;
  }
  return status == ORRISK_OUT_OF_MEMORY && out == NULL && out_size == 0 ? 1 : 2;
}

/* What convert_in_little_memory gave in a child; 3 when a signal ended it. */
static int outcome_in_little_memory(const struct library* lib, const unsigned char* in, size_t in_size,
                                    const unsigned char* want, size_t want_size, size_t extra) {
  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return 2;
  /* The exit code carries the outcome to the parent. _exit skips the exit handlers and stdio
     buffers inherited from the parent, which are the parent's to run and flush. */
  if (child == 0) _exit(convert_in_little_memory(lib, in, in_size, want, want_size, extra));
  int child_status = 0;
  /* A failed waitpid is reported as 3 too. */
  if (waitpid(child, &child_status, 0) != child || !WIFEXITED(child_status)) return 3;
  return WEXITSTATUS(child_status);
}
#endif

/* Memory running out at any point of a conversion fails that conversion
   with its own status; it never ends the calling program. The limit grows
   until the conversion succeeds. */
static void check_out_of_memory(const struct sample* samples) {
#ifdef ORRISK_TEST_SANITIZED
  (void)samples; /* a sanitizer's shadow memory leaves no address-space limit to lower */
#else
  /* Steps of 256 KiB up to and including 64 MiB make at most 257 children per library and
     direction. */
  enum { kStep = 256 << 10, kMost = 64 << 20 };
  for (int i = 0; i < kLibraryCount; ++i) {
    const struct sample* s = &samples[i];
    for (int direction = 0; direction < 2; ++direction) {
      /* Uses the golden file rather than packed, which is still NULL because main calls this
         before check_round_trip. */
      const unsigned char* in = direction == 0 ? s->original : s->golden;
      size_t in_size = direction == 0 ? s->original_size : s->golden_size;
      const unsigned char* want = direction == 0 ? s->golden : s->original;
      size_t want_size = direction == 0 ? s->golden_size : s->original_size;
      int outcome = 2;
      size_t extra = 0;
      for (; extra <= kMost; extra += kStep) {
        outcome = outcome_in_little_memory(s->library, in, in_size, want, want_size, extra);
        /* Only a clean out-of-memory failure, 1, leads to a retry with more room. Success, a wrong
           result or a signal ends the search at once. */
        if (outcome != 1) break;
      }
      CHECK(outcome == 0, "%s %s with %zu KiB more address space: %s", s->library->word,
            direction == 0 ? "compressing" : "decompressing", extra >> 10,
            outcome == 3 ? "ended by a signal" : outcome == 1 ? "never enough" : "neither right nor out of memory");
    }
  }

  /* 16 MiB of zeros pack into a few KiB: a call that fits in far less
     than twice its input must not fail for want of room it never needs. */
  enum { kLarge = 16 << 20 };
  unsigned char* zeros = calloc(kLarge, 1);
  unsigned char* packed = NULL;
  size_t packed_size = 0;
  char message[256];
  CHECK(zeros != NULL && ambrix_convert_memory(zeros, kLarge, &packed, &packed_size, message), "zeros: %s", message);
  if (packed != NULL) {
    /* The zeros and the packed bytes already belong to the address space the child starts with, so
       the 8 MiB are left for the conversion itself. */
    int outcome = outcome_in_little_memory(&kLibraries[3], zeros, kLarge, packed, packed_size, kLarge / 2);
    CHECK(outcome == 0, "16 MiB of zeros with 8 MiB more address space: outcome %d", outcome);
  }
  orrisk_free(packed);
  free(zeros);
#endif
}

/* Each thread has a job of its own and is its only writer until the join, so the counter needs no
   lock. */
struct thread_job {
  const struct sample* samples;
  int mismatches;
};

static void* convert_all(void* argument) {
  struct thread_job* job = argument;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kLibraryCount; ++i) {
      const struct sample* s = &job->samples[i];
      if (s->packed == NULL) continue;
      unsigned char *packed = NULL, *restored = NULL;
      size_t packed_size = 0, restored_size = 0;
      char message[256];
      /* The return values can be ignored: a failed call leaves NULL and size 0, which the
         comparisons below count as a mismatch. */
      s->library->convert_memory(s->original, s->original_size, &packed, &packed_size, 0, NULL, message);
      s->library->convert_memory(s->packed, s->packed_size, &restored, &restored_size, 0, NULL, message);
      if (!same_bytes(packed, packed_size, s->packed, s->packed_size)) ++job->mismatches;
      if (!same_bytes(restored, restored_size, s->original, s->original_size)) ++job->mismatches;
      orrisk_free(packed);
      orrisk_free(restored);
    }
  }
  return NULL;
}

/* Eight threads convert every sample at once, both ways, several times;
   each result must equal the one-thread run's. */
static void check_threads(const struct sample* samples) {
  /* Both arrays live in this frame while the threads use them. Eight threads with 3 rounds of 4
     samples in both directions make 192 conversions. */
  pthread_t threads[kThreads];
  struct thread_job jobs[kThreads];
  int started = 0;
  for (int t = 0; t < kThreads; ++t) {
    jobs[t].samples = samples;
    jobs[t].mismatches = 0;
    if (pthread_create(&threads[t], NULL, convert_all, &jobs[t]) == 0) ++started;
  }
  CHECK(started == kThreads, "only %d threads started", started);
  for (int t = 0; t < started; ++t) {
    pthread_join(threads[t], NULL);
    CHECK(jobs[t].mismatches == 0, "thread %d: %d results differ from the one-thread run", t, jobs[t].mismatches);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s TESTDATA_FOLDER\n", argv[0]);
    return 2;
  }
  /* mkdtemp replaces the six X characters in place, so this must be a writable array, not a
     pointer to a literal. */
  char folder[] = "orrisk_c_test.XXXXXX";
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  struct sample samples[kLibraryCount];
  /* Zeroing sets packed to NULL, the value later checks take to mean that there is no compressed
     result. */
  memset(samples, 0, sizeof samples);
  for (int i = 0; i < kLibraryCount; ++i) {
    char path[1024];
    samples[i].library = &kLibraries[i];
    snprintf(path, sizeof path, "%s/%s", argv[1], kLibraries[i].original);
    samples[i].original = read_file(path, &samples[i].original_size);
    snprintf(path, sizeof path, "%s/%s", argv[1], kLibraries[i].golden);
    samples[i].golden = read_file(path, &samples[i].golden_size);
    /* 64 bytes is the size of the buffer that check_failures fills from the compressed file. Exit
       code 2 means the test could not be set up, 1 that checks failed. */
    if (samples[i].original == NULL || samples[i].golden == NULL || samples[i].golden_size < 64) {
      fprintf(stderr, "no golden pair for %s in %s\n", kLibraries[i].word, argv[1]);
      return 2;
    }
  }

  check_names();
  /* Forked children inherit the heap, including freed blocks they can reuse without growing the
     address space. Running this ahead of the other conversions keeps the limits tight. */
  check_out_of_memory(samples);
  /* Fills packed in each sample, so it has to precede the checks below that decompress it or
     compare with it. */
  for (int i = 0; i < kLibraryCount; ++i) check_round_trip(&samples[i], folder);
  check_failures(samples, argv[1]);
  check_output_is_input(&samples[3], folder);
  check_discard_metadata(&samples[0]);
  check_threads(samples);

  for (int i = 0; i < kLibraryCount; ++i) {
    free(samples[i].original);
    free(samples[i].golden);
    orrisk_free(samples[i].packed);
  }
  rmdir(folder);
  if (failures > 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
