// Messages of the coefficient preparation, the coefficient model, the VLX
// container and the library entry.
#include "jpeg/velmar_messages.h"

namespace orrisk {

const char kVelmarMsgValueRange[] = "value out of range error: cmp%i, frq%i, val %i, max %i";
const char kVelmarMsgUnknownHeader[] = "unknown header code, use newer version of %s";
const char kVelmarMsgIncompatible[] = "incompatible file, use %s v%i.%i";
const char kVelmarMsgUnknownType[] = "filetype of input stream is unknown";
// A damaged body is noticed only where it breaks a rule of the format (a
// symbol no model can give, a byte block that never ends).
const char kVelmarMsgDamaged[] = "compressed data is damaged";
// Explicit settings are taken from the file unchecked except where the
// model has no table for them.
const char kVelmarMsgBadSettings[] = "invalid model settings (cmp%i, segments %i)";

}  // namespace orrisk
