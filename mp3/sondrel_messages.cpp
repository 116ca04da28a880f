// Message texts of the SNQ container and the models.
#include "mp3/sondrel_messages.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace orrisk {

// Turns a message id into its fixed text and formats that text, with the caller's variadic
// arguments, into the conversion state.
const char* sondrel_message_text(SondrelMessage id) {
  switch (id) {
    case SondrelMessage::incompatible:
      return "incompatible file, use %s v%i.%i";
    case SondrelMessage::unexpected_end:
      return "unexpected end of data";
    case SondrelMessage::not_proper:
      return "not a proper SNQ file";
    case SondrelMessage::prediction_error:
      return "ancilary prediction error, please report";
    case SondrelMessage::write_error:
      return "write error, possibly drive is full";
  }
  return "";
}

bool sondrel_report(ConversionState& state, int level, SondrelMessage id, ...) {
  char text[256];
  va_list args;
  va_start(args, id);
  // The arguments must match the id's format: incompatible takes a string and two ints, the others
  // take none. Text beyond 255 characters is cut here.
  std::vsnprintf(text, sizeof text, sondrel_message_text(id), args);
  va_end(args);
  state.message = std::string(text).substr(0, kMessageLimit);
  if (level > state.error_level) state.error_level = level;
  return false;
}

}  // namespace orrisk
