// The decoder's coefficients, checked against an independent decoder: the
// system's JPEG library reading the same file's coefficient arrays.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

#include "jpeg/jpeg_parse.h"
#include "jpeg/jpeg_tables.h"
#include "jpeg/tests/jpeg_test_util.h"

extern "C" {
#include <jpeglib.h>
}

namespace orrisk {
namespace {

struct ErrorJump {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default handler ends the process. Jumping
// back to the setjmp call turns a libjpeg error into a return value that the test can report.
void error_exit(j_common_ptr info) { longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

// Compares every block libjpeg holds for every component; returns the
// number of blocks compared, or -1 when libjpeg failed.
long compare_with_libjpeg(const std::vector<uint8_t>& file, const JpegCodecState& state, std::string* failure) {
  jpeg_decompress_struct info;
  ErrorJump error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = error_exit;
  long compared = 0;
  // setjmp returns 0 when first called and 1 when error_exit jumps here. The jump target has to be
  // set before the first libjpeg call that can raise an error.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return -1;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  // This reads the whole file and yields the quantised coefficients as stored, before
  // dequantisation and the inverse transform. The arrays belong to info and go away with
  // jpeg_destroy_decompress.
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
  if (info.num_components != state.component_count) {
    *failure = "component count differs";
  }
  for (int ci = 0; failure->empty() && ci < info.num_components; ++ci) {
    const jpeg_component_info& comp = info.comp_info[ci];
    const JpegComponent& ours = state.components[ci];
    // Rounds up to whole sampling units so that the padding blocks of interleaved scans are
    // compared too: 3 block rows with a vertical factor of 2 become 4.
    JDIMENSION rows = (comp.height_in_blocks + comp.v_samp_factor - 1) / comp.v_samp_factor * comp.v_samp_factor;
    JDIMENSION columns = (comp.width_in_blocks + comp.h_samp_factor - 1) / comp.h_samp_factor * comp.h_samp_factor;
    // The sizes without padding must match exactly; the rounded sizes below are just clamped to
    // our grid.
    if (static_cast<int>(comp.width_in_blocks) != ours.real_block_columns ||
        static_cast<int>(comp.height_in_blocks) != ours.real_block_rows) {
      *failure = "block geometry differs in component " + std::to_string(ci);
      break;
    }
    if (static_cast<int>(rows) > ours.block_rows) rows = static_cast<JDIMENSION>(ours.block_rows);
    if (static_cast<int>(columns) > ours.block_columns) columns = static_cast<JDIMENSION>(ours.block_columns);
    for (JDIMENSION row = 0; row < rows && failure->empty(); ++row) {
      JBLOCKARRAY line =
          (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[ci], row, 1, FALSE);
      for (JDIMENSION column = 0; column < columns; ++column) {
        const JCOEF* block = line[0][column];
        // The index uses our row stride, which can differ from libjpeg's: with 6 block columns,
        // row 2, column 1 is block 13.
        int32_t index = static_cast<int32_t>(row) * ours.block_columns + static_cast<int32_t>(column);
        for (int k = 0; k < 64; ++k) {
          // Our planes are numbered in zigzag order and libjpeg's blocks are in natural order, so
          // k = 2 is compared with block[8], the first coefficient of the second row.
          if (ours.plane(k)[index] != block[kZigzagToNatural[k]]) {
            *failure = "component " + std::to_string(ci) + " block " + std::to_string(index) + " index " +
                       std::to_string(k) + ": " + std::to_string(ours.plane(k)[index]) + " vs " +
                       std::to_string(block[kZigzagToNatural[k]]);
            break;
          }
        }
        ++compared;
        if (!failure->empty()) break;
      }
    }
  }
  // The file was already consumed by jpeg_read_coefficients, so finishing is valid even when the
  // loops stopped early at a difference.
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return compared;
}

TEST(JpegCrossCheck, CoefficientsEqualThoseOfAnIndependentDecoder) {
  std::vector<std::string> files = jpeg_test::sample_jpegs(false);
  ASSERT_FALSE(files.empty());
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> file = jpeg_test::read_file(path);
    jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(file);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    std::string failure;
    long compared = compare_with_libjpeg(file, *decoded.state, &failure);
    // A libjpeg error gives -1 and leaves failure empty, so the count has to be checked as well as
    // the message.
    EXPECT_GT(compared, 0);
    EXPECT_EQ(failure, "");
  }
}

TEST(JpegCrossCheck, StrippedFilesStillDecodeToTheSameCoefficients) {
  // A comment segment; Exif, XMP and a comment in a progressive file; JFIF
  // and restart markers; and, from the wider corpus when it is configured,
  // large Exif, XMP and Photoshop segments.
  int checked = 0;
  for (const char* name : {"ffmpeg-mjpeg.jpg", "real-summer1am-screenshot-progressive.jpg", "cjpeg-restart3blocks.jpg",
                           "jpegtran-progressive-exif.jpg", "real-the-mouse-baseline-restart-adobe.jpg"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = jpeg_test::read_sample(name);
    // A sample that is not available reads as empty and is skipped; the count at the end keeps the
    // test from passing on too few files.
    if (file.empty()) continue;
    ++checked;
    jpeg_test::DecodeResult decoded = jpeg_test::split_and_decode(file);
    ASSERT_TRUE(decoded.ok) << decoded.message;
    size_t before = decoded.state->parts.header.size();
    ASSERT_TRUE(strip_metadata(*decoded.state));
    EXPECT_LT(decoded.state->parts.header.size(), before);
    std::vector<uint8_t> stripped;
    std::string message;
    ASSERT_TRUE(jpeg_test::rebuild(*decoded.state, &stripped, &message)) << message;
    // What may remain is frame headers, Huffman tables, scan headers, quantisation tables and
    // restart intervals. An APPn segment (0xE0 to 0xEF) or a comment (0xFE) fails the expectation.
    walk_header(decoded.state->parts.header, [](const uint8_t* segment, int32_t) {
      int marker = segment[1];
      EXPECT_TRUE(marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC4 || marker == 0xDA ||
                  marker == 0xDB || marker == 0xDD)
          << marker;
      return true;
    });
    std::string failure;
    // The stripped file is read afresh by libjpeg and compared with the coefficients decoded
    // before the metadata was removed.
    EXPECT_GT(compare_with_libjpeg(stripped, *decoded.state, &failure), 0);
    EXPECT_EQ(failure, "");
  }
  EXPECT_GE(checked, 3);
}

}  // namespace
}  // namespace orrisk
