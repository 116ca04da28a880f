// Messages of the coefficient preparation, the coefficient model, the VLX
// container and the library entry.
#ifndef JPEG_VELMAR_MESSAGES_H_
#define JPEG_VELMAR_MESSAGES_H_

namespace orrisk {

extern const char kVelmarMsgValueRange[];      // component, zigzag index, value, limit
extern const char kVelmarMsgUnknownHeader[];   // short name
extern const char kVelmarMsgIncompatible[];    // short name, major, minor
extern const char kVelmarMsgUnknownType[];
extern const char kVelmarMsgDamaged[];
extern const char kVelmarMsgBadSettings[];     // component, segment count

}  // namespace orrisk

#endif  // JPEG_VELMAR_MESSAGES_H_
