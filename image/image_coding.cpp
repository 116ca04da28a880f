// Row steps shared by the pixel coders.
#include "image/image_coding.h"

#include "image/glimmet_messages.h"

namespace orrisk {
namespace image {

// Turns the outcome of reading one row into a job result: an ended input stops the caller's row
// loop, while a flagged row only leaves its mark on the job and is coded as usual.
bool read_coded_row(PixelJob& job, int32_t* const* planes) {
  int status = read_image_row(*job.image, *job.description, *job.scratch, planes);
  if (status == kRowEnded) return job.state->set_error(kLevelError, GlimmetMessage::unexpected_end);
  if (status == kRowFlagged) job.flagged = true;
  return true;
}

bool decoder_stream_intact(PixelJob& job) {
  // Exactly 64 bytes of overrun still pass.
  if (job.coder->overrun_bytes() > kOverrunLimit) {
    return job.state->set_error(kLevelError, GlimmetMessage::unexpected_end);
  }
  return true;
}

bool report_out_of_memory(PixelJob& job) { return job.state->set_error(kLevelError, GlimmetMessage::out_of_memory); }

}  // namespace image
}  // namespace orrisk
