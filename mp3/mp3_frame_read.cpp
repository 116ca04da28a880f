// Frame layer, reading side.
#include "mp3/mp3_frame_read.h"

namespace orrisk {

void link_frames(Mp3File& file) {
  Mp3Frame* previous = nullptr;
  int32_t index = 0;
  for (Mp3Frame& frame : file.frames) {
    frame.index = index;
    frame.previous = previous;
    frame.next = nullptr;
    if (previous != nullptr) previous->next = &frame;
    for (int ch = 0; ch < 2; ++ch) {
      for (int gr = 0; gr < 2; ++gr) {
        Mp3Granule& granule = frame.granules[ch][gr];
        granule.granule_number = index * 2 + gr;
        granule.next = nullptr;
        if (gr == 1) {
          granule.previous = &frame.granules[ch][0];
          frame.granules[ch][0].next = &granule;
        } else if (previous != nullptr) {
          granule.previous = &previous->granules[ch][1];
          previous->granules[ch][1].next = &granule;
        } else {
          granule.previous = nullptr;
        }
      }
    }
    previous = &frame;
    ++index;
  }
}

}  // namespace orrisk
